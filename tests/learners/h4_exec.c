/* SPDX-License-Identifier: MIT */
/* Prints a line, then becomes /bin/echo, which prints another. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  printf("before exec\n"); /* the line before */
  fflush(stdout);
  execl("/bin/echo", "echo", "hello", (char *)NULL); /* the exec */
  perror("execl");
  return 1;
}
