/* SPDX-License-Identifier: MIT */
/* A thousand threads, made one after another by main: every tenth prints
   a short line, the others nothing, and each returns; main joins them all
   in the order it made them. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

enum { threads = 1000 };

static void *run(void *index) {
  const intptr_t i = (intptr_t)index;
  if (i % 10 == 0) printf("hello from %d\n", (int)i);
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
