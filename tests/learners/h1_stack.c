/* SPDX-License-Identifier: MIT */
/* A worker waits on a condition variable until the main thread signals it,
   then writes a line and ends; the main thread joins it. The main thread
   signals only once the worker sleeps in the kernel inside
   pthread_cond_wait (its state in /proc is S), so the wait is a system call
   however the threads are scheduled. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static int go = 0;
static pid_t waiter = 0; /* the worker's thread id, once it is about to wait */

static void *work(void *unused) {
  (void)unused;
  pthread_mutex_lock(&lock);
  waiter = gettid();
  while (!go) pthread_cond_wait(&ready, &lock);
  pthread_mutex_unlock(&lock);
  puts("worker: signalled");
  return NULL;
}

/* A thread's state letter from /proc: 'S' while it sleeps. */
static char state_of(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
  FILE *file = fopen(path, "r");
  if (file == NULL) return '?';
  char text[512];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  const char *name_end = strrchr(text, ')');
  return name_end != NULL && name_end[1] == ' ' ? name_end[2] : '?';
}

int main(void) {
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  /* The worker set `waiter` holding the lock, which only pthread_cond_wait
     lets go: from then on its one sleep is the wait. */
  for (;;) {
    pthread_mutex_lock(&lock);
    const pid_t tid = waiter;
    pthread_mutex_unlock(&lock);
    if (tid != 0 && state_of(tid) == 'S') break;
    usleep(1000);
  }
  pthread_mutex_lock(&lock);
  go = 1;
  pthread_cond_signal(&ready);
  pthread_mutex_unlock(&lock);
  pthread_join(worker, NULL);
  puts("main: joined");
  return 0;
}
