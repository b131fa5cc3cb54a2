/* SPDX-License-Identifier: MIT */
/* Prints each of its arguments from a thread of its own, in order. */
#include <pthread.h>
#include <stdio.h>

static void *say(void *word) {
  printf("%s\n", (const char *)word);
  return NULL;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    pthread_t thread;
    pthread_create(&thread, NULL, say, argv[i]);
    pthread_join(thread, NULL);
  }
  return argc - 1;
}
