/* SPDX-License-Identifier: MIT */
/* A worker reads a word from a pipe that the main thread writes only
   once the worker is asleep in the kernel reading it, after a short sleep
   of its own: so the read sleeps, and the write wakes it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int ends[2];
static pid_t reader;

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in this system call with a
   first argument in [from, from + size): asleep, not stopped by a tracer. */
static int asleep_in(pid_t tid, long number, unsigned long from, size_t size) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != number) return 0;
  unsigned long word = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && word >= from && word < from + size;
}

static void *worker(void *unused) {
  (void)unused;
  char word[16] = {0};
  __atomic_store_n(&reader, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  ssize_t n = read(ends[0], word, sizeof word - 1); /* wait: pipe */
  printf("read %zd bytes: %s\n", n, word);
  return NULL;
}

int main(void) {
  pthread_t thread;
  if (pipe(ends) != 0) return 1;
  pthread_create(&thread, NULL, worker, NULL);
  usleep(1000); /* sleep */
  while (__atomic_load_n(&reader, __ATOMIC_ACQUIRE) == 0 ||
         !asleep_in(reader, SYS_read, (unsigned long)ends[0], 1)) {
    sched_yield();
  }
  if (write(ends[1], "hello", 5) != 5) return 1; /* wake: pipe */
  pthread_join(thread, NULL);
  return 0;
}
