/* SPDX-License-Identifier: MIT */
/* A thread ends holding a robust mutex that another waits for in
   pthread_mutex_lock: no thread unlocks it, the kernel does, at the
   owner's exit (it marks the mutex's owner dead and wakes one waiter), so
   no futex call of any thread wakes the waiter. The owner ends itself only
   once the waiter sleeps in the kernel on the mutex, so none is left to
   timing. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t held;
static sem_t ready;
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

/* Whether the thread sleeps in the kernel in a futex call on `word`:
   asleep, not stopped by a tracer. */
static int asleep_in_futex(pid_t tid, const void *word) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long on = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && on == (unsigned long)word;
}

static void *waiter(void *arg) {
  waiter_tid = (pid_t)syscall(SYS_gettid);
  sem_post(&ready);
  int locked = pthread_mutex_lock(&held); /* wait: held */
  if (locked == EOWNERDEAD) pthread_mutex_consistent(&held);
  pthread_mutex_unlock(&held);
  return arg;
}

static void *owner(void *arg) {
  pthread_mutex_lock(&held);
  pthread_create(&waiter_thread, NULL, waiter, NULL);
  sem_wait(&ready);
  while (!asleep_in_futex(waiter_tid, &held)) sched_yield();
  syscall(SYS_exit, 0); /* wake: exit */
  return arg;
}

int main(void) {
  pthread_mutexattr_t robust;
  pthread_mutexattr_init(&robust);
  pthread_mutexattr_setrobust(&robust, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&held, &robust);
  sem_init(&ready, 0, 0);
  pthread_t made;
  pthread_create(&made, NULL, owner, NULL);
  pthread_join(made, NULL); /* the kernel clears the owner's tid word at its exit too */
  pthread_join(waiter_thread, NULL);
  puts("owner ended");
  return 0;
}
