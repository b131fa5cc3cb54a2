/* SPDX-License-Identifier: MIT */
/* Timed waits, each with a deadline 20 ms away. The main thread waits on
   a semaphore nobody posts, then on a condition variable nobody signals;
   a worker waits for a mutex, another to read under a read-write lock,
   each held by the main thread until the worker has given up on it: so
   each of these times out, however long the threads take. Then a worker waits on a condition variable with a deadline an
   hour away, which the main thread signals once /proc shows the worker
   asleep on it: that wait is woken by the signal. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static pthread_cond_t bell = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;
static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
static sem_t token;
static int rung;
static pid_t listener;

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

/* The time on the realtime clock `ms` milliseconds from now. */
static struct timespec in_ms(long ms) {
  struct timespec at;
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += (ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

static void *give_up(void *unused) {
  (void)unused;
  const struct timespec deadline = in_ms(20);
  int r = pthread_mutex_timedlock(&held, &deadline); /* wait: timedlock */
  if (r == 0) pthread_mutex_unlock(&held);
  return NULL;
}

static void *give_up_reading(void *unused) {
  (void)unused;
  const struct timespec deadline = in_ms(20);
  int r = pthread_rwlock_timedrdlock(&rw, &deadline); /* wait: timedrdlock */
  if (r == 0) pthread_rwlock_unlock(&rw);
  return NULL;
}

static void *listen(void *unused) {
  (void)unused;
  const struct timespec deadline = in_ms(3600 * 1000L);
  pthread_mutex_lock(&lock);
  __atomic_store_n(&listener, (pid_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
  while (!rung) {
    if (pthread_cond_timedwait(&bell, &lock, &deadline) != 0) break; /* wait: bell */
  }
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(void) {
  sem_init(&token, 0, 0);
  struct timespec deadline = in_ms(20);
  if (sem_timedwait(&token, &deadline) == 0) return 1; /* wait: token */

  pthread_mutex_lock(&lock);
  deadline = in_ms(20);
  int r = pthread_cond_timedwait(&cond, &lock, &deadline); /* wait: cond */
  pthread_mutex_unlock(&lock);
  if (r == 0) return 1;

  pthread_t thread;
  pthread_mutex_lock(&held);
  pthread_create(&thread, NULL, give_up, NULL);
  pthread_join(thread, NULL);
  pthread_mutex_unlock(&held);

  pthread_rwlock_wrlock(&rw);
  pthread_create(&thread, NULL, give_up_reading, NULL);
  pthread_join(thread, NULL);
  pthread_rwlock_unlock(&rw);

  pthread_create(&thread, NULL, listen, NULL);
  while (__atomic_load_n(&listener, __ATOMIC_ACQUIRE) == 0 ||
         !asleep_on(listener, &bell, sizeof bell)) {
    sched_yield();
  }
  pthread_mutex_lock(&lock);
  rung = 1;
  pthread_mutex_unlock(&lock);
  pthread_cond_signal(&bell); /* wake: bell */
  pthread_join(thread, NULL);
  puts("timed out four times, then rung");
  return 0;
}
