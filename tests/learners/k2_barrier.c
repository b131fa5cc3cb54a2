/* SPDX-License-Identifier: MIT */
/* Two workers meet at a barrier of three; the third to arrive is a worker
   the main thread makes only once /proc shows the first two asleep in the
   kernel on the barrier. So both early waits sleep, and the late worker's
   arrival wakes them, not the main thread's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { early = 2 };

static pthread_barrier_t meet;
static pid_t tids[early];

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in futex on a word of `object`:
   its call's first argument lies in it, and it is asleep, not stopped. */
static int asleep_on(pid_t tid, const void *object, size_t size) {
  char call[256];
  char stat[512];
  task_file(tid, "syscall", call, sizeof call);
  task_file(tid, "stat", stat, sizeof stat);
  char *end = NULL;
  if (strtol(call, &end, 10) != SYS_futex) return 0;
  unsigned long word = strtoul(end, NULL, 16);
  const char *state = strrchr(stat, ')');
  return state != NULL && state[2] == 'S' && word >= (unsigned long)object &&
         word < (unsigned long)object + size;
}

static void *on_time(void *slot) {
  __atomic_store_n((pid_t *)slot, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  pthread_barrier_wait(&meet); /* wait: meet */
  return NULL;
}

static void *late(void *unused) {
  (void)unused;
  pthread_barrier_wait(&meet); /* wake: meet */
  return NULL;
}

int main(void) {
  pthread_t threads[early + 1];
  pthread_barrier_init(&meet, NULL, early + 1);
  for (int i = 0; i < early; ++i) pthread_create(&threads[i], NULL, on_time, &tids[i]);
  for (int i = 0; i < early; ++i) {
    while (__atomic_load_n(&tids[i], __ATOMIC_ACQUIRE) == 0 ||
           !asleep_on(tids[i], &meet, sizeof meet)) {
      sched_yield();
    }
  }
  pthread_create(&threads[early], NULL, late, NULL);
  for (int i = 0; i <= early; ++i) pthread_join(threads[i], NULL);
  puts("all three met");
  return 0;
}
