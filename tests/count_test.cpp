// The count is really done: four workers each perform 10^9 dependent
// increments, which no processor does in less than a nanosecond-sixth each.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "harness.hpp"

namespace {

constexpr int spin_count = 1000000000;

// The same dependent chain of register increments as a worker's count, at
// its fastest: written out and aligned to a cache line, so that where the
// compiler happens to place it cannot make it slower than the program's.
void count_once() {
  int i = 0;
#if defined(__x86_64__)
  asm volatile(
      ".p2align 6\n"
      "1: addl $1, %0\n"
      "   cmpl %1, %0\n"
      "   jl 1b"
      : "+r"(i)
      : "r"(spin_count)
      : "cc");
#elif defined(__aarch64__)
  asm volatile(
      ".p2align 6\n"
      "1: add %w0, %w0, #1\n"
      "   cmp %w0, %w1\n"
      "   b.lt 1b"
      : "+r"(i)
      : "r"(spin_count)
      : "cc");
#else
  for (; i < spin_count; ++i) asm volatile("" : "+r"(i));
#endif
}

double reference_count_seconds() {
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  count_once();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

// CPU time, not wall time: it does not shrink with more cores, and a busy
// machine only adds to it.
TEST(Count, EveryWorkerSpendsTheCpuTimeOfTheFullCount) {
  const auto result = harness::run();
  ASSERT_EQ(result.exit_code(), 0);
  const double cpu = result.cpu_seconds();

  // Physical floor: 4 x 10^9 dependent increments at one a cycle, at 6 GHz.
  EXPECT_GE(cpu, 4.0 * spin_count / 6e9) << "the count is missing";

  // Against the same loop here, the fastest of three: the program must show
  // close to four of them; a halved count shows two. Load on the machine
  // can only add to either figure, hence the margin.
  double reference = reference_count_seconds();
  for (int k = 0; k < 2; ++k) reference = std::min(reference, reference_count_seconds());
  EXPECT_GE(cpu, 0.75 * 4 * reference)
      << "program CPU " << cpu << " s, one reference count " << reference << " s";
}

}  // namespace
