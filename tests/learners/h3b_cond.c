/* SPDX-License-Identifier: MIT */
/* Two workers wait at a gate, a condition variable, until the main thread
   opens it for both with one broadcast. Each says under the lock that it
   is about to wait; the main thread waits for both to have said so, then
   for the kernel to show each asleep in its wait, and only then opens the
   gate: each worker's wait is a real one, however the threads are run. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define WORKERS 2

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate = PTHREAD_COND_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static int waiting = 0;
static int open_gate = 0;
static pid_t tids[WORKERS];

static void *worker(void *arg) {
  const long index = (long)arg;
  pthread_mutex_lock(&lock);
  tids[index] = gettid();
  ++waiting;
  pthread_cond_signal(&ready);
  while (!open_gate) pthread_cond_wait(&gate, &lock); /* the workers wait at the gate */
  pthread_mutex_unlock(&lock);
  printf("worker %ld through the gate\n", index);
  return NULL;
}

/* Whether the thread is asleep (S) in the futex system call (202 on
   x86-64), as /proc says: then only a wake brings it back. */
static int asleep_in_futex(pid_t tid) {
  char path[64];
  char text[512];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE *stat = fopen(path, "r");
  if (stat == NULL) return 0;
  const size_t size = fread(text, 1, sizeof text - 1, stat);
  fclose(stat);
  text[size] = '\0';
  const char *state = strrchr(text, ')');
  if (state == NULL || state[1] != ' ' || state[2] != 'S') return 0;
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  FILE *call = fopen(path, "r");
  if (call == NULL) return 0;
  int number = -1;
  const int got = fscanf(call, "%d", &number);
  fclose(call);
  return got == 1 && number == 202;
}

int main(void) {
  pthread_t threads[WORKERS];
  for (long i = 0; i < WORKERS; ++i) pthread_create(&threads[i], NULL, worker, (void *)i);
  pthread_mutex_lock(&lock);
  while (waiting < WORKERS) pthread_cond_wait(&ready, &lock);
  for (int i = 0; i < WORKERS; ++i) {
    while (!asleep_in_futex(tids[i])) sched_yield();
  }
  open_gate = 1;
  pthread_cond_broadcast(&gate); /* main opens the gate */
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < WORKERS; ++i) pthread_join(threads[i], NULL);
  puts("main: both through");
  return 0;
}
