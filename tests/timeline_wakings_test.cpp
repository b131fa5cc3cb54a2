// SPDX-License-Identifier: MIT
// Who woke whom as the scheduler saw it: a thread ends holding a robust
// mutex another waits for (tests/learners/k1_robust.c), and the kernel
// wakes the waiter at the owner's exit, which no futex call shows. With
// the scheduler's view, by either recorder, the tool names the owner's
// exit at its line as the waker, and says the scheduler alone saw it;
// redrawn without that view, the wait has no waker, as the calls alone
// tell it.

#include <gtest/gtest.h>

#include <fstream>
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

// The line of the fixture's source that holds the marker comment.
int line_of(const std::string &source, const std::string &marker) {
  std::ifstream in(source);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find("/* " + marker + " */") != std::string::npos) return number;
  }
  ADD_FAILURE() << "no marker " << marker << " in " << source;
  return 0;
}

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The summary's line of the wait at `at`.
std::optional<std::string> wait_line(const std::string &out, const std::string &at) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("thread 3  pthread_mutex_lock(&held) at ", 0) == 0 &&
        line.find(at + "  ") != std::string::npos) {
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

TEST(TimelineWakings, TheSchedulerNamesTheWakerNoFutexCallShows) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  if (geteuid() != 0) GTEST_SKIP() << "the scheduler's view needs root here";
  const std::string perf = PERF_PATH;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/k1_robust.c";
  const std::string at_wait = "k1_robust.c:" + std::to_string(line_of(source, "wait: held"));
  const std::string at_wake = "k1_robust.c:" + std::to_string(line_of(source, "wake: exit"));
  const struct {
    const char *recorder;
    std::vector<std::string> options;
  } cases[] = {{"tracefs", {}}, {"perf", {"--perf", perf}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.recorder);
    if (c.options.size() > 1 && perf.empty()) GTEST_SKIP() << "perf not found";
    const ScratchDir dir;
    std::vector<std::string> command = {tool, "-o", dir / "run", "--save-trace", dir / "run.trace"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    command.insert(command.end(), {"--", std::string(LEARNERS_DIR) + "/k1_robust"});
    const auto result = harness::execute(command);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    ASSERT_NE(result.out.find("scheduler: aligned with strace on "), std::string::npos)
        << result.out << result.err;

    // The summary: the owner's exit woke it, which the scheduler alone saw.
    const auto line = wait_line(result.out, at_wait);
    ASSERT_TRUE(line) << result.out;
    EXPECT_NE(line->find("  (seen by the scheduler alone)  woken by thread 2's exit at "),
              std::string::npos)
        << *line;
    EXPECT_TRUE(ends_with(*line, at_wake)) << *line;

    // The JSON: the wait's slice and the wake's, and the flow between them.
    const auto trace = json::parse(slurp(dir / "run.json"));
    const auto wait = wait_slice(trace, at_wait);
    ASSERT_TRUE(wait) << "no wait at " << at_wait;
    const auto &args = (*wait)["args"];
    EXPECT_EQ(args.value("named_by", ""), "sched_waking") << wait->dump();
    EXPECT_FALSE(args.contains("confirmed_by")) << wait->dump();
    const std::string ended = args.value("ended", "");
    EXPECT_EQ(ended.rfind("woken by thread 2's exit at ", 0), 0U) << ended;
    EXPECT_TRUE(ends_with(ended, at_wake)) << ended;
    const json *wake = nullptr;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") == "wake" && e.value("ph", "") == "X" && e.value("name", "") == "exit")
        wake = &e;
    }
    ASSERT_NE(wake, nullptr) << "no wake slice of the owner's exit";
    EXPECT_TRUE(ends_with((*wake)["args"].value("source", ""), at_wake)) << wake->dump();
    EXPECT_EQ((*wake)["args"].value("named_by", ""), "sched_waking") << wake->dump();
    EXPECT_EQ((*wake)["args"]["woke"], json::array({"thread 3"})) << wake->dump();
    const std::int64_t end = (*wait)["ts"].get<std::int64_t>() + (*wait)["dur"].get<std::int64_t>();
    bool flow = false;
    for (const auto &e : trace["traceEvents"]) {
      flow = flow || (e.value("cat", "") == "wake" && e.value("ph", "") == "f" &&
                      e.value("tid", 0L) == (*wait)["tid"].get<long>() &&
                      e.value("ts", std::int64_t{-1}) == end);
    }
    EXPECT_TRUE(flow) << "no flow to the wait's end";
    // The picture's arrow says it too.
    EXPECT_NE(slurp(dir / "run.svg")
                  .find("wakes thread 3's pthread_mutex_lock(&amp;held), seen by the scheduler "
                        "alone, made by line "),
              std::string::npos);

    // Without the scheduler's view the calls alone show no waker.
    const auto alone = harness::execute({tool, "--trace", dir / "run.trace", "-o", dir / "alone"});
    ASSERT_EQ(alone.exit_code(), 0) << alone.err;
    const auto unseen = wait_line(alone.out, at_wait);
    ASSERT_TRUE(unseen) << alone.out;
    EXPECT_TRUE(ends_with(*unseen, "  no waker seen")) << *unseen;
    const auto redrawn = wait_slice(json::parse(slurp(dir / "alone.json")), at_wait);
    ASSERT_TRUE(redrawn);
    EXPECT_FALSE((*redrawn)["args"].contains("named_by")) << redrawn->dump();
  }
}
#endif

}  // namespace
