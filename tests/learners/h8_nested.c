/* SPDX-License-Identifier: MIT */
/* A thread made by another thread: main makes a thread, which makes one of
   its own and joins it; then main joins the first. Each thread ends only
   once its joiner sleeps in the kernel on its tid word, so that both joins
   wait, however the threads are scheduled. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static volatile pid_t maker_tid;

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in futex on a word of the thread
   descriptor at `self` (the tid word a join waits on lies in it), asleep,
   not stopped by the tracer. */
static int joining(pid_t tid, pthread_t self) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long word = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && word >= (unsigned long)self &&
         word < (unsigned long)self + 4096;
}

static void *helper(void *unused) {
  (void)unused;
  printf("helper starts\n");
  while (!joining(maker_tid, pthread_self())) sched_yield();
  return NULL;
}

static void *maker(void *unused) {
  (void)unused;
  maker_tid = (pid_t)syscall(SYS_gettid);
  printf("maker starts\n");
  pthread_t second;
  pthread_create(&second, NULL, helper, NULL); /* maker makes helper */
  pthread_join(second, NULL); /* maker joins helper */
  while (!joining(getpid(), pthread_self())) sched_yield();
  return NULL;
}

int main(void) {
  pthread_t first;
  pthread_create(&first, NULL, maker, NULL); /* main makes maker */
  pthread_join(first, NULL); /* main joins maker */
  printf("joined\n");
  return 0;
}
