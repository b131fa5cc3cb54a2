/* SPDX-License-Identifier: MIT */
/* Joins a worker only long after it has ended: the join makes no call. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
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
  /* Until the kernel no longer knows the worker: it has certainly ended. */
  while (worker_tid == 0 || syscall(SYS_tgkill, getpid(), worker_tid, 0) == 0 || errno != ESRCH) {
    sched_yield();
  }
  const struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL); /* the sleep */
  pthread_join(worker, NULL); /* the join */
  printf("joined\n");
  return 0;
}
