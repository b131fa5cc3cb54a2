// SPDX-License-Identifier: MIT
// The timeline tool on learners' programs that make processes and change
// them: a fork's child drawn as a process of its own, with its own end, an
// exec drawn as the program changing (and the scheduler's view followed
// across it), and a join that found its worker long ended drawn where the
// main thread came to it. Each program is a fixture of tests/learners/;
// the lines expected are found by their marker comments there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>
#endif

namespace {

#ifdef HAVE_TIMELINE
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;

// "h4_fork.c:27": the line of the learner's source that holds the marker.
std::string line_of(const std::string &learner, const std::string &marker) {
  std::ifstream in(std::string(SOURCE_DIR) + "/tests/learners/" + learner + ".c");
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.find("/* " + marker + " */") != std::string::npos) {
      return learner + ".c:" + std::to_string(number);
    }
  }
  ADD_FAILURE() << "no marker \"" << marker << "\" in " << learner << ".c";
  return "?";
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Drawn {
  harness::Result result;
  json trace;
  std::string svg;
};

// The learner drawn by the tool, its trace saved beside the drawing.
Drawn draw(const ScratchDir &dir, const std::string &learner,
           const std::vector<std::string> &options = {}) {
  std::vector<std::string> command = {
      tool,           "--program",       std::string(LEARNERS_DIR) + "/" + learner,
      "--save-trace", dir / "run.trace", "-o",
      dir / "run"};
  command.insert(command.end(), options.begin(), options.end());
  auto result = harness::execute(command);
  Drawn drawn{result, json::object(), {}};
  if (result.exit_code() != 0) return drawn;
  drawn.trace = json::parse(slurp(dir / "run.json"));
  drawn.svg = slurp(dir / "run.svg");
  return drawn;
}

// The first event of this name (and phase, where given).
json event(const json &trace, const std::string &name, const std::string &phase = "") {
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("name", "") == name && (phase.empty() || e.value("ph", "") == phase)) return e;
  }
  ADD_FAILURE() << "no event \"" << name << "\"";
  return json::object();
}

std::int64_t ts(const json &e) { return e.value("ts", std::int64_t{-1}); }

// The output lines of the JSON, as (text, time, pid).
struct Printed {
  std::string text;
  std::int64_t at;
  long pid;
};
std::vector<Printed> lines_of(const json &trace) {
  std::vector<Printed> lines;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "output") lines.push_back({e["args"]["text"], ts(e), e["pid"]});
  }
  return lines;
}

// The parent exits 0 after its worker; the child it forked prints and
// exits with 3: the run's status is the parent's, the child a process of
// its own, its end its own, the fork tied to its line.
TEST(TimelineProcesses, ForkedChildIsAProcessOfItsOwnAndItsExitEndsOnlyIt) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto drawn = draw(dir, "h4_fork");
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  const auto &trace = drawn.trace;
  EXPECT_EQ(trace["otherData"]["status"], 0);
  const auto &processes = trace["otherData"]["processes"];
  ASSERT_EQ(processes.size(), 2U) << processes.dump();
  const long parent = processes[0]["pid"];
  const long child = processes[1]["pid"];
  EXPECT_EQ(processes[0]["status"], 0);
  EXPECT_EQ(processes[1]["parent"], parent);
  EXPECT_EQ(processes[1]["status"], 3);
  EXPECT_EQ(processes[1]["ended"], "exited with 3");
  EXPECT_TRUE(ends_with(processes[1].value("forked_from", ""), line_of("h4_fork", "the fork")))
      << processes[1].dump();

  // The child's line is of its own process; the parent's of the parent.
  for (const auto &line : lines_of(trace)) {
    EXPECT_EQ(line.pid, line.text == "child says hello" ? child : parent) << line.text;
  }
  const auto named = event(trace, "process_name", "M");
  bool child_named = false;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("name", "") == "process_name" && e["pid"] == child) {
      child_named = e["args"]["name"] == "child " + std::to_string(child) + " (h4_fork)";
    }
  }
  EXPECT_TRUE(child_named) << named.dump();

  // The fork's flow: from the parent's call, at its line, to the child.
  const auto forked = event(trace, "fork", "s");
  const auto started = event(trace, "fork", "f");
  const auto call = event(trace, "clone: makes child " + std::to_string(child));
  EXPECT_EQ(forked["pid"], parent);
  EXPECT_EQ(forked["tid"], parent);
  EXPECT_EQ(ts(forked), ts(call));
  EXPECT_TRUE(ends_with(call["args"].value("source", ""), line_of("h4_fork", "the fork")));
  EXPECT_EQ(started["pid"], child);
  EXPECT_EQ(started["tid"], child);
  EXPECT_LE(ts(forked), ts(started));

  // The child's exit ends the child alone: the parent's worker ends after
  // it, and the parent's own exit_group ends the run.
  const auto child_end = event(trace, "child " + std::to_string(child) + " exited with 3");
  EXPECT_EQ(child_end["pid"], child);
  EXPECT_TRUE(ends_with(child_end["args"].value("source", ""), line_of("h4_fork", "child's exit")));
  const auto worker_exit = event(trace, "exit(0)");
  const auto run_end = event(trace, "exit_group(0)");
  EXPECT_EQ(run_end["pid"], parent);
  EXPECT_LT(ts(child_end), ts(worker_exit));
  EXPECT_LT(ts(worker_exit), ts(run_end));

  // The summary tells the same, a line for the child; the picture gives it
  // a heading of its own.
  const auto &out = drawn.result.out;
  EXPECT_NE(out.find("child " + std::to_string(child) + " (forked at "), std::string::npos) << out;
  EXPECT_NE(out.find(line_of("h4_fork", "the fork") + ", "), std::string::npos) << out;
  EXPECT_NE(out.find("): exited with 3 at "), std::string::npos) << out;
  EXPECT_NE(out.find("(pid " + std::to_string(parent) + "): exited with 0 at"), std::string::npos)
      << out;
  // The parent's wait for it, woken by its exit at its line.
  const auto woken = "woken by child " + std::to_string(child) + "'s exit at ";
  const auto wait = out.find(woken);
  ASSERT_NE(wait, std::string::npos) << out;
  const auto where = out.substr(wait + woken.size(), out.find('\n', wait) - wait - woken.size());
  EXPECT_TRUE(ends_with(where, line_of("h4_fork", "child's exit"))) << where;
  EXPECT_NE(drawn.svg.find(">Child " + std::to_string(child) + " (h4_fork), forked by main"),
            std::string::npos);
  EXPECT_NE(drawn.svg.find("url(#arrow-fork)"), std::string::npos);
}

// A child that returns from main ends in the C library's exit_group, made
// inside _start, which no line of the program's called: the parent's wait
// for it is woken by that exit_group, not by a function of the startup
// code's (tests/learners/n4_fork_return.c).
TEST(TimelineProcesses, AChildThatReturnedFromMainWakesItsParentByItsExitGroup) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto drawn = draw(dir, "n4_fork_return");
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  const auto &out = drawn.result.out;
  std::size_t waits = 0;
  for (const auto &line : harness::lines(out)) {
    if (line.find("waitpid(child ") == std::string::npos) continue;
    EXPECT_NE(line.find(line_of("n4_fork_return", "the wait") + "  "), std::string::npos) << line;
    EXPECT_TRUE(ends_with(line, "'s exit_group")) << line;
    ++waits;
  }
  EXPECT_EQ(waits, 1U) << out;
  EXPECT_EQ(out.find("__libc_start"), std::string::npos) << out;
}

// The program prints a line and becomes /bin/echo: the run is drawn, the
// exec marked at its line, echo's line after it. As root, with the
// scheduler's view by either recorder: the tracing instance follows the
// task by pid, so that it holds the main thread's time on a CPU as echo;
// perf keeps the program's name, and the clocks are aligned on the write
// before the exec.
TEST(TimelineProcesses, ExecIsDrawnAsTheProgramChanging) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const std::string perf = PERF_PATH;
  const struct {
    const char *recorder;
    std::vector<std::string> options;
    bool follows_pids;
  } cases[] = {{"tracefs", {}, true}, {"perf", {"--perf", perf}, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.recorder);
    if (!c.follows_pids && perf.empty()) continue;
    const ScratchDir dir;
    const auto drawn = draw(dir, "h4_exec", c.options);
    ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
    const auto &trace = drawn.trace;
    EXPECT_EQ(trace["otherData"]["status"], 0);
    const auto exec = event(trace, "execve(/bin/echo)");
    EXPECT_EQ(exec.value("cat", ""), "exec");
    EXPECT_TRUE(ends_with(exec["args"].value("source", ""), line_of("h4_exec", "the exec")))
        << exec.dump();
    const auto lines = lines_of(trace);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].text, "before exec");
    EXPECT_EQ(lines[1].text, "hello");
    EXPECT_LT(lines[0].at, ts(exec));
    EXPECT_LE(ts(exec), lines[1].at);
    const auto &out = drawn.result.out;
    EXPECT_NE(out.find("main: execve(/bin/echo) at "), std::string::npos) << out;
    EXPECT_NE(out.find("echo runs from here on"), std::string::npos) << out;
    EXPECT_NE(drawn.svg.find("<title>h4_exec, then echo: one run of"), std::string::npos);

    if (geteuid() != 0) continue;
    EXPECT_NE(out.find("scheduler: aligned with strace on "), std::string::npos)
        << out << drawn.result.err;
    bool ran_as_echo = false;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") == "sched" && e["args"]["tid"] == exec["tid"] &&
          ts(e) + e.value("dur", 0) > lines[1].at) {
        ran_as_echo = true;
      }
    }
    if (c.follows_pids) {
      EXPECT_TRUE(ran_as_echo) << "no time on a CPU after echo's write began";
    }
  }
}

// "1798084002.305228" -> µs.
std::int64_t micros(const std::string &seconds) {
  const auto dot = seconds.find('.');
  return std::stoll(seconds.substr(0, dot)) * 1000000 + std::stoll(seconds.substr(dot + 1));
}

// The main thread joins its worker only after the kernel no longer knows
// it, and after a sleep: the join, which makes no system call, is seen by
// a uprobe on pthread_join, and drawn after the sleep, not at the
// worker's creation, and before the line after it. (Without the probes a
// learner's join that made no wait is not drawn at all: nothing tells it
// from a thread never joined.) Its name puts it with the uprobes' tests,
// which run alone.
TEST(TimelineUprobes, JoinThatFindsItsThreadLongEndedIsDrawnAtItsCall) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (geteuid() != 0) GTEST_SKIP() << "uprobes need root";
  const ScratchDir dir;
  const auto drawn = draw(dir, "h4_late_join", {"--uprobes"});
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  // The sleep's entry, from the saved trace, in the run's time.
  std::ifstream saved(dir / "run.trace");
  std::int64_t start = -1;
  std::int64_t sleep = -1;
  for (std::string text; std::getline(saved, text);) {
    std::istringstream words(text);
    std::string pid;
    std::string time;
    std::string call;
    if (!(words >> pid >> time >> call) || text[0] == ' ') continue;
    if (start < 0 && call.rfind("execve(", 0) == 0) start = micros(time);
    if (call.rfind("clock_nanosleep(", 0) == 0 || call.rfind("nanosleep(", 0) == 0)
      sleep = micros(time) - start;
  }
  ASSERT_GE(sleep, 0) << "no sleep in the trace";
  const auto &trace = drawn.trace;
  const auto join = event(trace, "pthread_join(thread 2): already ended");
  const auto created = event(trace, "create thread 2");
  const auto exited = event(trace, "exit(0)");
  const auto lines = lines_of(trace);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[1].text, "joined");
  EXPECT_LT(ts(created), ts(exited));
  EXPECT_LT(ts(exited), sleep);
  EXPECT_GT(ts(join), sleep);
  EXPECT_LE(ts(join), lines[1].at);
  EXPECT_NE(drawn.result.out.find("pthread_join(thread 2): found it already ended at "),
            std::string::npos)
      << drawn.result.out;
}

#endif

}  // namespace
