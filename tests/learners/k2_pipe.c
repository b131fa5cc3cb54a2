/* SPDX-License-Identifier: MIT */
/* A worker writes to a pipe made a page long: a first write fills it, a
   second cannot fit and waits, until the main thread reads, which it does
   only once /proc shows the worker asleep in the kernel writing. So the
   second write sleeps, and the read wakes it. Given "leave", the main
   thread ends the process instead, the worker still waiting to write. */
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
static int size;
static pid_t writer;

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
  char *page = calloc((size_t)size, 1);
  if (page == NULL) return NULL;
  memset(page, 'x', (size_t)size);
  __atomic_store_n(&writer, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  /* An empty pipe takes as much as it holds without waiting. */
  if (write(ends[1], page, (size_t)size) != size) exit(1); /* fill */
  if (write(ends[1], "more", 4) != 4) exit(1);             /* wait: full */
  free(page);
  return NULL;
}

int main(int argc, char **argv) {
  pthread_t thread;
  if (pipe(ends) != 0) return 1;
  size = fcntl(ends[1], F_SETPIPE_SZ, 4096);
  if (size <= 0) return 1;
  pthread_create(&thread, NULL, worker, NULL);
  while (__atomic_load_n(&writer, __ATOMIC_ACQUIRE) == 0 ||
         !asleep_in(writer, SYS_write, (unsigned long)ends[1], 1)) {
    sched_yield();
  }
  if (argc > 1 && strcmp(argv[1], "leave") == 0) {
    puts("left it writing");
    return 0;
  }
  char *page = malloc((size_t)size);
  if (page == NULL) return 1;
  ssize_t got = read(ends[0], page, (size_t)size); /* wake: full */
  char more[8] = {0};
  got += read(ends[0], more, 4);
  pthread_join(thread, NULL);
  printf("read %zd bytes\n", got);
  free(page);
  return 0;
}
