// SPDX-License-Identifier: MIT
// The whole walk, on small traces written here as strace writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.hpp"
#include "model/run.hpp"

namespace timeline {
namespace {

const std::string execve =
    R"(100 1000.000000 execve("./multiexample", ["./multiexample"], 0x7ffc /* 1 var */) = 0)";

// The main thread's clone3 (or thread `by`'s) of a thread whose tid word
// is at `word`.
std::string clone3(const std::string &time, const std::string &word, const std::string &result,
                   const std::string &by = "100") {
  return by + " " + time +
         " clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM|"
         "CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, child_tid=" +
         word + ", parent_tid=" + word +
         ", exit_signal=0, stack=0x7f0000000000, stack_size=0x7fff80, tls=0x7f00000006c0}, 88) "
         "= " +
         result;
}

std::string wait_on(const std::string &time, const std::string &word, const std::string &tid,
                    const std::string &by = "100") {
  return by + " " + time + " futex(" + word + ", FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME, " + tid +
         ", NULL, FUTEX_BITSET_MATCH_ANY <unfinished ...>";
}

TEST(Build, JoinThatFindsItsWorkerEndedMakesNoWaitAndTheNextIsWokenByItsExit) {
  const auto trace = strace::parse({
      execve,
      clone3("1000.000010", "0x7f0000000990", "101"),
      clone3("1000.000020", "0x7f0000001990", "102"),
      R"(101 1000.000030 write(1, "Hello\n", 6) = 6)",
      " > /usr/lib/libc.so.6(__write+0x10) [0xf8350]",
      " > ./multiexample(main+0x45) [0x10f5] exit-demo/pthread/multiexample.cpp:40",
      "101 1000.000040 exit(0) = ?",
      "101 1000.000041 +++ exited with 0 +++",
      wait_on("1000.000050", "0x7f0000001990", "102"),
      "102 1000.000060 exit(0) = ?",
      "102 1000.000061 +++ exited with 0 +++",
      "100 1000.000070 <... futex resumed>) = 0",
      "100 1000.000080 exit_group(0) = ?",
      "100 1000.000090 +++ exited with 0 +++",
  });
  const auto run = build(trace);
  ASSERT_EQ(run.workers.size(), 2U);
  ASSERT_EQ(run.joins.size(), 2U);
  EXPECT_FALSE(run.joins[0].waited);
  // Where the main thread moved on: after the worker's exit, by the end of
  // its clone3, which returned before the next join's wait.
  EXPECT_EQ(run.joins[0].start, 50);
  EXPECT_EQ(run.woken_by(run.joins[0]), nullptr);
  EXPECT_TRUE(run.joins[1].waited);
  EXPECT_EQ(run.joins[1].start, 50);
  EXPECT_EQ(run.joins[1].end, 70);
  ASSERT_NE(run.woken_by(run.joins[1]), nullptr);
  EXPECT_EQ(run.woken_by(run.joins[1])->tid, 102);
  EXPECT_EQ(run.ending(101).how, Ending::How::exit);
  EXPECT_EQ(run.ending(101).at, 40);
  EXPECT_EQ(run.ending(100).how, Ending::How::exit_group);
  // The worker's line between its write and its exit is the write's.
  const auto *line = run.line_at(101, 35);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->line, 40);
  EXPECT_EQ(run.line_at(101, 29), nullptr);
}

// A thread made by a worker is a thread of the run, numbered in the order
// made, with its creator; the worker's join of it is the worker's. A
// thread that a forked child makes stays the child's.
TEST(Build, ThreadMadeByAWorkerIsTheRunsWithItsCreatorAndItsJoin) {
  const std::string fork_call =
      "100 1000.000015 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|"
      "SIGCHLD, child_tidptr=0x7f0000000a10) = 200";
  const auto trace = strace::parse({
      R"(100 1000.000000 execve("./nested", ["./nested"], 0x7ffc /* 1 var */) = 0)",
      clone3("1000.000010", "0x7f0000000990", "101"),
      fork_call,
      clone3("1000.000016", "0x7f0000005990", "201", "200"),
      "201 1000.000017 exit(0) = ?",
      "201 1000.000018 +++ exited with 0 +++",
      "200 1000.000019 exit_group(0) = ?",
      "200 1000.000020 +++ exited with 0 +++",
      wait_on("1000.000025", "0x7f0000000990", "101"),
      clone3("1000.000030", "0x7f0000001990", "102", "101"),
      R"(102 1000.000040 write(1, "helper\n", 7) = 7)",
      wait_on("1000.000050", "0x7f0000001990", "102", "101"),
      "102 1000.000060 exit(0) = ?",
      "102 1000.000061 +++ exited with 0 +++",
      "101 1000.000070 <... futex resumed>) = 0",
      "101 1000.000080 exit(0) = ?",
      "101 1000.000081 +++ exited with 0 +++",
      "100 1000.000090 <... futex resumed>) = 0",
      "100 1000.000100 exit_group(0) = ?",
      "100 1000.000110 +++ exited with 0 +++",
  });
  const auto run = build(trace);
  ASSERT_FALSE(run.demonstration());
  ASSERT_EQ(run.workers.size(), 2U);
  EXPECT_EQ(run.workers[0].tid, 101);
  EXPECT_EQ(run.creator(run.workers[0]), 100);
  EXPECT_EQ(run.workers[1].tid, 102);
  EXPECT_EQ(run.creator(run.workers[1]), 101);
  EXPECT_EQ(run.workers[1].created, 30);
  EXPECT_EQ(run.workers[1].exited, 60);
  EXPECT_EQ(run.thread_name(102), "thread 3");
  ASSERT_EQ(run.lines.size(), 1U);
  EXPECT_EQ(run.thread_name(run.lines[0].tid), "thread 3");
  EXPECT_EQ(run.ending(102).how, Ending::How::exit);
  // The child's thread is no thread of the run's own.
  EXPECT_TRUE(run.in_child(201));
  EXPECT_EQ(run.worker(201), nullptr);
  EXPECT_EQ(run.thread_name(201), "child 200 thread 2");
  // Each join by its joiner, in the order begun, woken by the exit of the
  // thread it joined.
  ASSERT_EQ(run.joins.size(), 2U);
  EXPECT_EQ(run.joiner(run.joins[0]), 100);
  EXPECT_EQ(run.joins[0].start, 25);
  EXPECT_EQ(run.joiner(run.joins[1]), 101);
  EXPECT_EQ(run.joins[1].start, 50);
  EXPECT_EQ(run.joins[1].end, 70);
  ASSERT_NE(run.woken_by(run.joins[1]), nullptr);
  EXPECT_EQ(run.woken_by(run.joins[1])->tid, 102);
  ASSERT_NE(run.woken_by(run.joins[0]), nullptr);
  EXPECT_EQ(run.woken_by(run.joins[0])->tid, 101);
}

TEST(Build, RunCutShortLeavesTheJoinAsleepAndEachThreadAsItStood) {
  const auto trace = strace::parse({
      execve,
      clone3("1000.000010", "0x7f0000000990", "101"),
      R"(100 1000.000020 write(1, "Main here\n", 10) = 10)",
      wait_on("1000.000030", "0x7f0000000990", "101"),
      "100 1000.000100 <... futex resumed>) = ?",
      "100 1000.000110 +++ killed by SIGINT +++",
  });
  // perf's clock 5 s on from the run's: the write, at 20 µs in both.
  auto event = [](perf::Kind kind, std::int64_t us, int cpu, long pid) {
    perf::Event e;
    e.kind = kind;
    e.ns = 5'000'000'000 + us * 1000;
    e.cpu = cpu;
    e.pid = pid;
    e.tid = pid;
    return e;
  };
  auto sched_switch = [&](std::int64_t us, int cpu, long prev, const std::string &state,
                          long next) {
    auto e = event(perf::Kind::sched_switch, us, cpu, next);
    e.prev_pid = prev;
    e.prev_state = state;
    return e;
  };
  auto write = event(perf::Kind::write, 20, 0, 100);
  write.fd = 1;
  const std::vector<perf::Event> events = {
      event(perf::Kind::exec, 0, 0, 100), event(perf::Kind::wakeup_new, 12, 1, 101),
      sched_switch(15, 1, 0, "R", 101),   write,
      sched_switch(31, 0, 100, "S", 0),
  };
  const auto run = build(trace, &events);
  EXPECT_TRUE(run.interrupted);
  EXPECT_EQ(run.end, 110);
  ASSERT_EQ(run.joins.size(), 1U);
  EXPECT_FALSE(run.joins[0].returned);
  EXPECT_EQ(run.joins[0].end, 110);
  EXPECT_EQ(run.ending(101).how, Ending::How::interrupted);
  EXPECT_EQ(run.state_at(100, run.end), State::sleeping);
  EXPECT_EQ(run.state_at(101, run.end), State::running);
  EXPECT_EQ(run.state_at(101, 13), State::runnable);
}

// Stopped by the tool, which kills the program's processes, a run whose
// trace strace gave up before ending (its unwinder, on a thread being
// killed) ended so after the last thing strace saw; a saved trace cut off
// so is no whole run.
TEST(Build, RunTheToolStoppedWhoseTraceStraceNeverEndedEndsKilledAfterItsLastCall) {
  for (const bool recorded_now : {true, false}) {
    SCOPED_TRACE(recorded_now ? "recorded now" : "saved");
    reading::Traces traces;
    traces.trace_name = "strace's trace";
    traces.trace = strace::parse({
        execve,
        clone3("1000.000010", "0x7f0000000990", "101"),
        R"(100 1000.000020 write(1, "Main here\n", 10) = 10)",
        wait_on("1000.000030", "0x7f0000000990", "101"),
        R"(101 1000.000090 write(1, "Hello\n", 6 <unfinished ...>)",
    });
    traces.interrupted_by = 2;
    traces.recorded_now = recorded_now;
    if (!recorded_now) {
      EXPECT_THROW((void)build_run(traces), Failure);
      continue;
    }
    const auto run = build_run(traces);
    EXPECT_TRUE(run.interrupted);
    EXPECT_EQ(run.end, 90);
    EXPECT_EQ(run.stopped_by, 2);
    ASSERT_EQ(run.joins.size(), 1U);
    EXPECT_FALSE(run.joins[0].returned);
    EXPECT_EQ(run.ending(101).how, Ending::How::interrupted);
  }
}

TEST(Build, RefusedCreationEndsTheRunWithoutJoins) {
  const auto trace = strace::parse({
      execve,
      clone3("1000.000010", "0x7f0000000990", "101"),
      clone3("1000.000020", "0x7f0000001990", "-1 EAGAIN (Resource temporarily unavailable)"),
      "101 1000.000025 exit(0) = ?",  // worker 0 ended: its join would find it so
      "101 1000.000026 +++ exited with 0 +++",
      "100 1000.000030 exit_group(-1) = ?",
      "100 1000.000040 +++ exited with 255 +++",
  });
  const auto run = build(trace);
  ASSERT_TRUE(run.refused);
  EXPECT_EQ(run.refused->index, 1);
  EXPECT_EQ(run.refused->at, 20);
  EXPECT_EQ(run.refused->error, "EAGAIN");
  EXPECT_EQ(run.status, 255);
  EXPECT_TRUE(run.joins.empty());
  EXPECT_EQ(run.ending(run.pid).how, Ending::How::exit_group);
}

// A fork's child with its own thread and end, and an exec in the parent
// after it: the child's exit_group ends the child alone, the exec ends
// the parent's worker, and perf's side, which keeps the program's name,
// lacks the write made after the exec.
TEST(Build, ForkedChildEndsAloneAndAnExecChangesTheProgram) {
  const std::string fork_call =
      "100 1000.000030 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|"
      "SIGCHLD, child_tidptr=0x7f0000000a10) = 200";
  const auto trace = strace::parse({
      execve,
      clone3("1000.000010", "0x7f0000000990", "101"),
      R"(100 1000.000020 write(1, "Main here\n", 10) = 10)",
      fork_call,
      R"(200 1000.000035 write(1, "Child\n", 6) = 6)",
      "200 1000.000040 exit_group(3) = ?",
      "200 1000.000041 +++ exited with 3 +++",
      R"(100 1000.000050 execve("/bin/echo", ["echo", "hi"], 0x7ffc /* 1 var */) = 0)",
      R"(100 1000.000060 write(1, "hi\n", 3) = 3)",
      "100 1000.000070 exit_group(0) = ?",
      "100 1000.000080 +++ exited with 0 +++",
  });
  auto event = [](perf::Kind kind, std::int64_t us, long pid) {
    perf::Event e;
    e.kind = kind;
    e.ns = 5'000'000'000 + us * 1000;
    e.pid = pid;
    e.tid = pid;
    e.fd = 1;
    return e;
  };
  const std::vector<perf::Event> events = {
      event(perf::Kind::exec, 0, 100), event(perf::Kind::write, 20, 100),
      event(perf::Kind::write, 35, 200), event(perf::Kind::exec, 50, 100)};
  const auto run = build(trace, &events);
  EXPECT_EQ(run.end, 70);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.ended_by, 100);
  ASSERT_EQ(run.processes.size(), 2U);
  const auto &child = run.processes[1];
  EXPECT_EQ(child.pid, 200);
  EXPECT_EQ(child.parent, 100);
  EXPECT_EQ(child.forked, 30);
  EXPECT_EQ(child.end, 40);
  EXPECT_EQ(child.status, 3);
  EXPECT_EQ(run.thread_name(200), "child 200");
  EXPECT_EQ(run.ending(200).how, Ending::How::exit_group);
  EXPECT_EQ(run.ending(200).at, 40);
  EXPECT_TRUE(run.workers.size() == 1 && !run.workers[0].exited);
  // The exec ended the worker; the child's exit did not.
  EXPECT_EQ(run.ending(101).at, 50);
  ASSERT_EQ(run.processes[0].execs.size(), 1U);
  EXPECT_EQ(run.processes[0].execs[0].path, "/bin/echo");
  EXPECT_EQ(run.images(), "multiexample, then echo");
  ASSERT_TRUE(run.sched);
  EXPECT_EQ(run.sched->pairs, 2U);           // the writes before the exec
  EXPECT_EQ(run.sched->offset, -5'000'000);  // perf's clock 5 s on
}

// The demonstration by its name and, where the stacks give lines, by its
// source; its threads are workers, another program's numbered as a
// debugger numbers them.
TEST(Build, TheDemonstrationIsKnownByItsNameAndItsSource) {
  const struct {
    const char *program;
    const char *source;  // of the first creation; "" where the trace has no stacks
    bool demonstration;
  } cases[] = {
      {"multiexample", "", true},
      {"multiexample-exit", "", true},
      {"multiexample", "exit-demo/pthread/multiexample.cpp", true},
      {"multiexample-exit", "build/release/variants/multiexample-exit.cpp", true},
      {"multiexample-", "", false},
      {"multiexample_copy", "", false},
      {"h5_plain", "", false},
      {"multiexample", "tests/learners/h5_plain.c", false},
      {"multiexample-copy", "copy.cpp", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.source);
    timeline::Run run;
    run.program = c.program;
    run.pid = 100;
    Worker w;
    w.index = 1;
    w.tid = 102;
    w.created_from.file = c.source;
    w.created_from.line = *c.source != 0 ? 69 : 0;
    run.workers.push_back(w);
    EXPECT_EQ(run.demonstration(), c.demonstration);
    EXPECT_EQ(run.thread_name(100), "main");
    EXPECT_EQ(run.thread_name(102), c.demonstration ? "worker 1" : "thread 3");
  }
}

// A sleep strace wrote on one line has no time for its end: it slept the
// time it asked for where it returned 0, no later than the next call, and
// to the next call where it asked for a time that is no interval.
TEST(Build, ASleepWrittenOnOneLineLastsTheTimeItAskedFor) {
  const struct {
    const char *sleep;
    std::int64_t lasted;  // µs
  } cases[] = {
      {"nanosleep({tv_sec=0, tv_nsec=200000000}, NULL) = 0", 200000},
      {"clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=500}, NULL) = 0", 250000},
      {"clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, {tv_sec=9, tv_nsec=0}, NULL) = 0", 250000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sleep);
    const auto trace = strace::parse({
        R"(100 1000.000000 execve("./sleeper", ["./sleeper"], 0x7ffc /* 1 var */) = 0)",
        std::string("100 1000.000010 ") + c.sleep,
        R"(100 1000.250010 write(1, "woke\n", 5) = 5)",
        "100 1000.250020 exit_group(0) = ?",
        "100 1000.250030 +++ exited with 0 +++",
    });
    const auto run = build(trace);
    ASSERT_EQ(run.blocks.size(), 1U);
    EXPECT_EQ(run.blocks[0].start, 10);
    EXPECT_EQ(run.blocks[0].end - run.blocks[0].start, c.lasted);
  }
}

// A futex wait that timed out, written on one line, has no time for its
// end either: it waited until its deadline, on strace's own clock where
// its deadline is on the realtime clock, for its time where it asked for
// a time, no later than the next call; to the next call where its clock
// is another.
TEST(Build, ATimedOutWaitWrittenOnOneLineLastsUntilItsDeadline) {
  const struct {
    const char *op;
    const char *timeout;
    std::int64_t lasted;  // µs
  } cases[] = {
      {"FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME", "{tv_sec=1000, tv_nsec=20010000}", 20000},
      {"FUTEX_WAIT_PRIVATE", "{tv_sec=0, tv_nsec=30000000}", 30000},
      {"FUTEX_WAIT_BITSET_PRIVATE", "{tv_sec=9, tv_nsec=0}", 250000},
      {"FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME", "{tv_sec=1001, tv_nsec=0}", 250000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.op);
    const auto trace = strace::parse({
        R"(100 1000.000000 execve("./waiter", ["./waiter"], 0x7ffc /* 1 var */) = 0)",
        "100 1000.000001 mprotect(0x7f0000010000, 16384, PROT_READ) = 0",
        std::string("100 1000.000010 futex(0x5000, ") + c.op + ", 0, " + c.timeout +
            ", FUTEX_BITSET_MATCH_ANY) = -1 ETIMEDOUT (Connection timed out)",
        R"(100 1000.250010 write(1, "late\n", 5) = 5)",
        "100 1000.250020 exit_group(0) = ?",
        "100 1000.250030 +++ exited with 0 +++",
    });
    const auto run = build(trace);
    ASSERT_EQ(run.blocks.size(), 1U);
    EXPECT_EQ(run.blocks[0].ended, Block::Ended::timed_out);
    EXPECT_EQ(run.blocks[0].start, 10);
    EXPECT_EQ(run.blocks[0].end - run.blocks[0].start, c.lasted);
  }
}

}  // namespace
}  // namespace timeline
