// SPDX-License-Identifier: MIT
#include "model/wakings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace timeline {
namespace {

constexpr long main_tid = 100;
constexpr long sleeper = 101;
constexpr long other = 102;    // another thread that made a futex wake
constexpr long holder = 103;   // a thread whose exit the kernel wakes a sleeper at
constexpr long yielder = 104;  // a thread in a call that wakes no one
constexpr long tracer = 999;   // no task of the run: strace, a timer's interrupt on the CPU

WakingTracker::Call call(long tid, std::int64_t start, std::int64_t end, std::string syscall,
                         std::string op = "") {
  WakingTracker::Call c;
  c.tid = tid;
  c.start = start;
  c.end = end;
  c.returned = syscall != "exit";
  c.syscall = std::move(syscall);
  c.futex_op = std::move(op);
  return c;
}

// The run's calls that may wake: main's futex wake while the wait slept,
// the other thread's before, the holder's exit, and a yield that wakes no
// one.
std::vector<WakingTracker::Call> calls() {
  return {call(main_tid, 30, 31, "futex", "FUTEX_WAKE_PRIVATE"),
          call(other, 20, 21, "futex", "FUTEX_WAKE_PRIVATE"), call(holder, 40, 40, "exit"),
          call(yielder, 29, 32, "sched_yield")};
}

// One scheduler event: a switch off the CPU (in a state), onto one, or a
// waking.
struct Sched {
  std::int64_t at;
  long task;                    // the waker, or the task switched
  const char *state = nullptr;  // taken off its CPU in it; "on": given a CPU
};

struct Case {
  const char *what;
  Block::Ended ended;  // as the calls alone tell it
  long paired;         // the waker they paired it with; 0 for none
  std::vector<Sched> events;
  Block::Ended now;  // after the check
  long waker;        // 0: none
  Wake::Seen seen;
  long was_paired = 0;
};

TEST(WakingTracker, TheSchedulersWakerChecksTheCallsPairing) {
  const std::vector<Case> cases = {
      {"the same waker: confirmed",
       Block::Ended::woken,
       main_tid,
       {{11, sleeper, "S"}, {30, main_tid}},
       Block::Ended::woken,
       main_tid,
       Wake::Seen::confirmed},
      {"the tracer's resumes from the call's stops are none of the wait's",
       Block::Ended::woken,
       main_tid,
       {{9, sleeper, "t"},
        {10, tracer},
        {11, sleeper, "S"},
        {30, main_tid},
        {49, sleeper, "t"},
        {50, tracer}},
       Block::Ended::woken,
       main_tid,
       Wake::Seen::confirmed},
      // Woken as it went to sleep, before it left its CPU.
      {"the tracer's resumes not kept: the waking after the thread ran again is the wait's",
       Block::Ended::woken,
       main_tid,
       {{9, sleeper, "t"}, {10, sleeper, "on"}, {30, main_tid}},
       Block::Ended::woken,
       main_tid,
       Wake::Seen::confirmed},
      {"a stopped thread's wakings are resumes until it runs again",
       Block::Ended::no_waker,
       0,
       {{11, sleeper, "t"}, {20, tracer}, {30, main_tid}},
       Block::Ended::no_waker,
       0,
       Wake::Seen::unchecked},
      {"another waker than the futex calls paired: the scheduler's wins",
       Block::Ended::woken,
       other,
       {{11, sleeper, "S"}, {30, main_tid}},
       Block::Ended::woken,
       main_tid,
       Wake::Seen::corrected,
       other},
      {"no futex waker: the scheduler names the holder's exit",
       Block::Ended::no_waker,
       0,
       {{11, sleeper, "S"}, {41, holder}},
       Block::Ended::woken,
       holder,
       Wake::Seen::found},
      {"a waking just before the waker's call began, as the clocks' alignment may place it",
       Block::Ended::no_waker,
       0,
       {{11, sleeper, "S"}, {38, holder}},
       Block::Ended::woken,
       holder,
       Wake::Seen::found},
      {"a waking by a task outside the run leaves no waker seen",
       Block::Ended::no_waker,
       0,
       {{11, sleeper, "S"}, {30, tracer}},
       Block::Ended::no_waker,
       0,
       Wake::Seen::unchecked},
      {"a waking by a task outside the run leaves the pairing unchecked",
       Block::Ended::woken,
       main_tid,
       {{11, sleeper, "S"}, {30, tracer}},
       Block::Ended::woken,
       main_tid,
       Wake::Seen::unchecked},
      {"a thread of the run in no call that wakes: an interrupt on its CPU",
       Block::Ended::no_waker,
       0,
       {{11, sleeper, "S"}, {30, yielder}},
       Block::Ended::no_waker,
       0,
       Wake::Seen::unchecked},
      {"a timed-out wait stays timed out",
       Block::Ended::timed_out,
       0,
       {{11, sleeper, "S"}, {30, main_tid}},
       Block::Ended::timed_out,
       0,
       Wake::Seen::unchecked},
      {"a waking before the wait is none of its",
       Block::Ended::no_waker,
       0,
       {{2, main_tid}, {3, sleeper, "S"}},
       Block::Ended::no_waker,
       0,
       Wake::Seen::unchecked},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    WakingTracker t;
    auto pushed = calls();
    for (std::size_t k = 0; k < pushed.size(); ++k) {
      pushed[k].index = k;
      t.push_call(pushed[k]);
    }
    for (const auto &e : c.events) {
      if (e.state != nullptr && std::string(e.state) == "on") {
        t.push_switch_in(e.at, e.task);
      } else if (e.state != nullptr) {
        t.push_switch_out(e.at, e.task, e.state);
      } else {
        t.push_waking(e.at, e.task, sleeper);
      }
    }
    Block block;
    block.tid = sleeper;
    block.start = 10;
    block.end = 50;
    block.syscall = "futex";
    block.ended = c.ended;
    std::vector<Block> blocks = {block};
    std::vector<Wake> wakes;
    if (c.paired != 0) {
      Wake paired;
      paired.tid = c.paired;
      paired.call = "pthread_cond_signal";
      wakes.push_back(paired);
    }
    t.check(blocks, wakes, 2, [&pushed](std::size_t k) {
      Wake made;
      made.tid = pushed.at(k).tid;
      made.at = pushed.at(k).start;
      made.call = pushed.at(k).syscall;
      return made;
    });
    EXPECT_EQ(blocks[0].ended, c.now);
    if (c.waker == 0) {
      EXPECT_TRUE(wakes.empty());
      continue;
    }
    ASSERT_EQ(wakes.size(), 1U);
    EXPECT_EQ(wakes[0].tid, c.waker);
    EXPECT_EQ(wakes[0].block, 0U);
    EXPECT_EQ(wakes[0].scheduler, c.seen);
    EXPECT_EQ(wakes[0].paired, c.was_paired);
  }
}

// A wake the scheduler named takes the waker's call, as made from its
// index: its start, and the call it was (the holder's exit, main's futex
// wake), wherever the wait lies among the others.
TEST(WakingTracker, AWakeTheSchedulerNamesIsTheWakersCall) {
  WakingTracker t;
  auto pushed = calls();
  for (std::size_t k = 0; k < pushed.size(); ++k) {
    pushed[k].index = k;
    t.push_call(pushed[k]);
  }
  t.push_switch_out(1, 105, "S");
  t.push_switch_out(11, sleeper, "S");
  t.push_waking(41, holder, sleeper);
  Block before;
  before.tid = 105;
  before.start = 0;
  before.end = 5;
  before.syscall = "futex";
  before.ended = Block::Ended::woken;
  Block block = before;
  block.tid = sleeper;
  block.start = 10;
  block.end = 50;
  block.ended = Block::Ended::no_waker;
  std::vector<Block> blocks = {before, block};
  Wake first;
  first.tid = main_tid;
  first.block = 0;
  std::vector<Wake> wakes = {first};
  t.check(blocks, wakes, 0, [&pushed](std::size_t k) {
    Wake made;
    made.tid = pushed.at(k).tid;
    made.at = pushed.at(k).start;
    made.call = pushed.at(k).syscall;
    return made;
  });
  ASSERT_EQ(wakes.size(), 2U);
  EXPECT_EQ(wakes[0].scheduler, Wake::Seen::unchecked);  // no waking of its own was recorded
  EXPECT_EQ(wakes[1].block, 1U);
  EXPECT_EQ(wakes[1].call, "exit");
  EXPECT_EQ(wakes[1].at, 40);
  EXPECT_EQ(blocks[1].ended, Block::Ended::woken);
}

}  // namespace
}  // namespace timeline
