// SPDX-License-Identifier: MIT
#include "model/processes.hpp"

#include <gtest/gtest.h>

namespace timeline {
namespace {

// Pushes short made-up traces to a tracker and checks the processes it gives back. The program is
// pid 100 throughout and is pushed first, so it is all[0]; a forked child is 200 and comes after
// it as all[1]. Each trace is closed at 90, later than any time pushed, so an end of 90 can only
// mean a process that was still running.
TEST(ProcessTracker, ForkedChildIsAProcessOfItsOwnThatEndsAlone) {
  ProcessTracker processes;
  processes.push_start(100, "prog");
  processes.push_thread(5, 100, 101);  // the program's worker
  processes.push_fork(10, 100, 200, "clone", {});
  processes.push_event(12, 200);
  processes.push_thread(13, 200, 201);  // the child's own thread
  processes.push_exit_group(20, 200, 3, {});
  processes.push_end(21, 200, "exited with 3");
  processes.push_exit(60, 101, 0);
  processes.push_exit_group(80, 100, 0, {});
  EXPECT_EQ(processes.process_of(101), 100);
  // 201 was made by 200, which owns itself, so it counts as the child's and not the program's.
  EXPECT_EQ(processes.process_of(201), 200);
  EXPECT_EQ(processes.process_of(999), 0);
  const auto all = processes.processes(90);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].end, 80);
  EXPECT_EQ(all[0].status, 0);
  EXPECT_EQ(all[0].threads.size(), 2U);
  EXPECT_EQ(all[0].threads[1].exited, 60);  // the child's exit_group did not end it
  const auto &child = all[1];
  EXPECT_EQ(child.parent, 100);
  EXPECT_EQ(child.forked_by, 100);
  EXPECT_EQ(child.forked, 10);
  EXPECT_EQ(child.started, 12);
  EXPECT_EQ(child.program, "prog");
  EXPECT_EQ(child.end, 20);  // its exit_group, not the tracer's line after it
  EXPECT_EQ(child.status, 3);
  // push_exit_group built this text from the code 3; push_end returned early, as ended_by was
  // already set.
  EXPECT_EQ(child.ended, "exited with 3");
  EXPECT_EQ(child.ended_by, 200);
  ASSERT_EQ(child.threads.size(), 2U);
  EXPECT_EQ(child.threads[1].tid, 201);
}

TEST(ProcessTracker, EachEndAsTheTracerSaysIt) {
  struct Case {
    const char *what;
    int status;
    const char *signal;
  };
  for (const auto &c :
       {Case{"exited with 3", 3, ""}, Case{"killed by SIGSEGV (core dumped)", 0, "SIGSEGV"},
        Case{"killed by SIGTERM", 0, "SIGTERM"}}) {
    ProcessTracker processes;
    processes.push_start(100, "prog");
    processes.push_fork(10, 100, 200, "fork", {});
    // With no exit_group before it, the tracer's line alone sets the end, and ended_by stays 0.
    processes.push_end(30, 200, c.what);
    const auto all = processes.processes(90);
    EXPECT_EQ(all[1].end, 30) << c.what;
    EXPECT_EQ(all[1].ended, c.what);
    EXPECT_EQ(all[1].status, c.status) << c.what;
    EXPECT_EQ(all[1].signal, c.signal) << c.what;
    EXPECT_EQ(all[1].ended_by, 0) << c.what;
  }
}

TEST(ProcessTracker, ChildStillRunningEndsWithTheTrace) {
  ProcessTracker processes;
  processes.push_start(100, "prog");
  processes.push_fork(10, 100, 200, "fork", {});
  // Nothing pushed says how the child ended, so its end is the 90 passed here.
  const auto all = processes.processes(90);
  EXPECT_EQ(all[1].end, 90);
  EXPECT_TRUE(all[1].ended.empty());
}

TEST(ProcessTracker, ExecEndsTheCallersOtherThreadsAndNamesTheNewProgram) {
  ProcessTracker processes;
  processes.push_start(100, "prog");
  processes.push_thread(5, 100, 101);
  processes.push_exec(30, 100, "/bin/echo", {});
  // The order matters: push_fork takes the parent's image() as it is at that moment, so a fork
  // pushed before the exec would give the child "prog".
  processes.push_fork(40, 100, 200, "fork", {});
  const auto all = processes.processes(90);
  ASSERT_EQ(all[0].execs.size(), 1U);
  EXPECT_EQ(all[0].execs[0].at, 30);
  EXPECT_EQ(all[0].execs[0].tid, 100);
  EXPECT_EQ(all[0].image(), "echo");
  EXPECT_EQ(all[0].threads[1].exited, 30);
  EXPECT_TRUE(all[0].threads[1].by_exec);
  EXPECT_FALSE(all[0].threads[0].exited);  // the caller goes on, as the new program
  EXPECT_EQ(all[1].program, "echo");       // forked after the exec
}

TEST(ProcessTracker, ExecByAThreadOtherThanTheFirstEndsItAndTheFirstGoesOn) {
  ProcessTracker processes;
  processes.push_start(100, "prog");
  processes.push_thread(5, 100, 101);
  processes.push_thread(6, 100, 102);
  processes.push_exec(30, 102, "/bin/echo", {});  // echo runs as 100 from here on
  const auto all = processes.processes(90);
  EXPECT_FALSE(all[0].threads[0].exited);
  // 101 only stood by and 102 made the call, yet both end at 30, because the caller lives on under
  // tid 100.
  EXPECT_EQ(all[0].threads[1].exited, 30);
  EXPECT_EQ(all[0].threads[2].exited, 30);
  EXPECT_TRUE(all[0].threads[2].by_exec);
  // The exec still names 102 as its caller, though that tid ended with it.
  EXPECT_EQ(all[0].execs[0].tid, 102);
}

}  // namespace
}  // namespace timeline
