/* SPDX-License-Identifier: MIT */
/* A worker ends by calling pthread_exit, the process's first: the C
   library loads its unwinder then (dlopen), which takes the dynamic
   loader's lock on its list of objects. The main thread holds that lock,
   inside dl_iterate_phdr, until the worker is asleep on it: a wait inside
   pthread_exit on a lock that is no variable of the program and no
   argument of the call. Nothing is left to timing. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static volatile pid_t worker_tid;
static pthread_t thread;

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in a futex call: asleep, not
   stopped by a tracer. */
static int asleep_in_futex(pid_t tid) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  const char *state = strrchr(stat, ')');
  return strtol(call, NULL, 10) == SYS_futex && state != NULL && state[2] == 'S';
}

static void *work(void *arg) {
  worker_tid = (pid_t)syscall(SYS_gettid);
  pthread_exit(arg); /* exit: pthread_exit */
}

/* Called with the loader's lock held: the worker is made, and the lock
   kept until its pthread_exit waits for it. */
static int holding(struct dl_phdr_info *info, size_t size, void *data) {
  (void)info;
  (void)size;
  (void)data;
  if (pthread_create(&thread, NULL, work, NULL) != 0) exit(1);
  while (worker_tid == 0 || !asleep_in_futex(worker_tid)) sched_yield();
  return 1;
}

int main(void) {
  dl_iterate_phdr(holding, NULL); /* wake: loader's lock */
  pthread_join(thread, NULL);
  puts("joined");
  return 0;
}
