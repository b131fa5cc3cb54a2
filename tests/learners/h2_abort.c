/* SPDX-License-Identifier: MIT */
/* A worker gives up with abort() while the main thread waits to join it:
   the C library sends the thread SIGABRT itself. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static void *work(void *nothing) {
  printf("giving up\n");
  fflush(stdout);
  abort(); /* aborts */
  return nothing;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  pthread_join(worker, NULL);
  printf("never\n");
  return 0;
}
