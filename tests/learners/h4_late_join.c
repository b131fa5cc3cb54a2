/* SPDX-License-Identifier: MIT */
/* Joins a worker only long after it has ended: the join makes no call. */
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static volatile long worker_tid;

static void *work(void *unused) {
  (void)unused;
  worker_tid = syscall(SYS_gettid);
  printf("worker ends\n"); /* worker's line */
  return NULL;
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  /* Until the kernel no longer lists the worker: it has certainly ended.
     (access is not among the calls the tool traces, so the sleep below is
     the main thread's first traced call after the worker's end.) */
  char task[64];
  while (worker_tid == 0) sched_yield();
  snprintf(task, sizeof task, "/proc/self/task/%ld", (long)worker_tid);
  while (access(task, F_OK) == 0) sched_yield();
  const struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL); /* the sleep */
  pthread_join(worker, NULL); /* the join */
  printf("joined\n");
  return 0;
}
