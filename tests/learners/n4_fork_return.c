/* SPDX-License-Identifier: MIT */
/* Forks a child that returns 7 from main, as most children do: its
   exit_group is the C library's, made inside _start after main returned,
   and the parent's waitpid sleeps until it. */
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  pid_t child = fork();
  if (child == 0) {
    const struct timespec nap = {0, 20 * 1000 * 1000};
    nanosleep(&nap, NULL);
    return 7;
  }
  int status = 0;
  waitpid(child, &status, 0); /* the wait */
  printf("child returned %d\n", WEXITSTATUS(status));
  return 0;
}
