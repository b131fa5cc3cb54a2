/* SPDX-License-Identifier: MIT */
/* A thread waits on one futex word; the main thread moves it, still
   asleep, to a second word (FUTEX_CMP_REQUEUE), and only then makes a
   thread that wakes the second word. The requeue is the only call on the
   waiter's own word that says it touched a waiter, yet it woke no one: the
   wake on the second word did. Each step waits until the waiter sleeps in
   the kernel, so none is left to timing. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned first;
static unsigned second;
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

/* Whether the thread sleeps in the kernel in a futex call made on `word`:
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
  syscall(SYS_futex, &first, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0); /* wait: first */
  return arg;
}

static void *waker(void *arg) {
  syscall(SYS_futex, &second, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0); /* wake: second */
  return arg;
}

int main(void) {
  pthread_t waiting;
  pthread_t waking;
  pthread_create(&waiting, NULL, waiter, NULL);
  while (waiter_tid == 0 || !asleep_in_futex(waiter_tid, &first)) sched_yield();
  /* None woken, the one waiter moved to the second word. */
  syscall(SYS_futex, &first, FUTEX_CMP_REQUEUE_PRIVATE, 0, (void *)1L, &second, 0); /* requeue */
  pthread_create(&waking, NULL, waker, NULL);
  pthread_join(waking, NULL);
  pthread_join(waiting, NULL);
  puts("woken");
  return 0;
}
