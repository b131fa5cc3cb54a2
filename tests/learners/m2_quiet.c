/* SPDX-License-Identifier: MIT */
/* Two workers that count and print nothing, and a main thread that
   joins them and prints nothing either: no write for the two traces to be
   aligned on, only each thread's exit (the workers' exit, main's
   exit_group). */
#include <pthread.h>
#include <stddef.h>

static void *work(void *arg) {
  volatile long sum = 0;
  for (long k = 0; k < 20000000; ++k) sum += k;
  return arg;
}

int main(void) {
  pthread_t threads[2];
  for (int k = 0; k < 2; ++k) pthread_create(&threads[k], NULL, work, NULL);
  for (int k = 0; k < 2; ++k) pthread_join(threads[k], NULL);
  return 0;
}
