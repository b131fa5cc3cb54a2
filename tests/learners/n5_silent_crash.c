/* SPDX-License-Identifier: MIT */
/* The main thread writes through a null pointer while its worker sleeps:
   nothing is written, and no thread exits (the fault ends the process),
   so the two traces share no write or exit to be aligned on. */
#include <pthread.h>
#include <time.h>

static int *volatile nowhere;

static void *nap(void *nothing) {
  const struct timespec second = {1, 0};
  nanosleep(&second, NULL);
  return nothing;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, nap, NULL);
  const struct timespec moment = {0, 20 * 1000 * 1000};
  nanosleep(&moment, NULL);
  *nowhere = 1; /* faults */
  pthread_join(worker, NULL);
  return 0;
}
