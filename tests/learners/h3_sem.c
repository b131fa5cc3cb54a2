/* SPDX-License-Identifier: MIT */
/* Each worker waits on a semaphore of its own that the main thread posts
   once the worker is asleep in the kernel on it: so every wait sleeps, and
   each is woken by its post. */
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

enum { workers = 2 };

static sem_t ready[workers];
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

static void *worker(void *slot) {
  const int i = (int)((pid_t *)slot - tids);
  __atomic_store_n((pid_t *)slot, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  sem_wait(&ready[i]); /* wait: ready */
  return NULL;
}

int main(void) {
  pthread_t threads[workers];
  for (int i = 0; i < workers; ++i) sem_init(&ready[i], 0, 0);
  for (int i = 0; i < workers; ++i) pthread_create(&threads[i], NULL, worker, &tids[i]);
  for (int i = 0; i < workers; ++i) {
    while (__atomic_load_n(&tids[i], __ATOMIC_ACQUIRE) == 0 ||
           !asleep_in(tids[i], SYS_futex, (unsigned long)&ready[i], sizeof ready[i])) {
      sched_yield();
    }
  }
  for (int i = 0; i < workers; ++i) sem_post(&ready[i]); /* wake: ready */
  for (int i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
  puts("all ready");
  return 0;
}
