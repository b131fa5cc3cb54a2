/* SPDX-License-Identifier: MIT */
/* A big run for the page's benchmark: 64 threads, the most that keep a
   lane each (main and 63 workers), each worker writing 318 short lines to
   standard output with write(2), one call a line, while main joins them
   all. Some 20 000 writes: what a chatty program gives the page. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

enum { threads = 63, lines = 318 };

static void *run(void *index) {
  const int i = (int)(intptr_t)index;
  char text[32];
  for (int n = 0; n < lines; ++n) {
    const int length = snprintf(text, sizeof text, "%d says %d\n", i, n);
    if (write(1, text, (size_t)length) != length) return NULL;
  }
  return NULL;
}

int main(void) {
  static pthread_t made[threads];
  for (intptr_t i = 0; i < threads; ++i) {
    if (pthread_create(&made[i], NULL, run, (void *)i) != 0) {
      perror("pthread_create");
      return 1;
    }
  }
  for (int i = 0; i < threads; ++i) pthread_join(made[i], NULL);
  return 0;
}
