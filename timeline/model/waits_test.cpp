// SPDX-License-Identifier: MIT
#include "model/waits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace timeline {
namespace {

constexpr std::uint64_t word0 = 0x7f0000000990;
constexpr std::uint64_t word1 = 0x7f0000001990;

Wait wait_on(std::uint64_t address, std::int64_t start, std::int64_t end, long long value,
             bool returned = true) {
  return {start, end, address, value, returned ? "0" : "?", returned, {}};
}

TEST(WaitTracker, JoinThatFindsItsWorkerEndedMakesNoWait) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 30);  // ended before the main thread joined it
  waits.push_worker(1, word1, 20, 60);
  waits.push_wait(wait_on(word1, 40, 65, 102));
  const auto joins = waits.joins(80, false);
  ASSERT_EQ(joins.size(), 2U);
  EXPECT_FALSE(joins[0].waited);
  // Placed where the main thread moved on to it: after its last creation.
  EXPECT_EQ(joins[0].start, 20);
  EXPECT_EQ(joins[0].end, 20);
  EXPECT_EQ(joins[0].index, 0);
  EXPECT_TRUE(joins[1].waited);
  EXPECT_EQ(joins[1].start, 40);
  EXPECT_EQ(joins[1].end, 65);
}

// A worker made once the first was joined has its stack, and its tid
// word: each wait on the word is the join of the latest worker made
// before it.
TEST(WaitTracker, AWordAWorkerTookOverIsTheJoinOfTheWorkerMadeLatest) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 40);
  waits.push_worker(1, word0, 50, 80);
  waits.push_wait(wait_on(word0, 20, 42, 101));
  waits.push_wait(wait_on(word0, 60, 82, 102));
  const auto joins = waits.joins(90, false);
  ASSERT_EQ(joins.size(), 2U);
  EXPECT_EQ(joins[0].index, 0);
  EXPECT_EQ(joins[0].start, 20);
  EXPECT_EQ(joins[0].end, 42);
  EXPECT_EQ(joins[0].value, 101);
  EXPECT_EQ(joins[1].index, 1);
  EXPECT_EQ(joins[1].start, 60);
  EXPECT_EQ(joins[1].end, 82);
  EXPECT_EQ(joins[1].value, 102);
}

TEST(WaitTracker, JoinAfterAWaitThatFindsItsWorkerEndedIsPlacedAtThatWaitsEnd) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 50);
  waits.push_worker(1, word1, 20, 30);
  waits.push_wait(wait_on(word0, 40, 55, 101));
  const auto joins = waits.joins(80, false);
  ASSERT_EQ(joins.size(), 2U);
  EXPECT_FALSE(joins[1].waited);
  EXPECT_EQ(joins[1].start, 55);
  EXPECT_EQ(joins[1].end, 55);
}

TEST(WaitTracker, WaitIsWokenByItsWorkersExit) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 50);
  waits.push_worker(1, word1, 20, std::nullopt);  // still running when the wait came back
  // A first wait woken early, and the one the exit ended: the join spans both.
  waits.push_wait(wait_on(word0, 30, 35, 101));
  waits.push_wait(wait_on(word0, 36, 52, 101));
  waits.push_wait(wait_on(word1, 53, 54, 102));
  const auto joins = waits.joins(80, false);
  ASSERT_EQ(joins.size(), 2U);
  EXPECT_EQ(joins[0].start, 30);
  EXPECT_EQ(joins[0].end, 52);
  EXPECT_EQ(waits.woken_by(joins[0]), 0);
  EXPECT_EQ(waits.woken_by(joins[1]), std::nullopt);
}

TEST(WaitTracker, JoinStillAsleepWhenInterruptedEndsWithTheRun) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 15);
  waits.push_worker(1, word1, 20, 85);  // its exit came, but the wait had not returned
  waits.push_worker(2, 0x7f0000002990, 22, 25);
  waits.push_wait(wait_on(word1, 30, -1, 102, false));
  const auto joins = waits.joins(90, true);
  ASSERT_EQ(joins.size(), 2U);  // none begun after it
  EXPECT_FALSE(joins[0].waited);
  EXPECT_EQ(joins[1].index, 1);
  EXPECT_TRUE(joins[1].waited);
  EXPECT_FALSE(joins[1].returned);
  EXPECT_EQ(joins[1].start, 30);
  EXPECT_EQ(joins[1].end, 90);
  EXPECT_EQ(waits.woken_by(joins[1]), std::nullopt);
}

TEST(WaitTracker, WaitAsleepOffTheWordsWhenInterruptedIsTheNextJoin) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 40);
  waits.push_worker(1, word1, 20, 45);
  // A C library that waits on a flag of its own, not on the tid word.
  waits.push_wait(wait_on(0x5000, 50, -1, 1, false));
  const auto joins = waits.joins(90, true);
  ASSERT_EQ(joins.size(), 1U);
  EXPECT_EQ(joins[0].index, 0);
  EXPECT_EQ(joins[0].address, 0x5000U);
  EXPECT_EQ(joins[0].start, 50);
  EXPECT_EQ(joins[0].end, 90);
  EXPECT_EQ(joins[0].result, "?");
  EXPECT_FALSE(joins[0].returned);
  // Not interrupted, the same wait is no join: the workers had ended.
  const auto ended = waits.joins(90, false);
  ASSERT_EQ(ended.size(), 2U);
  EXPECT_FALSE(ended[0].waited);
}

TEST(WaitTracker, JoinOfAWorkerStillRunningThatNeverWaitedWasNeverBegun) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 30);
  waits.push_worker(1, word1, 20, std::nullopt);
  const auto joins = waits.joins(40, false);
  ASSERT_EQ(joins.size(), 1U);
  EXPECT_EQ(joins[0].index, 0);
}

TEST(WaitTracker, JoinThatFindsItsWorkerEndedIsPlacedAfterTheMainThreadsCallsSinceTheExit) {
  struct Case {
    const char *what;
    std::int64_t exited;  // worker 0's exit
    bool later_wait;      // join 1 waits, after join 0 found its worker ended
    std::int64_t placed;  // where join 0 is placed
  };
  for (const auto &c : {Case{"a sleep after the exit, then a write", 30, false, 250},
                        Case{"a sleep before the next join's wait", 30, true, 250},
                        Case{"an exit during the write after the sleep", 260, false, 270},
                        Case{"no call returned after the exit", 390, false, 270}}) {
    WaitTracker waits;
    waits.push_worker(0, word0, 10, c.exited);
    waits.push_worker(1, word1, 20, c.later_wait ? std::optional<std::int64_t>(300) : 25);
    waits.push_main_call(10, 12);  // the creations
    waits.push_main_call(20, 22);
    waits.push_main_call(50, 250);  // a sleep
    if (c.later_wait) {
      waits.push_wait(wait_on(word1, 255, 305, 102));
      waits.push_main_call(255, 305);
    } else {
      waits.push_main_call(255, 270);  // a write, after the join
    }
    waits.push_main_call(400, 400);  // exit_group
    const auto joins = waits.joins(400, false);
    ASSERT_EQ(joins.size(), 2U) << c.what;
    EXPECT_FALSE(joins[0].waited) << c.what;
    EXPECT_EQ(joins[0].start, c.placed) << c.what;
    EXPECT_EQ(joins[0].end, c.placed) << c.what;
  }
}

TEST(WaitTracker, CallWhoseReturnStraceDidNotSayEndsByTheNextCall) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 30);
  waits.push_main_call(10, 12);
  waits.push_main_call(25, std::nullopt);   // begun before the exit: not what it waited in
  waits.push_main_call(50, std::nullopt);   // a sleep strace printed on one line
  waits.push_main_call(250, std::nullopt);  // the write after the join
  waits.push_main_call(400, std::nullopt);  // exit_group
  const auto joins = waits.joins(400, false);
  ASSERT_EQ(joins.size(), 1U);
  EXPECT_EQ(joins[0].start, 250);
}

TEST(WaitTracker, JoinCallSeenByAProbeIsWhereTheJoinIs) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 30);
  waits.push_main_call(50, 250);
  waits.push_join_call(0, 120, Origin{});
  const auto joins = waits.joins(400, false);
  ASSERT_EQ(joins.size(), 1U);
  EXPECT_EQ(joins[0].start, 120);
}

// Another program's joins are its waits alone, in the order it made them:
// here it joins its second thread first, and the first one, already ended,
// without a call.
TEST(WaitTracker, WaitedJoinsAreTheWaitsOnTheWordsInTheOrderBegun) {
  WaitTracker waits;
  waits.push_worker(0, word0, 10, 30);
  waits.push_worker(1, word1, 20, 60);
  waits.push_worker(2, 0x7f0000002990, 22, std::nullopt);
  waits.push_wait(wait_on(0x5000, 35, 36, 1));  // on no thread's word
  waits.push_wait(wait_on(word1, 40, 65, 102));
  const auto joins = waits.waited(80);
  ASSERT_EQ(joins.size(), 1U);
  EXPECT_EQ(joins[0].index, 1);
  EXPECT_EQ(joins[0].start, 40);
  EXPECT_EQ(joins[0].end, 65);
  EXPECT_EQ(waits.woken_by(joins[0]), 1);
  waits.push_wait(wait_on(word0, 70, 71, 101));
  const auto both = waits.waited(80);
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].index, 1);
  EXPECT_EQ(both[1].index, 0);
}

}  // namespace
}  // namespace timeline
