/* SPDX-License-Identifier: MIT */
/* A thread waits on a condition variable; the main thread signals it while
   holding the mutex, so that the signalled thread, in pthread_cond_wait
   still, waits for the mutex until the main thread's unlock. Each step
   waits until the thread is asleep in the kernel on the word it is to
   sleep on, so none is left to timing. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate = PTHREAD_COND_INITIALIZER;
static int open_;
static volatile pid_t waiter_tid;

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in a futex call on a word in
   [from, from + size): asleep, not stopped by a tracer. */
static int asleep_on(pid_t tid, const void *from, size_t size) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long word = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && word >= (unsigned long)from &&
         word < (unsigned long)from + size;
}

static void *waiter(void *arg) {
  pthread_mutex_lock(&lock);
  waiter_tid = (pid_t)syscall(SYS_gettid);
  while (!open_) pthread_cond_wait(&gate, &lock); /* wait: gate */
  pthread_mutex_unlock(&lock);
  return arg;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, waiter, NULL);
  while (waiter_tid == 0 || !asleep_on(waiter_tid, &gate, sizeof gate)) sched_yield();
  pthread_mutex_lock(&lock);
  open_ = 1;
  pthread_cond_signal(&gate);
  /* Woken, it takes the mutex again, which this thread holds. */
  while (!asleep_on(waiter_tid, &lock, sizeof lock)) sched_yield();
  pthread_mutex_unlock(&lock); /* wake: relock */
  pthread_join(thread, NULL);
  puts("opened");
  return 0;
}
