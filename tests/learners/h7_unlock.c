/* SPDX-License-Identifier: MIT */
/* A thread waits in pthread_mutex_lock for a mutex the main thread holds,
   and the main thread's pthread_mutex_unlock wakes it; the main thread then
   joins it while it still runs. The waiter is made by a helper thread, so
   that the main thread's join is a wait of its own, not one of the joins of
   its workers. Each step waits until the other thread is asleep in the
   kernel, in the system call it is to sleep in, so none is left to timing:
   the unlock is made once the waiter sleeps on the mutex, and the waiter
   returns once the main thread sleeps in its join. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static sem_t ready;
static pid_t main_tid;
static pid_t waiter_tid;
static pthread_t waiter_thread;

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in a futex call, on `word`
   where that is not NULL: asleep, not stopped by a tracer. */
static int asleep_in_futex(pid_t tid, const void *word) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long on = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && (word == NULL || on == (unsigned long)word);
}

static void *waiter(void *arg) {
  waiter_tid = (pid_t)syscall(SYS_gettid);
  sem_post(&ready);
  pthread_mutex_lock(&lock); /* wait: lock */
  pthread_mutex_unlock(&lock);
  /* After the unlock the main thread's next sleep is its join of this. */
  while (!asleep_in_futex(main_tid, NULL)) sched_yield();
  return arg;
}

static void *helper(void *arg) {
  pthread_create(&waiter_thread, NULL, waiter, NULL);
  return arg;
}

int main(void) {
  main_tid = (pid_t)syscall(SYS_gettid);
  sem_init(&ready, 0, 0);
  pthread_mutex_lock(&lock);
  pthread_t made;
  pthread_create(&made, NULL, helper, NULL);
  pthread_join(made, NULL);
  sem_wait(&ready);
  while (!asleep_in_futex(waiter_tid, &lock)) sched_yield();
  pthread_mutex_unlock(&lock);   /* wake: lock */
  pthread_join(waiter_thread, NULL); /* wait: join */
  puts("joined");
  return 0;
}
