/* SPDX-License-Identifier: MIT */
/* Forks a child while a worker thread runs: the child prints and exits
   with 3, the parent waits for it, then for its worker, and exits 0. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static int go[2];

static void *work(void *unused) {
  (void)unused;
  char c;
  /* Runs until the parent has seen the child end. */
  if (read(go[0], &c, 1) != 1) return NULL;
  printf("worker done\n"); /* worker's line */
  return NULL;
}

int main(void) {
  if (pipe(go) != 0) return 1;
  pthread_t worker;
  pthread_create(&worker, NULL, work, NULL);
  printf("parent before fork\n");
  fflush(stdout);
  pid_t child = fork(); /* the fork */
  if (child == 0) {
    printf("child says hello\n"); /* child's line */
    exit(3);                      /* child's exit */
  }
  int status = 0;
  waitpid(child, &status, 0);
  printf("child exited with %d\n", WEXITSTATUS(status));
  if (write(go[1], "x", 1) != 1) return 1;
  pthread_join(worker, NULL);
  return 0; /* parent's exit */
}
