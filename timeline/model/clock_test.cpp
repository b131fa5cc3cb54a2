// SPDX-License-Identifier: MIT
#include "model/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

// Where no thread wrote, each thread's exit that both traces saw is a
// pair; where any wrote, the writes alone are.
TEST(ClockAligner, ExitsArePairsOnlyWhereNoThreadWrote) {
  ClockAligner quiet;
  quiet.push_strace_exit(100, 40);
  quiet.push_perf_exit(100, 5'000'030'000);
  quiet.push_strace_exit(101, 20);
  quiet.push_perf_exit(101, 5'000'010'000);
  quiet.push_strace_exit(102, 50);  // killed before the tracepoint: no pair
  const auto alignment = quiet.align();
  EXPECT_TRUE(alignment.on_exits);
  EXPECT_EQ(alignment.pairs, 2U);
  EXPECT_EQ(alignment.offset, -4'999'990);

  ClockAligner writing = quiet;
  writing.push_strace_write(100, 10);
  writing.push_perf_write(100, 5'000'000'003);
  const auto by_writes = writing.align();
  EXPECT_FALSE(by_writes.on_exits);
  EXPECT_EQ(by_writes.pairs, 1U);
  EXPECT_EQ(by_writes.offset, -4'999'990);

  ClockAligner none;
  none.push_strace_exit(100, 40);
  EXPECT_THROW((void)none.align(), std::runtime_error);
}

// Two traces on one clock already are aligned on it where they share no
// write or exit, said so; any pair they share still aligns them.
TEST(ClockAligner, OneClockAlignsOnlyWhereThereIsNoPair) {
  ClockAligner silent;
  silent.push_strace_exit(100, 40);  // killed before the tracepoint
  silent.push_same_clock(-1'798'000'000'000'000);
  const auto alignment = silent.align();
  EXPECT_TRUE(alignment.on_clock);
  EXPECT_EQ(alignment.pairs, 0U);
  EXPECT_EQ(alignment.offset, -1'798'000'000'000'000);
  EXPECT_EQ(alignment.spread, 0);

  ClockAligner writing = silent;
  writing.push_strace_write(100, 10);
  writing.push_perf_write(100, 1'798'000'000'000'065'000);
  const auto by_writes = writing.align();
  EXPECT_FALSE(by_writes.on_clock);
  EXPECT_EQ(by_writes.pairs, 1U);
  EXPECT_EQ(by_writes.offset, -1'798'000'000'000'055);
}

TEST(ClockAligner, WritesNotAsManyInBothAreNotOfOneRun) {
  ClockAligner clock;
  clock.push_strace_write(100, 10);
  clock.push_strace_write(100, 20);
  clock.push_perf_write(100, 5'000'000'000);
  EXPECT_THROW((void)clock.align(), std::runtime_error);
}

// A thread killed while strace held it at a write's entry: strace wrote
// the entry, the scheduler's tracepoint never fired. Only such a write, at
// the thread's end, may be missing from the scheduler's side.
TEST(ClockAligner, AWriteThatNeverReturnedMayBeMissingFromTheScheduler) {
  struct Case {
    const char *what;
    bool last_returned;
    int perf_writes;
    std::size_t pairs;  // 0: refused
  };
  for (const auto &c :
       {Case{"killed at its entry", false, 1, 1U}, Case{"killed inside the call", false, 2, 2U},
        Case{"a returned write missing", true, 1, 0U},
        Case{"one more than strace saw", false, 3, 0U}}) {
    SCOPED_TRACE(c.what);
    ClockAligner clock;
    clock.push_strace_write(100, 10);
    clock.push_strace_write(100, 20, c.last_returned);
    for (int k = 0; k < c.perf_writes; ++k)
      clock.push_perf_write(100, 5'000'000'000 + std::int64_t{k} * 10'000);
    if (c.pairs == 0) {
      EXPECT_THROW((void)clock.align(), std::runtime_error);
    } else {
      EXPECT_EQ(clock.align().pairs, c.pairs);
    }
  }
}

TEST(ClockAligner, NoPairToAlignOnIsRefused) {
  ClockAligner clock;
  clock.push_perf_write(100, 5'000'000'000);
  EXPECT_THROW((void)clock.align(), std::runtime_error);
}

}  // namespace
}  // namespace timeline
