/* SPDX-License-Identifier: MIT */
/* The main thread's own variables, on its stack, shared with a worker by
   pointer: a mutex, `lock`, and a gate, a structure that holds a
   condition variable, `gate.ready`. The worker waits on each in turn: for
   the lock, which the main thread holds until the kernel shows the worker
   asleep on it, then at the gate, which the main thread opens only once
   the worker is asleep there too; both waits sleep, however the threads
   are scheduled. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct gate {
  int open;
  pthread_cond_t ready;
};

struct job {
  pthread_mutex_t *lock;
  struct gate *gate;
  volatile pid_t tid;
};

/* The first line of a file of the thread's in /proc. */
static void task_file(pid_t tid, const char *name, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY);
  ssize_t n = fd < 0 ? -1 : read(fd, text, size - 1);
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = '\0';
}

/* Whether the thread sleeps in the kernel in futex on a word of `object`. */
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

static void *worker(void *arg) {
  struct job *job = arg;
  job->tid = (pid_t)syscall(SYS_gettid);
  pthread_mutex_lock(job->lock); /* wait: lock */
  while (!job->gate->open) pthread_cond_wait(&job->gate->ready, job->lock); /* wait: ready */
  pthread_mutex_unlock(job->lock);
  return NULL;
}

int main(void) {
  pthread_mutex_t lock;
  struct gate gate = {0};
  pthread_mutex_init(&lock, NULL);
  pthread_cond_init(&gate.ready, NULL);
  struct job job = {&lock, &gate, 0};
  pthread_t thread;
  pthread_mutex_lock(&lock);
  pthread_create(&thread, NULL, worker, &job);
  while (job.tid == 0 || !asleep_on(job.tid, &lock, sizeof lock)) sched_yield();
  pthread_mutex_unlock(&lock); /* wake: lock */
  while (!asleep_on(job.tid, &gate.ready, sizeof gate.ready)) sched_yield();
  pthread_mutex_lock(&lock);
  gate.open = 1;
  pthread_cond_signal(&gate.ready); /* wake: ready */
  pthread_mutex_unlock(&lock);
  pthread_join(thread, NULL);
  puts("through the lock and the gate");
  return 0;
}
