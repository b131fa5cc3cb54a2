/* SPDX-License-Identifier: MIT */
/* Workers wait at a gate, a condition variable, until the main thread
   opens it for all of them at once. Each says under the lock that it is
   about to wait; the main thread opens the gate only once each is asleep
   in the kernel on it, so that every worker's wait sleeps, however the
   threads are scheduled. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { workers = 3 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate = PTHREAD_COND_INITIALIZER;
static pthread_cond_t all_here = PTHREAD_COND_INITIALIZER;
static int arrived;
static int opened;
static pid_t tids[workers];

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in futex on a word of `object`:
   its call's first argument lies in it, and it is asleep, not stopped. */
static int asleep_on(pid_t tid, const void *object, size_t size) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long word = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && word >= (unsigned long)object &&
         word < (unsigned long)object + size;
}

static void *worker(void *unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  tids[arrived++] = (pid_t)syscall(SYS_gettid);
  pthread_cond_signal(&all_here);
  while (!opened) pthread_cond_wait(&gate, &lock); /* wait: gate */
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(void) {
  pthread_t threads[workers];
  for (int i = 0; i < workers; ++i) pthread_create(&threads[i], NULL, worker, NULL);
  pthread_mutex_lock(&lock);
  while (arrived < workers) pthread_cond_wait(&all_here, &lock);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < workers; ++i) {
    while (!asleep_on(tids[i], &gate, sizeof gate)) sched_yield();
  }
  pthread_mutex_lock(&lock);
  opened = 1;
  pthread_cond_broadcast(&gate); /* wake: gate */
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
  puts("all through the gate");
  return 0;
}
