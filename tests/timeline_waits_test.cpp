// SPDX-License-Identifier: MIT
// A learner's threads wait on a condition variable, a barrier, a
// semaphore, a pipe (empty, and full), a read-write lock and with a
// deadline: the tool tells each wait that slept by the call the program
// made, the object it waited on and its line, and who woke it or that it
// timed out, in the JSON (a slice per wait, a flow from the waker's call
// to the wait's end) and in the summary. Each fixture makes its waits
// certain to sleep (tests/learners/h3_*.c, k2_*.c); lines are found by
// their marker comments.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>

#include "read/strace.hpp"
#include "resolve/objects.hpp"
#endif

namespace {

#ifdef HAVE_TIMELINE
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const json *find(const json &trace, const std::string &ph, const std::string &cat, long tid,
                 std::int64_t ts) {
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("ph", "") == ph && e.value("cat", "") == cat && e.value("tid", 0L) == tid &&
        e.value("ts", std::int64_t{-1}) == ts) {
      return &e;
    }
  }
  return nullptr;
}

TEST(TimelineWaits, EachWaitThatSleptIsToldByItsCallObjectAndLineAndWhoWokeIt) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const struct {
    const char *fixture;
    const char *marker;   // "wait: MARKER" and "wake: MARKER" mark the lines
    const char *wait;     // the call that waits, "" where the library's names do not tell it yet
    const char *object;   // what it waits on: a variable's name, or how it begins
    const char *waker;    // the waker's call, as its name ends
    std::size_t certain;  // how many of its waits are sure to sleep
    const char *by = "main";  // the waker's thread
  } cases[] = {
      {"h3_cond", "gate", "pthread_cond_wait", "gate", "pthread_cond_broadcast", 3},
      {"h3_barrier", "meet", "pthread_barrier_wait", "meet", "pthread_barrier_wait", 3},
      // sem_wait's frame is an internal function's: the call instruction
      // names it.
      {"h3_sem", "ready", "sem_wait", "ready[", "sem_post", 2},  // an array's elements
      {"h3_pipe", "pipe", "read", "fd ", "write", 1},
      // Readers waiting for the writer, then a writer for the reader.
      {"k2_rwlock", "rdlock", "pthread_rwlock_rdlock", "rw", "pthread_rwlock_unlock", 2},
      {"k2_rwlock", "wrlock", "pthread_rwlock_wrlock", "rw", "pthread_rwlock_unlock", 1},
      // A timed wait signalled long before its deadline.
      {"k2_timed", "bell", "pthread_cond_timedwait", "bell", "pthread_cond_signal", 1},
      // A write to a full pipe, woken by the read that makes room.
      {"k2_pipe", "full", "write", "fd ", "read", 1},
      // A barrier a worker comes to last.
      {"k2_barrier", "meet", "pthread_barrier_wait", "meet", "pthread_barrier_wait", 2, "thread 4"},
  };
  const ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string source = std::string(SOURCE_DIR) + "/tests/learners/" + c.fixture + ".c";
    const int wait_line = harness::marked_line(source, std::string("wait: ") + c.marker);
    const int wake_line = harness::marked_line(source, std::string("wake: ") + c.marker);
    const std::string at_wait = std::string(c.fixture) + ".c:" + std::to_string(wait_line);
    const std::string at_wake = std::string(c.fixture) + ".c:" + std::to_string(wake_line);
    const std::string woken_by = std::string("woken by ") + c.by + "'s ";
    const auto result = harness::execute(
        {tool, "--program", std::string(LEARNERS_DIR) + "/" + c.fixture, "-o", dir / "run"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto trace = json::parse(slurp(dir / "run.json"));
    std::size_t woken = 0;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") != "wait" || !ends_with(e["args"].value("source", ""), at_wait)) {
        continue;
      }
      const auto &args = e["args"];
      const std::string object = args.value("object", "");
      if (object.rfind(c.object, 0) != 0) continue;  // the mutex a condition wait takes again
      if (*c.wait != '\0') {
        EXPECT_EQ(args.value("call", ""), c.wait);
      }
      std::string named = args.value("call", "");
      named += std::string(c.object) == "fd " ? "(" : "(&";
      named += object;
      named += ")";
      EXPECT_EQ(e.value("name", ""), named);
      // Woken by the waker's call at its line, a flow from it to the wait's
      // end.
      const std::string ended = args.value("ended", "");
      EXPECT_EQ(ended.rfind(woken_by, 0), 0U) << ended;
      EXPECT_TRUE(ends_with(ended, at_wake)) << ended;
      const std::int64_t end = e.value("ts", std::int64_t{0}) + e.value("dur", std::int64_t{0});
      const auto tid = e.value("tid", 0L);
      const json *flow_end = nullptr;
      for (const auto &f : trace["traceEvents"]) {
        if (f.value("ph", "") == "f" && f.value("cat", "") == "wake" && f.value("tid", 0L) == tid &&
            f.value("ts", std::int64_t{-1}) == end) {
          flow_end = &f;
        }
      }
      ASSERT_NE(flow_end, nullptr) << e.dump();
      EXPECT_EQ(flow_end->value("bp", ""), "e");
      for (const auto &s : trace["traceEvents"]) {
        if (s.value("ph", "") != "s" || s["id"] != (*flow_end)["id"]) continue;
        EXPECT_NE(s.value("tid", 0L), tid) << "the waker is another thread";
        const auto *call =
            find(trace, "X", "wake", s.value("tid", 0L), s.value("ts", std::int64_t{-1}));
        ASSERT_NE(call, nullptr) << s.dump();
        EXPECT_TRUE(ends_with((*call)["args"].value("call", ""), c.waker)) << call->dump();
        EXPECT_TRUE(ends_with((*call)["args"].value("source", ""), at_wake)) << call->dump();
        ++woken;
      }
    }
    EXPECT_GE(woken, c.certain);
    // The summary's line for each: the thread, the wait at its line, its
    // waker at its own.
    std::size_t lines = 0;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
      if (line.find(at_wait + "  ") != std::string::npos &&
          line.find(woken_by) != std::string::npos && ends_with(line, at_wake) &&
          line.find(std::string("(") + (std::string(c.object) == "fd " ? "" : "&") + c.object) !=
              std::string::npos) {
        ++lines;
      }
    }
    EXPECT_GE(lines, c.certain) << result.out;
  }
}

// A timed wait that nobody ends times out: the semaphore nobody posts,
// the condition variable nobody signals, the mutex and the read-write lock
// held until the wait for each gives up (tests/learners/k2_timed.c). Each is one wait at its line,
// told as timed out, with no waker, in the JSON and in the summary.
TEST(TimelineWaits, ATimedWaitThatNobodyEndsTimesOut) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/k2_timed.c";
  const auto result = harness::execute(
      {tool, "--program", std::string(LEARNERS_DIR) + "/k2_timed", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  const struct {
    const char *marker;
    const char *call;
    const char *object;
    const char *thread;  // the summary's name of the thread that waits
  } cases[] = {
      {"token", "sem_timedwait", "token", "main"},
      {"cond", "pthread_cond_timedwait", "cond", "main"},
      {"timedlock", "pthread_mutex_timedlock", "held", "thread 2"},
      {"timedrdlock", "pthread_rwlock_timedrdlock", "rw", "thread 3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    const std::string at = "k2_timed.c:" + std::to_string(harness::marked_line(
                                               source, std::string("wait: ") + c.marker));
    const std::string named = std::string(c.call) + "(&" + c.object + ")";
    std::vector<const json *> found;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") == "wait" && ends_with(e["args"].value("source", ""), at)) {
        found.push_back(&e);
      }
    }
    EXPECT_EQ(found.size(), 1U) << at;
    if (found.size() != 1) continue;  // each case told apart
    const auto &wait = *found.front();
    EXPECT_EQ(wait.value("name", ""), named);
    EXPECT_EQ(wait["args"].value("call", ""), c.call);
    EXPECT_EQ(wait["args"].value("object", ""), c.object);
    EXPECT_EQ(wait["args"].value("ended", ""), "timed out");
    // Nothing woke it.
    const std::int64_t end = wait.value("ts", std::int64_t{0}) + wait.value("dur", std::int64_t{0});
    EXPECT_EQ(find(trace, "f", "wake", wait.value("tid", 0L), end), nullptr) << wait.dump();
    // "main  sem_timedwait(&token) at tests/learners/k2_timed.c:99  20.0 ms  timed out".
    std::size_t lines = 0;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
      if (line.rfind(std::string(c.thread) + "  " + named + " at ", 0) == 0 &&
          line.find(at + "  ") != std::string::npos && ends_with(line, "  timed out")) {
        ++lines;
      }
    }
    EXPECT_EQ(lines, 1U) << result.out;
  }
}

// Where there are many waits, the summary counts them per call and line:
// the barrier's 8 rounds make 24 waits of the workers that each sleep.
TEST(TimelineWaits, ManyWaitsAreCountedPerCallAndLine) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/h3_barrier.c";
  const std::string at =
      "h3_barrier.c:" + std::to_string(harness::marked_line(source, "wait: meet"));
  const std::string by =
      "h3_barrier.c:" + std::to_string(harness::marked_line(source, "wake: meet"));
  const auto result = harness::execute(
      {tool, "--program", std::string(LEARNERS_DIR) + "/h3_barrier", "-o", dir / "run"},
      {.env = {"ROUNDS=8"}});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  std::optional<std::string> counted;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("pthread_barrier_wait(&meet) at ", 0) == 0) counted = line;
  }
  ASSERT_TRUE(counted) << result.out;
  const auto after = counted->find(at + "  ");
  ASSERT_NE(after, std::string::npos) << *counted;
  // "24 waits, 180.2 ms in all, by 3 threads, each woken by main's ...".
  const auto waits = std::stoul(counted->substr(after + at.size() + 2));
  EXPECT_GE(waits, 24U) << *counted;
  EXPECT_NE(counted->find(" in all, by 3 threads, each woken by main's "
                          "pthread_barrier_wait(&meet) at "),
            std::string::npos)
      << *counted;
  EXPECT_TRUE(ends_with(*counted, by)) << *counted;
  // Not a line each.
  EXPECT_EQ(result.out.find("worker 0  pthread_barrier_wait"), std::string::npos) << result.out;
}

// A write that never fits: the main thread ends the process once the
// worker is asleep writing to the pipe it filled, and the write is still
// waiting when the process ends, woken by nothing. (strace prints a call's
// stack as it returns, so this one has no line.)
TEST(TimelineWaits, AWriteToAFullPipeThatNobodyReadsIsStillWaitingAtTheEnd) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const auto result = harness::execute(
      {tool, "-o", dir / "run", "--", std::string(LEARNERS_DIR) + "/k2_pipe", "leave"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::vector<const json *> writes;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "wait" && e["args"].value("call", "") == "write") {
      writes.push_back(&e);
    }
  }
  ASSERT_EQ(writes.size(), 1U) << result.out;
  const auto &wait = *writes.front();
  EXPECT_EQ(wait.value("name", ""), "write(" + wait["args"].value("object", "") + ")");
  EXPECT_EQ(wait["args"].value("object", "").rfind("fd ", 0), 0U) << wait.dump();
  EXPECT_EQ(wait["args"].value("ended", ""), "still waiting when the process ended");
  const std::int64_t end = wait.value("ts", std::int64_t{0}) + wait.value("dur", std::int64_t{0});
  EXPECT_EQ(find(trace, "f", "wake", wait.value("tid", 0L), end), nullptr) << wait.dump();
  EXPECT_NE(result.out.find("thread 2  write(fd "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  still waiting when the process ended\n"), std::string::npos)
      << result.out;
}

// A sleep is a wait that ends of itself, at its line.
TEST(TimelineWaits, ASleepSleepsItsTime) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/h3_pipe.c";
  const std::string at = "h3_pipe.c:" + std::to_string(harness::marked_line(source, "sleep"));
  const auto result = harness::execute(
      {tool, "--program", std::string(LEARNERS_DIR) + "/h3_pipe", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::size_t sleeps = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "wait" && ends_with(e["args"].value("source", ""), at)) {
      EXPECT_EQ(e.value("name", ""), "usleep()");
      EXPECT_EQ(e["args"].value("ended", ""), "slept its time");
      ++sleeps;
    }
  }
  EXPECT_EQ(sleeps, 1U);
  EXPECT_NE(result.out.find("main  usleep() at "), std::string::npos) << result.out;
}

// A call strace wrote on one line lasts as long as it took: a worker's nap
// that is its last call before it faults, with no later call to end it
// (tests/learners/n1_last_nap.c), is drawn for the 40 ms it slept at the
// least, not as an instant.
TEST(TimelineWaits, ACallWrittenOnOneLineLastsAsLongAsItTook) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/n1_last_nap.c";
  const std::string at = "n1_last_nap.c:" + std::to_string(harness::marked_line(source, "nap"));
  const auto result =
      harness::execute({tool, "--program", std::string(LEARNERS_DIR) + "/n1_last_nap", "-o",
                        dir / "run", "--save-trace", dir / "run.trace"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  // The case this is about: strace wrote the nap whole.
  ASSERT_NE(slurp(dir / "run.trace")
                .find("clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, "
                      "tv_nsec=40000000}, NULL) = 0 <"),
            std::string::npos);
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::size_t naps = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "wait" && ends_with(e["args"].value("source", ""), at)) {
      EXPECT_EQ(e.value("name", ""), "nanosleep()");
      EXPECT_GE(e.value("dur", 0.0), 40000.0) << e.dump();
      EXPECT_EQ(e["args"].value("ended", ""), "slept its time");
      ++naps;
    }
  }
  EXPECT_EQ(naps, 1U);
}

// The program's load base is read off the loader's mprotect of its RELRO
// pages (here vaddr 0x3dd0, 0x230 bytes: one 4 KiB page at 0x3000), made
// by its own thread before main runs, never guessed.
TEST(TimelineObjects, TheLoadBaseIsTheMprotectOfTheProgramsRelroPages) {
  const std::string exec = "100 1.000001 execve(\"/x/prog\", [\"prog\"], 0x7ffc /* 1 var */) = 0\n";
  const std::string libc = "100 1.000002 mprotect(0x7f0000010000, 16384, PROT_READ) = 0\n";
  const std::string own = "100 1.000003 mprotect(0x560000003000, 4096, PROT_READ) = 0\n";
  const std::string end = "100 1.000009 exit_group(0) = ?\n100 1.000010 +++ exited with 0 +++\n";
  const struct {
    const char *name;
    std::string calls;
    std::optional<std::uint64_t> base;
  } cases[] = {
      {"the program's among the libraries'", libc + own, 0x560000000000},
      {"none of its length", libc, std::nullopt},
      {"two that disagree", own + "100 1.000004 mprotect(0x570000003000, 4096, PROT_READ) = 0\n",
       std::nullopt},
      {"not page-aligned from the segment's start",
       "100 1.000003 mprotect(0x560000003800, 4096, PROT_READ) = 0\n", std::nullopt},
      {"after main began",
       "100 1.000003 write(1, \"hi\\n\", 3) = 3\n > /x/prog(main+0x10) [0x1150]\n" + own,
       std::nullopt},
      {"by another thread", "101 1.000003 mprotect(0x560000003000, 4096, PROT_READ) = 0\n",
       std::nullopt},
      // Libraries' of the same length, told apart by the first break,
      // which lies past the image's end (0x5000 here).
      {"among libraries' as long, after the first break",
       "100 1.000002 brk(NULL) = 0x560000a00000\n"
       "100 1.000003 mprotect(0x7f0000020000, 4096, PROT_READ) = 0\n" +
           own + "100 1.000004 mprotect(0x7f0000030000, 4096, PROT_READ) = 0\n",
       0x560000000000},
      {"a break before the image", "100 1.000002 brk(NULL) = 0x550000000000\n" + own, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = exec;
    text += c.calls;
    text += end;
    const auto trace = strace::parse_text(text);
    EXPECT_EQ(objects::load_base(trace, {0x3dd0, 0x230, 0x5000}, 4096), c.base);
  }
}

// An address names the variable whose storage holds it, placed at the
// load base; one outside every variable names none.
TEST(TimelineObjects, AnAddressNamesTheVariableThatHoldsIt) {
  objects::Layout layout;
  layout.base = 0x560000000000;
  layout.variables = {{"lock", 0x4080, 40}, {"gate", 0x40c0, 48}, {"forks", 0x4100, 200, 40}};
  const struct {
    std::uint64_t address;
    const char *name;
  } cases[] = {
      {0x5600000040e8, "gate"},  // a condition variable's futex word, 0x28 in
      {0x560000004080, "lock"},     {0x5600000040f0, ""},  // just past gate
      {0x560000004150, "forks[2]"}, {0x7f0000004080, ""},  // another module's, or a stack's
  };
  for (const auto &c : cases) EXPECT_EQ(layout.name(c.address), c.name) << std::hex << c.address;
}
#endif

}  // namespace
