/* SPDX-License-Identifier: MIT */
/* A worker that ends by returning from its start function: the thread
   library's own start makes its exit, with no line of the program on the
   exit's stack. The main thread joins it. */
#include <pthread.h>
#include <stdio.h>

static void *work(void *arg) {
  puts("worker here");
  return arg; /* return */
}

int main(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, work, NULL) != 0) return 1;
  pthread_join(thread, NULL);
  puts("joined");
  return 0;
}
