/* SPDX-License-Identifier: MIT */
/* A worker's check fails while the main thread waits to join it, as an
   assertion's would (and in any build): the program's one write is the
   check's message, to standard error, and no thread exits (abort ends the
   process). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static int balance = 5;

static void *spend(void *nothing) {
  balance -= 10;
  if (balance < 0) {
    fprintf(stderr, "overdrawn: %d\n", balance);
    abort(); /* aborts */
  }
  return nothing;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, spend, NULL);
  pthread_join(worker, NULL);
  return 0;
}
