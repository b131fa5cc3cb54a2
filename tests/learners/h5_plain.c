/* SPDX-License-Identifier: MIT */
/* Two threads, each printing a line, joined by main: a threads program
   that is not the demonstration, for the tool to draw in its own words. */
#include <pthread.h>
#include <stdio.h>

static void *say(void *word) {
  printf("%s\n", (const char *)word);
  return NULL;
}

int main(void) {
  pthread_t first;
  pthread_t second;
  pthread_create(&first, NULL, say, "one");
  pthread_create(&second, NULL, say, "two");
  pthread_join(first, NULL);
  pthread_join(second, NULL);
  return 0;
}
