/* SPDX-License-Identifier: MIT */
/* A read-write lock, both ways round. First the main thread holds it for
   writing while two readers ask to read; then it holds it for reading
   while a writer asks to write. Each time it lets go only once /proc shows
   every waiter asleep in the kernel on the lock, so that every wait
   sleeps and the main thread's unlock wakes it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { readers = 2 };

static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
static pid_t reader_tids[readers];
static pid_t writer_tid;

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

static void until_asleep(pid_t *tid) {
  while (__atomic_load_n(tid, __ATOMIC_ACQUIRE) == 0 || !asleep_on(*tid, &rw, sizeof rw)) {
    sched_yield();
  }
}

static void *reader(void *slot) {
  __atomic_store_n((pid_t *)slot, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  pthread_rwlock_rdlock(&rw); /* wait: rdlock */
  pthread_rwlock_unlock(&rw);
  return NULL;
}

static void *writer(void *unused) {
  (void)unused;
  __atomic_store_n(&writer_tid, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  pthread_rwlock_wrlock(&rw); /* wait: wrlock */
  pthread_rwlock_unlock(&rw);
  return NULL;
}

int main(void) {
  pthread_t threads[readers];
  pthread_rwlock_wrlock(&rw);
  for (int i = 0; i < readers; ++i) pthread_create(&threads[i], NULL, reader, &reader_tids[i]);
  for (int i = 0; i < readers; ++i) until_asleep(&reader_tids[i]);
  pthread_rwlock_unlock(&rw); /* wake: rdlock */
  for (int i = 0; i < readers; ++i) pthread_join(threads[i], NULL);
  puts("read after the write");

  pthread_t thread;
  pthread_rwlock_rdlock(&rw);
  pthread_create(&thread, NULL, writer, NULL);
  until_asleep(&writer_tid);
  pthread_rwlock_unlock(&rw); /* wake: wrlock */
  pthread_join(thread, NULL);
  puts("wrote after the read");
  return 0;
}
