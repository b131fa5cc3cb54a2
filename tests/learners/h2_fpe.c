/* SPDX-License-Identifier: MIT */
/* A worker divides by a zero the compiler cannot see while the main thread
   waits to join it: the process is killed by SIGFPE, in the worker. */
#include <pthread.h>
#include <stdio.h>

static volatile int dividend = 1;
static volatile int zero = 0;
static volatile int quotient;

static void *work(void *nothing) {
  printf("dividing\n");
  fflush(stdout);
  quotient = dividend / zero; /* divides */
  return nothing;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  pthread_join(worker, NULL);
  printf("never\n");
  return 0;
}
