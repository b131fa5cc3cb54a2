// SPDX-License-Identifier: MIT
/* The floor: one thread doing the 10^9 dependent register increments of one
 * worker's count, and nothing else. No run of the demo can take less wall
 * time than this, nor less CPU time than four of it. */
enum { spin_count = 1000000000 };

int main(void) {
  for (int i = 0; i < spin_count; ++i) {
    __asm__ volatile("" : "+r"(i));
  }
  return 0;
}
