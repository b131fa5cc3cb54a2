// SPDX-License-Identifier: MIT
#include "model/clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace timeline {
namespace {

TEST(ClockAligner, OffsetIsTheMedianOfThePairs) {
  ClockAligner clock;
  // Three pairs, perf's clock some 5 s on from strace's: offsets -4999990,
  // -4999992 and -4999997 µs.
  clock.push_strace_write(100, 10);
  clock.push_perf_write(100, 5'000'000'000);
  clock.push_strace_write(100, 20);
  clock.push_perf_write(100, 5'000'012'000);
  clock.push_strace_write(101, 30);
  clock.push_perf_write(101, 5'000'027'999);  // µs, cut: 5000027
  clock.push_perf_write(102, 1);              // a thread strace saw no write of
  const auto alignment = clock.align();
  EXPECT_EQ(alignment.pairs, 3U);
  EXPECT_EQ(alignment.offset, -4'999'992);
  EXPECT_EQ(alignment.spread, 5);
}

TEST(ClockAligner, WritesNotAsManyInBothAreNotOfOneRun) {
  ClockAligner clock;
  clock.push_strace_write(100, 10);
  clock.push_strace_write(100, 20);
  clock.push_perf_write(100, 5'000'000'000);
  EXPECT_THROW((void)clock.align(), std::runtime_error);
}

TEST(ClockAligner, NoPairToAlignOnIsRefused) {
  ClockAligner clock;
  clock.push_perf_write(100, 5'000'000'000);
  EXPECT_THROW((void)clock.align(), std::runtime_error);
}

}  // namespace
}  // namespace timeline
