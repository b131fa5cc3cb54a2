/* SPDX-License-Identifier: MIT */
/* The main thread ends itself with pthread_exit while its worker lives on:
   the worker goes on only once the kernel shows the main thread ended (a
   zombie, which the thread group's leader stays until the last thread
   ends), then prints and returns, and its return ends the process. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static pid_t main_tid;

/* Whether the thread is a zombie (Z), as /proc says. */
static int ended(pid_t tid) {
  char path[64];
  char text[512];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  FILE *stat = fopen(path, "r");
  if (stat == NULL) return 1;
  const size_t size = fread(text, 1, sizeof text - 1, stat);
  fclose(stat);
  text[size] = '\0';
  const char *state = strrchr(text, ')');
  return state != NULL && state[1] == ' ' && state[2] == 'Z';
}

static void *outliving(void *arg) {
  (void)arg;
  while (!ended(main_tid)) sched_yield();
  puts("the worker outlives main"); /* the worker's line */
  return NULL;
}

int main(void) {
  main_tid = gettid();
  pthread_t worker;
  pthread_create(&worker, NULL, outliving, NULL);
  puts("main ends itself");
  pthread_exit(NULL); /* main's end */
}
