// SPDX-License-Identifier: MIT
// The thread library's calls as uprobes see them, and what they tell the
// run: synthetic events, and a small trace written as strace writes it.
#include "model/library_calls.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "model/endings.hpp"
#include "model/run.hpp"
#include "model/waits.hpp"

namespace timeline {
namespace {

// Tests the call list and its lookups alone, then hands call origins to the ending and wait
// trackers, and last runs build on a strace text together with perf events. The build tests write
// the same moments on two clocks, in microseconds after the first trace line and in nanoseconds
// five seconds further on, so an expected time of 60 comes from an event at 5,000,060,000 ns.
// Worker addresses are chosen so that a descriptor and its tid word lie 720 bytes apart.
constexpr long main_tid = 100;
constexpr long worker_tid = 101;
constexpr std::uint64_t mutex = 0x5500000040;
constexpr std::uint64_t from_main = 0x5500001200;

TEST(LibraryCallTracker, KeepsEachCallInTheOrderEntered) {
  LibraryCallTracker calls;
  calls.push_entry(10, main_tid, "pthread_mutex_lock", mutex, caller_origin("a.c", 7));
  calls.push_entry(12, worker_tid, "pthread_mutex_unlock", mutex, caller_origin("a.c", 3));
  const auto &all = calls.calls();
  // Asserted, not just expected: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].tid, main_tid);
  EXPECT_EQ(all[0].function, "pthread_mutex_lock");
  EXPECT_EQ(all[0].entered, 10);
  EXPECT_EQ(all[0].object, mutex);
  EXPECT_EQ(all[0].from.line, 7);
  EXPECT_EQ(all[1].tid, worker_tid);
  EXPECT_EQ(all[1].entered, 12);
}

// Each row: a call's thread, function, object and line; whether a join of
// the thread whose tid word is at `word` (within a page of the object) is
// it.
struct Joined {
  const char *what;
  long tid;
  std::string function;
  std::uint64_t object;
  // Zero makes caller_origin leave the line unset, which is how a call from outside the program's
  // code is told apart.
  int line;
  bool found;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description in place of
// its raw bytes.
void PrintTo(const Joined &row, std::ostream *out) { *out << row.what; }

// Holds no state of its own; each row gets a fresh tracker inside the test body.
class JoinsOf : public ::testing::TestWithParam<Joined> {};

TEST_P(JoinsOf, JoinIsTheMainThreadsCallFromTheProgramOnTheThreadsDescriptor) {
  constexpr std::uint64_t word = 0x7f0000000990;  // the tid word, in the descriptor at ...6c0
  const auto &row = GetParam();
  LibraryCallTracker calls;
  calls.push_entry(5, row.tid, row.function, row.object, caller_origin("a.c", row.line));
  // For the first row the distance is 0x990 - 0x6c0 = 0x2d0, or 720 bytes, which is under 4096, so
  // the call is found.
  EXPECT_EQ(calls.on(main_tid, "pthread_join", word, 4096).size(), row.found ? 1U : 0U) << row.what;
}

// Each row after the first changes one fact of the matching call. The lower descriptor is 4 GiB
// further down, far over the page allowed; the one at ...a00 is above the word, so the lower bound
// rejects it before any subtraction.
INSTANTIATE_TEST_SUITE_P(
    LibraryCallTracker, JoinsOf,
    ::testing::Values(
        Joined{"the join", main_tid, "pthread_join", 0x7f00000006c0, 30, true},
        Joined{"another thread's descriptor, a stack below", main_tid, "pthread_join",
               0x7eff000006c0, 30, false},
        Joined{"a descriptor above the word", main_tid, "pthread_join", 0x7f0000000a00, 30, false},
        Joined{"from the C library's own code", main_tid, "pthread_join", 0x7f00000006c0, 0, false},
        Joined{"by another thread", worker_tid, "pthread_join", 0x7f00000006c0, 30, false},
        Joined{"another function", main_tid, "pthread_detach", 0x7f00000006c0, 30, false}));

TEST(LibraryCallTracker, FirstCallOfAFunctionIsTheFirstFromTheProgramsLines) {
  LibraryCallTracker calls;
  // Entered earlier but with no line, so the lookup has to pass over it and return the call at 9.
  calls.push_entry(5, worker_tid, "pthread_exit", 0, caller_origin("", 0));
  calls.push_entry(9, worker_tid, "pthread_exit", 0, caller_origin("a.c", 20));
  const auto *first = calls.first(worker_tid, "pthread_exit");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->entered, 9);
  EXPECT_EQ(calls.first(main_tid, "pthread_exit"), nullptr);
  EXPECT_FALSE(caller_origin("", 0).note.empty());
}

TEST(EndingTracker, ExitAfterPthreadExitIsPlacedAtItsLine) {
  for (const bool call_first : {true, false}) {
    EndingTracker endings;
    if (call_first) endings.push_exit_call(worker_tid, "pthread_exit", caller_origin("a.c", 20));
    endings.push_exit(40, worker_tid, 0, {});
    if (!call_first) endings.push_exit_call(worker_tid, "pthread_exit", caller_origin("a.c", 20));
    EXPECT_EQ(endings.ending(worker_tid).call, "pthread_exit") << call_first;
    ASSERT_NE(endings.exit_origin(worker_tid), nullptr);
    EXPECT_EQ(endings.exit_origin(worker_tid)->line, 20) << call_first;
    EXPECT_EQ(endings.ending(worker_tid).at, 40);
  }
}

// Both calls come after the workers' last times, 30 and 35, and no wait is pushed. Each join
// therefore starts at its call, 50 or 52, and is marked as not waited.
TEST(WaitTracker, JoinThatFindsItsWorkerEndedIsPlacedAtItsCall) {
  WaitTracker waits;
  waits.push_worker(0, 0x7f0000000990, 10, 30);
  waits.push_worker(1, 0x7f0000001990, 20, 35);
  waits.push_join_call(0, 50, caller_origin("a.c", 30));
  waits.push_join_call(1, 52, caller_origin("a.c", 30));
  const auto joins = waits.joins(80, false);
  ASSERT_EQ(joins.size(), 2U);
  for (const auto &join : joins) {
    EXPECT_FALSE(join.waited);
    EXPECT_EQ(join.from.line, 30);
  }
  EXPECT_EQ(joins[0].start, 50);
  EXPECT_EQ(joins[1].start, 52);
}

// A worker that ends by pthread_exit: strace sees only the exit the
// thread library makes after unwinding, from no line of the program.
TEST(Build, WorkersPthreadExitAndItsFoundJoinAreToldAtTheirLines) {
  // The tls address is the descriptor that pthread_join is given, and child_tid is the tid word
  // inside it. A join can be tied to this worker only because the two lie within a page of each
  // other.
  const std::string clone3 =
      "100 1000.000010 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|"
      "CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, "
      "child_tid=0x7f0000000990, parent_tid=0x7f0000000990, exit_signal=0, "
      "stack=0x7f0000000000, stack_size=0x7fff80, tls=0x7f00000006c0}, 88) = 101";
  // No futex call appears here, so strace alone shows no join; the one expected below has to come
  // from the perf events.
  const auto trace = strace::parse({
      R"(100 1000.000000 execve("./prog", ["./prog"], 0x7ffc /* 1 var */) = 0)",
      clone3,
      R"(100 1000.000020 write(1, "Main\n", 5) = 5)",
      "101 1000.000040 exit(0) = ?",
      "101 1000.000041 +++ exited with 0 +++",
      "100 1000.000080 exit_group(0) = ?",
      "100 1000.000090 +++ exited with 0 +++",
  });
  // The scheduler's clock 5 s on from the run's; the write at 20 µs in both.
  auto event = [](perf::Kind kind, std::int64_t us, long tid) {
    perf::Event e;
    e.kind = kind;
    e.ns = 5'000'000'000 + us * 1000;
    e.pid = e.tid = tid;
    return e;
  };
  // The one event that both the trace and the perf events record, so it gives the offset between
  // their clocks: 5,000,020,000 ns here is 20 µs in the run.
  auto write = event(perf::Kind::write, 20, main_tid);
  write.fd = 1;
  // Entered at 35, before the exit that strace reports at 40, as the library unwinds the thread in
  // between.
  auto exit = event(perf::Kind::call, 35, worker_tid);
  exit.function = "pthread_exit";
  exit.caller_file = "prog.c";
  exit.caller_line = 12;
  auto join = event(perf::Kind::call, 60, main_tid);
  join.function = "pthread_join";
  join.object = 0x7f00000006c0;  // the thread's descriptor, its tid word inside
  join.caller = from_main;
  join.caller_file = "prog.c";
  join.caller_line = 25;
  const std::vector<perf::Event> events = {write, exit, join};
  const auto run = build(trace, &events);
  ASSERT_EQ(run.workers.size(), 1U);
  // The two sources are combined: the time is that of strace's exit, 40 and not 35, while the line
  // is that of the probed call.
  EXPECT_EQ(run.workers[0].exited, 40);
  EXPECT_EQ(run.workers[0].exited_from.line, 12);
  EXPECT_EQ(run.ending(worker_tid).call, "pthread_exit");
  ASSERT_EQ(run.joins.size(), 1U);
  EXPECT_FALSE(run.joins[0].waited);
  EXPECT_EQ(run.joins[0].start, 60);
  EXPECT_EQ(run.joins[0].from.line, 25);
  // Three events went in, but the write is no library call; the join comes second as it was
  // entered later.
  ASSERT_EQ(run.library_calls.size(), 2U);
  EXPECT_EQ(run.library_calls[1].function, "pthread_join");
}

// A worker made once the first was joined has its stack: each join that
// found its worker ended is the one of the worker made latest before it.
TEST(Build, AJoinOnAStackAWorkerTookOverIsOfTheWorkerMadeLatest) {
  // Only the time and the returned tid vary. Both workers get the same stack, descriptor and tid
  // word, so an address alone cannot tell which of them a join is of.
  auto clone3 = [](const char *at, long tid) {
    return std::string("100 ") + at +
           " clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|"
           "CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, "
           "child_tid=0x7f0000000990, parent_tid=0x7f0000000990, exit_signal=0, "
           "stack=0x7f0000000000, stack_size=0x7fff80, tls=0x7f00000006c0}, 88) = " +
           std::to_string(tid);
  };
  // The first worker exits at 30 and the second is made at 50, which leaves room for a join at 40
  // between them; the second exits at 60, before the join at 70.
  const auto trace = strace::parse({
      R"(100 1000.000000 execve("./prog", ["./prog"], 0x7ffc /* 1 var */) = 0)",
      clone3("1000.000010", 101),
      R"(100 1000.000020 write(1, "Main\n", 5) = 5)",
      "101 1000.000030 exit(0) = ?",
      "101 1000.000031 +++ exited with 0 +++",
      clone3("1000.000050", 102),
      "102 1000.000060 exit(0) = ?",
      "102 1000.000061 +++ exited with 0 +++",
      "100 1000.000080 exit_group(0) = ?",
      "100 1000.000090 +++ exited with 0 +++",
  });
  // Both joins carry the same object, so just the time and the line tell them apart.
  auto join = [](std::int64_t us, int line) {
    perf::Event e;
    e.kind = perf::Kind::call;
    e.ns = 5'000'000'000 + us * 1000;
    e.pid = e.tid = main_tid;
    e.function = "pthread_join";
    e.object = 0x7f00000006c0;
    e.caller = from_main;
    e.caller_file = "prog.c";
    e.caller_line = line;
    return e;
  };
  perf::Event write;
  write.kind = perf::Kind::write;
  write.ns = 5'000'000'000 + 20'000;
  write.pid = write.tid = main_tid;
  write.fd = 1;
  const std::vector<perf::Event> events = {write, join(40, 25), join(70, 26)};
  const auto run = build(trace, &events);
  ASSERT_EQ(run.workers.size(), 2U);
  ASSERT_EQ(run.joins.size(), 2U);
  // At 40 only worker 0 had been made. At 70 both had, and the latest is worker 1, so the second
  // join goes to it although the address also fits worker 0.
  EXPECT_EQ(run.joins[0].index, 0);
  EXPECT_EQ(run.joins[0].start, 40);
  EXPECT_EQ(run.joins[0].from.line, 25);
  EXPECT_EQ(run.joins[1].index, 1);
  EXPECT_EQ(run.joins[1].start, 70);
  EXPECT_EQ(run.joins[1].from.line, 26);
}

}  // namespace
}  // namespace timeline
