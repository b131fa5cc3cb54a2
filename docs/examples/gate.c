/* SPDX-License-Identifier: MIT */
/* Three threads wait at a gate (a condition variable) until the main
   thread opens it; then each holds the lock for 20 ms in turn. A first
   program to draw with multiexample-timeline after the demonstration. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate = PTHREAD_COND_INITIALIZER;
static int open_now = 0;

static void *work(void *arg) {
  pthread_mutex_lock(&lock);
  while (!open_now) pthread_cond_wait(&gate, &lock);
  usleep(20000);
  pthread_mutex_unlock(&lock);
  return arg;
}

int main(void) {
  pthread_t threads[3];
  for (int i = 0; i < 3; ++i) pthread_create(&threads[i], NULL, work, NULL);
  usleep(100000);
  pthread_mutex_lock(&lock);
  open_now = 1;
  pthread_cond_broadcast(&gate);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < 3; ++i) pthread_join(threads[i], NULL);
  puts("all three passed the gate");
  return 0;
}
