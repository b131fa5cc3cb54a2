/* SPDX-License-Identifier: MIT */
/* Waits for a signal: a worker in sigwait, which the main thread's
   pthread_kill ends, and another in pause, which nothing ends before the
   process does. The main thread sends and returns only once the kernel
   shows each asleep in its call. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* pause's system call: its own where the kernel has one (x86-64), else
   the C library makes it of rt_sigsuspend (arm64). */
#ifdef SYS_pause
static const long pause_call = SYS_pause;
#else
static const long pause_call = SYS_rt_sigsuspend;
#endif

static volatile pid_t waiter_tid;
static volatile pid_t pauser_tid;

/* Whether the thread sleeps in the kernel in system call `number`. */
static int asleep_in(pid_t tid, long number) {
  char path[64];
  char call[256] = {0};
  char stat[512] = {0};
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
  int fd = open(path, O_RDONLY);
  if (fd >= 0 && read(fd, call, sizeof call - 1) < 0) call[0] = '\0';
  if (fd >= 0) close(fd);
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
  fd = open(path, O_RDONLY);
  if (fd >= 0 && read(fd, stat, sizeof stat - 1) < 0) stat[0] = '\0';
  if (fd >= 0) close(fd);
  const char *state = strrchr(stat, ')');
  return strtol(call, NULL, 10) == number && state != NULL && state[2] == 'S';
}

static void *waiter(void *arg) {
  const sigset_t *set = arg;
  int got = 0;
  waiter_tid = (pid_t)syscall(SYS_gettid);
  sigwait(set, &got); /* wait: signal */
  printf("the waiter got signal %d\n", got);
  return NULL;
}

static void *pauser(void *unused) {
  (void)unused;
  pauser_tid = (pid_t)syscall(SYS_gettid);
  for (;;) pause();
  return NULL;
}

int main(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, waiter, &set);
  pthread_create(&threads[1], NULL, pauser, NULL);
  while (waiter_tid == 0 || !asleep_in(waiter_tid, SYS_rt_sigtimedwait)) sched_yield();
  while (pauser_tid == 0 || !asleep_in(pauser_tid, pause_call)) sched_yield();
  pthread_kill(threads[0], SIGUSR1); /* send: signal */
  pthread_join(threads[0], NULL);
  return 0;
}
