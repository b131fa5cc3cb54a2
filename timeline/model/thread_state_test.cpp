// SPDX-License-Identifier: MIT
#include "model/thread_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace timeline {

// How GoogleTest shows a slice that differs.
void PrintTo(const Slice &s, std::ostream *out) {
  *out << "[" << s.start << ", " << s.end << ") state " << static_cast<int>(s.state) << " cpu "
       << s.cpu;
}

namespace {

// Tid 0 in the switches below is the idle task, so a switch from or to 0 means the CPU was
// otherwise free.
constexpr long main_tid = 100;
constexpr long worker_tid = 101;

TEST(ThreadStateTracker, PrevStateSaysWhatTheThreadLeftTheCpuFor) {
  struct Case {
    std::string prev_state;
    State after;
  };
  const std::vector<Case> cases = {
      {"R", State::runnable}, {"R+", State::runnable}, {"", State::runnable},
      {"S", State::sleeping}, {"D", State::sleeping},  {"I", State::sleeping},
      {"t", State::stopped},  // held by the tracer at a system call
      {"T", State::stopped},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("prev_state \"" + c.prev_state + "\"");
    ThreadStateTracker states;
    // The second argument is where the thread's time ends: the last slice, still open after the
    // switch in at 20, is closed at 30.
    states.follow(main_tid, 30);
    states.push_begin(0, main_tid, 2);
    states.push_switch(10, 2, main_tid, c.prev_state, 0);
    states.push_switch(20, 2, 0, "R", main_tid);
    // The result is kept in a local because thread below is a reference into it.
    const auto threads = states.finish();
    const auto &thread = threads.at(main_tid);
    // A slice off the CPU carries cpu -1, whatever CPU the thread left.
    EXPECT_EQ(thread.slices,
              (std::vector<Slice>{
                  {0, 10, State::running, 2}, {10, 20, c.after, -1}, {20, 30, State::running, 2}}));
    EXPECT_EQ(thread.state_at(15), c.after);
    // Only leaving the CPU counts as a switch: out at 10 is one, back in at 20 adds none.
    EXPECT_EQ(thread.switches, 1);
  }
}

TEST(ThreadStateTracker, WakeAcrossCpusRunsOnTheOtherAndCountsTheMigration) {
  ThreadStateTracker states;
  states.follow(worker_tid, 50);
  // With no push_begin, this waking opens the first slice, runnable from 5.
  states.push_waking(5, worker_tid);  // just created
  states.push_switch(10, 1, 0, "R", worker_tid);
  states.push_switch(20, 1, worker_tid, "S", 0);
  states.push_waking(30, worker_tid);
  // Moving a thread that is waiting to run does not split its slice: 30 to 35 stays one runnable
  // slice, and CPU 3 shows only once it is switched in.
  states.push_migrate(30, worker_tid, 1, 3);
  states.push_switch(35, 3, 0, "R", worker_tid);
  const auto threads = states.finish();
  const auto &thread = threads.at(worker_tid);
  EXPECT_EQ(thread.slices, (std::vector<Slice>{{5, 10, State::runnable, -1},
                                               {10, 20, State::running, 1},
                                               {20, 30, State::sleeping, -1},
                                               {30, 35, State::runnable, -1},
                                               {35, 50, State::running, 3}}));
  ASSERT_EQ(thread.migrations.size(), 1U);
  EXPECT_EQ(thread.migrations[0].at, 30);
  EXPECT_EQ(thread.migrations[0].from, 1);
  EXPECT_EQ(thread.migrations[0].to, 3);
  EXPECT_EQ(thread.switches, 1);
  // The two running slices, 10 to 20 on CPU 1 and 35 to 50 on CPU 3, give 10 + 15.
  EXPECT_EQ(thread.on_cpu, 25);
  EXPECT_EQ(thread.cpus, (std::vector<int>{1, 3}));
}

TEST(ThreadStateTracker, WakingARunningThreadChangesNothing) {
  ThreadStateTracker states;
  states.follow(main_tid, 20);
  states.push_begin(0, main_tid, 0);
  // The slice must neither turn runnable nor be split in two at 10.
  states.push_waking(10, main_tid);
  const auto threads = states.finish();
  EXPECT_EQ(threads.at(main_tid).slices, (std::vector<Slice>{{0, 20, State::running, 0}}));
}

TEST(ThreadStateTracker, NothingLastsPastTheThreadsEnd) {
  ThreadStateTracker states;
  states.follow(main_tid, 40);  // the run cut short at 40, the thread asleep
  states.push_begin(0, main_tid, 0);
  states.push_switch(30, 0, main_tid, "S", 0);
  // These three events fall after 40, so none may add a slice, a migration or a switch.
  states.push_waking(45, main_tid);
  states.push_migrate(46, main_tid, 0, 1);
  states.push_switch(47, 1, main_tid, "R", 0);
  const auto threads = states.finish();
  const auto &thread = threads.at(main_tid);
  EXPECT_EQ(thread.slices,
            (std::vector<Slice>{{0, 30, State::running, 0}, {30, 40, State::sleeping, -1}}));
  // Slices are half-open, yet the end itself still answers with the last slice's state; one past
  // it has none.
  EXPECT_EQ(thread.state_at(40), State::sleeping);  // as it stood at the end
  EXPECT_EQ(thread.state_at(41), std::nullopt);
  EXPECT_TRUE(thread.migrations.empty());
  EXPECT_EQ(thread.switches, 1);
}

TEST(ThreadStateTracker, AccountsOnlyTheRunsTimeOfItsOwnThreads) {
  ThreadStateTracker states;
  states.follow(main_tid, 100);
  states.push_runtime(5, 999, 7000);  // another task's
  // Runtime of a thread that is not followed must not turn accounting on.
  EXPECT_FALSE(states.accounting());
  states.push_runtime(-3, main_tid, 4000);  // the launcher's, before the exec
  states.push_runtime(10, main_tid, 2500);
  states.push_runtime(20, main_tid, 1500);
  EXPECT_TRUE(states.accounting());
  const auto threads = states.finish();
  EXPECT_EQ(threads.at(main_tid).accounted, 3);
  // Only a followed thread gets an entry, even if events named another.
  EXPECT_FALSE(threads.contains(999));
}

TEST(ThreadStateTracker, StateAtIsUnknownBeforeTheFirstEvent) {
  ThreadStateTracker states;
  states.follow(worker_tid, 50);
  states.push_switch(10, 0, 0, "R", worker_tid);
  const auto threads = states.finish();
  // The time from 0 to the first event is left unknown rather than guessed from it; a slice's
  // start, 10, belongs to the slice.
  EXPECT_EQ(threads.at(worker_tid).state_at(9), std::nullopt);
  EXPECT_EQ(threads.at(worker_tid).state_at(10), State::running);
}

}  // namespace
}  // namespace timeline
