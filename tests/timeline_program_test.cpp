// SPDX-License-Identifier: MIT
// The timeline tool on programs other than the demonstration, named after
// -- as strace takes them, with arguments of their own: the learner
// programs of tests/learners. The arguments reach the program as given;
// a program that never ends is stopped by the tool at a signal and drawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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
const std::string learners = LEARNERS_DIR;

// The lines the JSON holds, in the order written.
std::vector<std::string> lines_of(const json &trace) {
  std::vector<std::string> lines;
  for (const auto &event : trace["traceEvents"]) {
    if (event.value("cat", "") == "output") lines.push_back(event["args"]["text"]);
  }
  return lines;
}

// The summary's row of the main thread.
std::string main_row(const std::string &out) {
  for (const auto &line : harness::lines(out)) {
    if (line.rfind("main ", 0) == 0) return line;
  }
  return "";
}

// However the program is named, its arguments reach it verbatim, through
// strace and through taskset: spaces, an empty one, leading dashes, "--"
// and options of the tool's own. args prints each and exits with their
// number.
TEST(TimelineCommand, TheProgramGetsItsArgumentsAsGiven) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const std::string cpu = std::to_string(harness::first_allowed_cpu());
  const struct {
    const char *name;
    std::vector<std::string> command;  // after the tool's -o
    std::vector<std::string> lines;
  } cases[] = {
      {"a path after --", {"--", learners + "/args", "a", "b c", "", "-x"}, {"a", "b c", "", "-x"}},
      {"a name on PATH, on one CPU",
       {"--cpus", cpu, "--", "args", "--", "-o", "elsewhere", "--cpus"},
       {"--", "-o", "elsewhere", "--cpus"}},
      {"--program", {"--program", learners + "/args"}, {}},
  };
  const char *path = std::getenv("PATH");
  const harness::Options options{
      .env = {"PATH=" + learners + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    std::vector<std::string> command = {tool, "-o", dir / "run"};
    command.insert(command.end(), c.command.begin(), c.command.end());
    const auto result = harness::execute(command, options);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"run.html", "run.json", "run.svg"}));
    const auto trace = json::parse(slurp(dir / "run.json"));
    EXPECT_EQ(lines_of(trace), c.lines);
    EXPECT_EQ(trace["otherData"]["status"], c.lines.size());
    EXPECT_TRUE(
        main_row(result.out).ends_with("exit_group(" + std::to_string(c.lines.size()) + ")"))
        << result.out;
  }
}

// A program that never ends, stopped by SIGINT to the tool once its first
// line has reached the tool's output: the run is drawn as far as it went,
// the summary says the tool stopped it, and the tool ends as a program
// ended by SIGINT does.
TEST(TimelineCommand, AProgramThatNeverEndsIsStoppedAtASignalAndDrawn) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  int seen[2] = {-1, -1};  // the tool's output, as it comes
  ASSERT_EQ(pipe2(seen, O_CLOEXEC | O_NONBLOCK), 0);
  process::Options options;
  options.echo = seen[1];
  process::Child running({tool, "-o", dir / "run", "--", learners + "/h2_forever"}, options);
  std::string so_far;
  bool sent = false;
  const auto result = running.wait([&] {
    char buffer[4096];
    for (ssize_t n = 0; (n = read(seen[0], buffer, sizeof buffer)) > 0;) {
      so_far.append(buffer, static_cast<std::size_t>(n));
    }
    if (!sent && so_far.find("started\n") != std::string::npos) {
      kill(running.pid(), SIGINT);
      sent = true;
    }
  });
  close(seen[0]);
  close(seen[1]);
  ASSERT_TRUE(sent) << "the program's line never came: " << result.out << result.err;
  EXPECT_EQ(result.exit_code(), 128 + SIGINT) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  EXPECT_EQ(lines_of(trace), std::vector<std::string>{"started"});
  EXPECT_TRUE(trace["otherData"].contains("interrupted_at"));
  EXPECT_FALSE(trace["otherData"].contains("signal"));
  EXPECT_NE(result.out.find(": the tool stopped the run at SIGINT, "), std::string::npos)
      << result.out;
  EXPECT_TRUE(main_row(result.out).ends_with(" interrupted")) << result.out;
  // The worker's pause: interrupted by the signal the tool ended it with,
  // where strace saw the call come back, else still waiting when the run
  // was interrupted, never said to have waited until the process ended.
  std::size_t pauses = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") != "wait" || e.value("name", "").rfind("pause", 0) != 0) continue;
    const auto ended = e["args"].value("ended", "");
    EXPECT_TRUE(ended == "woken by a signal" ||
                ended == "still waiting when the run was interrupted")
        << e.dump();
    ++pauses;
  }
  EXPECT_EQ(pauses, 1U);
}

// The line of a learner's source that holds the marker comment, from 1.
int marked_line(const std::string &source, const std::string &marker) {
  int number = 0;
  for (const auto &line : harness::lines(slurp(source))) {
    ++number;
    if (line.find(marker) != std::string::npos) return number;
  }
  return 0;
}

// The JSON's events of one category on one thread.
std::vector<json> events_of(const json &trace, const std::string &cat, long tid) {
  std::vector<json> found;
  for (const auto &event : trace["traceEvents"]) {
    if (event.value("cat", "") == cat && event.value("tid", 0L) == tid) found.push_back(event);
  }
  return found;
}

// A worker that faults, aborts or divides by zero while the main thread
// waits to join it: the run is drawn as the program ended it, by that
// signal, in that thread, at the line that made it (found in the source by
// its marker comment); the worker's life ends at the signal, the main
// thread's with the process; nothing says the run was interrupted, and the
// tool, which was not, ends with 0. strace's stack at the signal is the
// signal's, not a stray one.
TEST(TimelineSignals, AFatalSignalIsTheRunsEndingInTheThreadItHitAtItsLine) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const struct {
    const char *program;
    const char *marker;
    const char *signal;
    const char *cause;
  } cases[] = {
      {"h2_crash", "/* faults */", "SIGSEGV", "null pointer, SEGV_MAPERR"},
      {"h2_abort", "/* aborts */", "SIGABRT", "abort(), SI_TKILL"},
      {"h2_fpe", "/* divides */", "SIGFPE", "integer division by zero, FPE_INTDIV"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    const std::string source = std::string(SOURCE_DIR) + "/tests/learners/" + c.program + ".c";
    const int line = marked_line(source, c.marker);
    ASSERT_GT(line, 0) << "no " << c.marker << " in " << source;
    const std::string place = std::string(c.program) + ".c:" + std::to_string(line);
    const ScratchDir dir;
    const auto result =
        harness::execute({tool, "-o", dir / "run", "--save-trace", dir / "run.trace",
                          "--save-sched", dir / "run.sched", "--", learners + "/" + c.program});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err.find("follows no system call"), std::string::npos) << result.err;

    const auto trace = json::parse(slurp(dir / "run.json"));
    const auto &other = trace["otherData"];
    EXPECT_EQ(other.value("signal", ""), c.signal);
    EXPECT_EQ(other.value("cause", ""), c.cause);
    EXPECT_TRUE(other.value("source", "").ends_with("/" + place)) << other;
    long pid = 0;
    long worker = 0;
    for (const auto &event : trace["traceEvents"]) {
      if (event["name"] == "thread_name" && event["args"]["name"] == "main") pid = event["tid"];
      if (event["name"] == "thread_name" && event["args"]["name"] == "thread 2") {
        worker = event["tid"];
      }
    }
    ASSERT_NE(worker, 0);
    EXPECT_NE(worker, pid);
    EXPECT_EQ(other.value("thread", 0L), worker) << "the worker, not the main thread";
    const auto killed = events_of(trace, "exit", worker);
    ASSERT_EQ(killed.size(), 1U);
    EXPECT_EQ(killed[0]["name"], std::string("killed by ") + c.signal);
    EXPECT_EQ(killed[0]["ts"], other["killed_at"]);
    // Nothing of the thread's runs on past the signal that ended it.
    for (const auto &event : trace["traceEvents"]) {
      if (event.value("tid", 0L) != worker || !event.contains("ts")) continue;
      EXPECT_LE(event["ts"].get<long>() + event.value("dur", 0L), other["killed_at"].get<long>())
          << event;
    }

    std::string worker_row;
    std::string main_row;
    std::string told;
    const std::string says = std::string("thread 2 killed by ") + c.signal + " (" + c.cause + ")";
    for (const auto &text : harness::lines(result.out)) {
      if (text.rfind("thread 2 ", 0) == 0 && worker_row.empty()) worker_row = text;
      if (text.rfind("main ", 0) == 0 && main_row.empty()) main_row = text;
      if (text.rfind(says, 0) == 0) told = text;
    }
    EXPECT_TRUE(worker_row.ends_with(std::string("killed by ") + c.signal)) << result.out;
    EXPECT_TRUE(main_row.ends_with("ended with the process")) << result.out;
    EXPECT_NE(told.find("/" + place + " ("), std::string::npos) << result.out;
    for (const auto &[what, text] :
         {std::pair{"the summary", result.out}, std::pair{"the JSON", slurp(dir / "run.json")},
          std::pair{"the picture", slurp(dir / "run.svg")}}) {
      EXPECT_EQ(text.find("nterrupted"), std::string::npos) << what;
    }
    EXPECT_NE(slurp(dir / "run.svg").find(says), std::string::npos);
    // The picture, as its reader sees it: the signal's mark says it once
    // in the lanes (the process's end beside it says no more), and each
    // note's line stays within the picture's width.
    const auto svg = slurp(dir / "run.svg");
    const std::string mark = std::string(">killed by ") + c.signal + "</text>";
    std::size_t marks = 0;
    for (auto at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) ++marks;
    EXPECT_EQ(marks, 2U) << "the mark's and the legend's";
    const std::regex note(R"re(<text class="note"[^>]*>([^<]*)</text>)re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), note); it != std::sregex_iterator();
         ++it) {
      EXPECT_LE((*it)[1].length(), 150) << (*it)[1];
    }

    // The saved trace keeps the signal's frames resolved, and draws the
    // same again.
    const auto saved = slurp(dir / "run.trace");
    const auto signal_line = saved.find(std::string(" --- ") + c.signal + " {");
    ASSERT_NE(signal_line, std::string::npos);
    const auto frames = saved.substr(signal_line, saved.find(" +++ ", signal_line) - signal_line);
    EXPECT_NE(frames.find("/" + place + "\n"), std::string::npos) << frames;
    const auto again = harness::execute(
        {tool, "--trace", dir / "run.trace", "--sched", dir / "run.sched", "-o", dir / "again"});
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    EXPECT_EQ(slurp(dir / "again.json"), slurp(dir / "run.json"));
    EXPECT_EQ(slurp(dir / "again.svg"), slurp(dir / "run.svg"));
  }
}

// The program's process below `pid` (strace's child), by the program's
// name: what a user's kill(1) would find.
pid_t descendant(pid_t pid, const std::string &name) {
  std::vector<pid_t> below = {pid};
  while (!below.empty()) {
    const pid_t parent = below.back();
    below.pop_back();
    std::istringstream children(harness::proc_file(parent, parent, "children"));
    for (pid_t child = 0; children >> child;) {
      if (harness::proc_text("/proc/" + std::to_string(child) + "/comm") == name + "\n") {
        return child;
      }
      below.push_back(child);
    }
  }
  return 0;
}

// A signal from outside the program (a user's kill while the tool runs,
// once the program's line has come): the tool was not interrupted and ends
// with 0, and the run is drawn as killed by it from outside, SIGKILL too,
// which is how the tool itself stops a run; no word says interrupted.
TEST(TimelineSignals, ASignalFromOutsideIsToldSoAndTheToolWasNotInterrupted) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const struct {
    int number;
    const char *row;    // how the main thread ended
    const char *words;  // in the summary's line of the ending
  } cases[] = {
      {SIGKILL, "killed by SIGKILL from outside", "killed by SIGKILL from outside at "},
      {SIGTERM, "killed by SIGTERM", " from outside, SI_USER)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(sigabbrev_np(c.number));
    const ScratchDir dir;
    int seen[2] = {-1, -1};
    ASSERT_EQ(pipe2(seen, O_CLOEXEC | O_NONBLOCK), 0);
    process::Options options;
    options.echo = seen[1];
    process::Child running({tool, "-o", dir / "run", "--", learners + "/h2_forever"}, options);
    std::string so_far;
    bool sent = false;
    const auto result = running.wait([&] {
      char buffer[4096];
      for (ssize_t n = 0; (n = read(seen[0], buffer, sizeof buffer)) > 0;) {
        so_far.append(buffer, static_cast<std::size_t>(n));
      }
      if (!sent && so_far.find("started\n") != std::string::npos) {
        if (const pid_t program = descendant(running.pid(), "h2_forever")) {
          kill(program, c.number);
          sent = true;
        }
      }
    });
    close(seen[0]);
    close(seen[1]);
    ASSERT_TRUE(sent) << result.out << result.err;
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_TRUE(main_row(result.out).ends_with(c.row)) << result.out;
    EXPECT_NE(result.out.find(c.words), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("nterrupted"), std::string::npos) << result.out;
    const auto trace = json::parse(slurp(dir / "run.json"));
    EXPECT_EQ(trace["otherData"].value("signal", ""),
              sigabbrev_np(c.number) == nullptr ? "" : "SIG" + std::string(sigabbrev_np(c.number)));
  }
}

#endif  // HAVE_TIMELINE

}  // namespace
