/* SPDX-License-Identifier: MIT */
/* Workers meet at a barrier with the main thread, which arrives last,
   once each of them is asleep in the kernel at it: so every worker's
   wait sleeps, and the main thread's arrival wakes them all. They meet as
   many times as $ROUNDS says, once where it is not set; each worker says
   which round it has come to, so that a wait still asleep in the round
   before is not taken for the next. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { workers = 3 };

static pthread_barrier_t meet;
static pid_t tids[workers];
static int reached[workers];
static int rounds = 1;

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
  for (int round = 1; round <= rounds; ++round) {
    __atomic_store_n(&reached[i], round, __ATOMIC_RELEASE);
    pthread_barrier_wait(&meet); /* wait: meet */
  }
  return NULL;
}

int main(void) {
  pthread_t threads[workers];
  if (getenv("ROUNDS") != NULL) rounds = atoi(getenv("ROUNDS"));
  pthread_barrier_init(&meet, NULL, workers + 1);
  for (int i = 0; i < workers; ++i) pthread_create(&threads[i], NULL, worker, &tids[i]);
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < workers; ++i) {
      while (__atomic_load_n(&reached[i], __ATOMIC_ACQUIRE) != round ||
             !asleep_in(tids[i], SYS_futex, (unsigned long)&meet, sizeof meet)) {
        sched_yield();
      }
    }
    pthread_barrier_wait(&meet); /* wake: meet */
  }
  for (int i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
  puts("all met");
  return 0;
}
