/* SPDX-License-Identifier: MIT */
/* A worker writes through a null pointer while the main thread waits to
   join it: the process is killed by SIGSEGV, in the worker. */
#include <pthread.h>
#include <stdio.h>

static void *work(void *nothing) {
  volatile int *where = nothing;
  printf("writing\n");
  fflush(stdout);
  *where = 1; /* faults */
  return NULL;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  pthread_join(worker, NULL);
  printf("never\n");
  return 0;
}
