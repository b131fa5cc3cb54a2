/* SPDX-License-Identifier: MIT */
/* A worker says it has started, then waits for ever while the main thread
   waits to join it: a run only a signal ends. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static void *wait_for_ever(void *nothing) {
  printf("started\n");
  fflush(stdout);
  for (;;) pause();
  return nothing;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, wait_for_ever, NULL);
  pthread_join(worker, NULL);
  return 0;
}
