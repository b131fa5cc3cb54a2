/* SPDX-License-Identifier: MIT */
/* A worker waits twice: at a gate, a condition variable of the program's
   own storage, then at a shelf, one on the heap, which is no variable of
   the program. The main thread opens each only once the worker is asleep
   in the kernel on it, so that both waits sleep, however the threads are
   scheduled. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct shelf {
  pthread_mutex_t lock;
  pthread_cond_t filled;
  int full;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate = PTHREAD_COND_INITIALIZER;
static int opened;
static struct shelf *shelf;
static volatile pid_t tid;

/* The first line of a file of the thread's in /proc. */
static void task_file(const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the worker sleeps in the kernel in futex on a word of `object`. */
static int asleep_on(const void *object, size_t size) {
  char call[256];
  char stat[512];
  task_file("syscall", call, sizeof call);
  task_file("stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long word = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && word >= (unsigned long)object &&
         word < (unsigned long)object + size;
}

static void *worker(void *unused) {
  (void)unused;
  tid = (pid_t)syscall(SYS_gettid);
  pthread_mutex_lock(&lock);
  while (!opened) pthread_cond_wait(&gate, &lock); /* wait: gate */
  pthread_mutex_unlock(&lock);
  pthread_mutex_lock(&shelf->lock);
  while (!shelf->full) pthread_cond_wait(&shelf->filled, &shelf->lock); /* wait: shelf */
  pthread_mutex_unlock(&shelf->lock);
  return NULL;
}

int main(void) {
  shelf = calloc(1, sizeof *shelf);
  if (shelf == NULL) return 1;
  pthread_mutex_init(&shelf->lock, NULL);
  pthread_cond_init(&shelf->filled, NULL);
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  while (tid == 0 || !asleep_on(&gate, sizeof gate)) sched_yield();
  pthread_mutex_lock(&lock);
  opened = 1;
  pthread_cond_signal(&gate); /* wake: gate */
  pthread_mutex_unlock(&lock);
  while (!asleep_on(&shelf->filled, sizeof shelf->filled)) sched_yield();
  pthread_mutex_lock(&shelf->lock);
  shelf->full = 1;
  pthread_cond_signal(&shelf->filled); /* wake: shelf */
  pthread_mutex_unlock(&shelf->lock);
  pthread_join(thread, NULL);
  puts("through the gate and off the shelf");
  free(shelf);
  return 0;
}
