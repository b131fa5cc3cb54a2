// SPDX-License-Identifier: MIT
// Who woke whom as the scheduler saw it: the kernel's sched_waking, in the
// waker's own context, names the waker of a wait where the futex calls
// alone name none (tests/learners/k1_robust.c) or the wrong one
// (tests/learners/k1_requeue.c).

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

#ifdef HAVE_TIMELINE
#include <unistd.h>

#include <nlohmann/json.hpp>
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

// The summary's line of the thread's wait at `at`.
std::optional<std::string> wait_line(const std::string &out, const std::string &waiter,
                                     const std::string &at) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(waiter + "  ", 0) == 0 && line.find(at + "  ") != std::string::npos) {
      return line;
    }
  }
  return std::nullopt;
}

// The JSON's slice of the wait at `at`.
std::optional<json> wait_slice(const json &trace, const std::string &at) {
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "wait" && e.value("ph", "") == "X" &&
        ends_with(e["args"].value("source", ""), at)) {
      return e;
    }
  }
  return std::nullopt;
}

std::string escaped(std::string text) {
  for (auto at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    text.replace(at, 1, "&amp;");
  }
  return text;
}

// Two waits whose waker the futex calls alone do not tell: a robust
// mutex's owner ends holding it, and the kernel wakes the waiter at its
// exit, which no futex call shows; a waiter moved by a requeue to another
// word, which the requeue (the one call on its own word) did not wake,
// another thread's wake of that word did; and, as a check of the check, a
// wait whose unlock the calls pair it with, which the scheduler confirms.
// With the scheduler's view, by either recorder, the tool names the waker
// the scheduler saw, at its line; redrawn without that view, the wait is
// as the calls alone tell it.
TEST(TimelineWakings, TheSchedulersWakerConfirmsReplacesOrNamesTheWaker) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  if (geteuid() != 0) GTEST_SKIP() << "the scheduler's view needs root here";
  const std::string perf = PERF_PATH;
  if (perf.empty()) GTEST_SKIP() << "perf not found: install Debian's linux-perf package";
  const struct {
    const char *fixture;
    const char *wait;    // the marker of the wait's line: "wait: WAIT"
    const char *wake;    // and of the waker's: "wake: WAKE"
    const char *waiter;  // the thread that waited
    const char *call;    // its wait's call
    const char *waker;   // the waker the scheduler saw, and its call, as the JSON names it
    const char *wake_call;
    const char *seen;          // what the tool says of it
    const char *key;           // the JSON's arg that says it: "named_by", "confirmed_by"
    const char *futex_paired;  // the waker the futex calls alone named, where it differs
    const char *alone;         // the waker the calls alone name, "" for none
    const char *alone_marker;  // and its line's marker
  } cases[] = {
      {"k1_robust", "held", "exit", "thread 3", "pthread_mutex_lock(&held)", "thread 2", "exit",
       "seen by the scheduler alone", "named_by", "", "", ""},
      {"k1_requeue", "first", "second", "thread 2", "syscall(&first)", "thread 3", "futex(&second)",
       "as the scheduler saw it, not main as the futex calls alone paired", "named_by", "main",
       "main", "requeue"},
      // The unlock the calls pair the wait with is the scheduler's waker too.
      {"h7_unlock", "lock", "lock", "thread 3", "pthread_mutex_lock(&lock)", "main",
       "pthread_mutex_unlock(&lock)", "confirmed by the scheduler", "confirmed_by", "", "main",
       "wake: lock"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string source = std::string(SOURCE_DIR) + "/tests/learners/" + c.fixture + ".c";
    const std::string file = std::string(c.fixture) + ".c:";
    const std::string at_wait =
        file + std::to_string(harness::marked_line(source, std::string("wait: ") + c.wait));
    const std::string at_wake =
        file + std::to_string(harness::marked_line(source, std::string("wake: ") + c.wake));
    const bool paired = *c.alone != '\0';
    const std::string other_key = std::string(c.key) == "named_by" ? "confirmed_by" : "named_by";
    for (const auto &recorder : {std::vector<std::string>{}, {"--perf", perf}}) {
      SCOPED_TRACE(recorder.empty() ? "tracefs" : "perf");
      const ScratchDir dir;
      std::vector<std::string> command = {tool, "-o", dir / "run", "--save-trace",
                                          dir / "run.trace"};
      command.insert(command.end(), recorder.begin(), recorder.end());
      command.insert(command.end(), {"--", std::string(LEARNERS_DIR) + "/" + c.fixture});
      const auto result = harness::execute(command);
      ASSERT_EQ(result.exit_code(), 0) << result.err;
      ASSERT_NE(result.out.find("scheduler: aligned with strace on "), std::string::npos)
          << result.out << result.err;

      // The summary: the scheduler's waker at its line, and what the
      // scheduler's view changed.
      const auto line = wait_line(result.out, c.waiter, at_wait);
      ASSERT_TRUE(line) << result.out;
      EXPECT_NE(line->find(std::string("  (") + c.seen + ")  woken by " + c.waker + "'s " +
                           c.wake_call + " at "),
                std::string::npos)
          << *line;
      EXPECT_TRUE(ends_with(*line, at_wake)) << *line;

      // The JSON: the wait's slice and the wake's, and the flow between them.
      const auto trace = json::parse(slurp(dir / "run.json"));
      const auto wait = wait_slice(trace, at_wait);
      ASSERT_TRUE(wait) << "no wait at " << at_wait;
      EXPECT_EQ(wait->value("name", ""), c.call);
      const auto &args = (*wait)["args"];
      EXPECT_EQ(args.value(c.key, ""), "sched_waking") << wait->dump();
      EXPECT_FALSE(args.contains(other_key)) << wait->dump();
      EXPECT_EQ(args.value("futex_calls_paired", ""), c.futex_paired) << wait->dump();
      const std::string ended = args.value("ended", "");
      EXPECT_EQ(ended.rfind(std::string("woken by ") + c.waker + "'s " + c.wake_call + " at ", 0),
                0U)
          << ended;
      EXPECT_TRUE(ends_with(ended, at_wake)) << ended;
      const json *wake = nullptr;
      for (const auto &e : trace["traceEvents"]) {
        if (e.value("cat", "") == "wake" && e.value("ph", "") == "X" &&
            e.value("name", "") == c.wake_call) {
          wake = &e;
        }
      }
      ASSERT_NE(wake, nullptr) << "no wake slice " << c.wake_call;
      EXPECT_TRUE(ends_with((*wake)["args"].value("source", ""), at_wake)) << wake->dump();
      EXPECT_EQ((*wake)["args"].value(c.key, ""), "sched_waking") << wake->dump();
      EXPECT_EQ((*wake)["args"]["woke"], json::array({c.waiter})) << wake->dump();
      const std::int64_t end =
          (*wait)["ts"].get<std::int64_t>() + (*wait)["dur"].get<std::int64_t>();
      bool flow = false;
      for (const auto &e : trace["traceEvents"]) {
        flow = flow || (e.value("cat", "") == "wake" && e.value("ph", "") == "f" &&
                        e.value("tid", 0L) == (*wait)["tid"].get<long>() &&
                        e.value("ts", std::int64_t{-1}) == end);
      }
      EXPECT_TRUE(flow) << "no flow to the wait's end";
      // The picture's arrow says it too.
      EXPECT_NE(slurp(dir / "run.svg")
                    .find(escaped(std::string("wakes ") + c.waiter + "'s " + c.call + ", " +
                                  c.seen + ", made by line ")),
                std::string::npos);

      // Without the scheduler's view the calls alone tell it.
      const auto alone =
          harness::execute({tool, "--trace", dir / "run.trace", "-o", dir / "alone"});
      ASSERT_EQ(alone.exit_code(), 0) << alone.err;
      const auto unseen = wait_line(alone.out, c.waiter, at_wait);
      ASSERT_TRUE(unseen) << alone.out;
      if (paired) {
        EXPECT_NE(unseen->find(std::string("  woken by ") + c.alone + "'s "), std::string::npos)
            << *unseen;
        EXPECT_TRUE(
            ends_with(*unseen, file + std::to_string(harness::marked_line(source, c.alone_marker))))
            << *unseen;
      } else {
        EXPECT_TRUE(ends_with(*unseen, "  no waker seen")) << *unseen;
      }
      const auto redrawn = wait_slice(json::parse(slurp(dir / "alone.json")), at_wait);
      ASSERT_TRUE(redrawn);
      EXPECT_FALSE((*redrawn)["args"].contains(c.key)) << redrawn->dump();
    }
  }
}
#endif

}  // namespace
