/* SPDX-License-Identifier: MIT */
/* A program that takes four of the thread library's functions from it,
   pthread_create, pthread_join, pthread_mutex_lock and pthread_mutex_unlock,
   and prints how many probes the timeline tool that runs it (its tracer's
   parent) has put in the kernel for it while it runs: one a function it
   calls, pthread_exit's, which the tool always probes, and its own entry's. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int count;

static void *worker(void *arg) {
  pthread_mutex_lock(&lock);
  ++count;
  pthread_mutex_unlock(&lock);
  return arg;
}

/* A process's parent, from /proc/PID/stat: "PID (NAME) STATE PPID ...". */
static long parent_of(long pid) {
  char path[64];
  char stat[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE *file = fopen(path, "r");
  if (file == NULL) return -1;
  size_t n = fread(stat, 1, sizeof stat - 1, file);
  fclose(file);
  stat[n] = '\0';
  const char *after = strrchr(stat, ')');
  return after != NULL ? strtol(after + 4, NULL, 10) : -1;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  pthread_join(thread, NULL);
  char group[64];
  snprintf(group, sizeof group, "p:multiexample_timeline_%ld/", parent_of(getppid()));
  FILE *events = fopen("/sys/kernel/tracing/uprobe_events", "r");
  int probes = 0;
  char line[1024];
  while (events != NULL && fgets(line, sizeof line, events) != NULL) {
    if (strncmp(line, group, strlen(group)) == 0) ++probes;
  }
  if (events != NULL) fclose(events);
  printf("probes: %d\n", probes);
  return count == 1 ? 0 : 1;
}
