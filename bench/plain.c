// SPDX-License-Identifier: MIT
/* The demo written in plain C, as a reference for the benchmark. Built as it
 * stands it is the plain C build of the same program (the memory reference);
 * built with -DVOLATILE_COUNTER it is the common way of keeping a busy loop
 * from being optimised away, which loads and stores the counter every step. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { thread_count = 4, spin_count = 1000000000 };

static void *print_hello_world(void *tid) {
  printf("Hello World. Greetings from thread %d\n", (int)(intptr_t)tid);
#ifdef VOLATILE_COUNTER
  for (volatile int i = 0; i < spin_count; ++i) {
  }
#else
  for (int i = 0; i < spin_count; ++i) {
    __asm__ volatile("" : "+r"(i));
  }
#endif
  syscall(SYS_exit, 0);
  return NULL;
}

int main(void) {
  pthread_t threads[thread_count];
  for (int i = 0; i < thread_count; ++i) {
    printf("Main here. Creating thread %d\n", i);
    int status = pthread_create(&threads[i], NULL, print_hello_world, (void *)(intptr_t)i);
    if (status != 0) {
      printf("Oops. pthread_create returned error code %d\n", status);
      exit(-1);
    }
  }
  for (int i = 0; i < thread_count; ++i) {
    pthread_join(threads[i], NULL);
  }
  return 0;
}
