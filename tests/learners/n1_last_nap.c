/* SPDX-License-Identifier: MIT */
/* A worker naps, then writes through a null pointer while the main thread
   waits to join it. Its nap is the last call strace sees of it, and no
   other thread makes one meanwhile: strace writes it on one line, once it
   has returned, and no later call says when it did. */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

static int *volatile nowhere;

static void *work(void *nothing) {
  const struct timespec nap = {0, 40 * 1000 * 1000};
  nanosleep(&nap, NULL); /* nap */
  *nowhere = 1;
  return nothing;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  pthread_join(worker, NULL);
  printf("never\n");
  return 0;
}
