// SPDX-License-Identifier: MIT
// The timeline tool runs the program as it would run at the terminal: the
// program reads the tool's standard input and writes to its standard
// error, and its lines are drawn with their stream; a signal at any moment
// draws what was recorded and leaves nothing behind; the summary and the
// picture say how the program ended. The programs are small scripts made
// here, each given as --program.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_data.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>
#endif

namespace {

#ifdef HAVE_TIMELINE
namespace fs = std::filesystem;
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;

// An executable script in `dir`.
std::string script(const ScratchDir &dir, const std::string &name, const std::string &text) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The lines the JSON holds, as (text, fd) in the order written.
std::vector<std::pair<std::string, int>> lines_of(const json &trace) {
  std::vector<std::pair<std::string, int>> lines;
  for (const auto &event : trace["traceEvents"]) {
    if (event.value("cat", "") != "output") continue;
    lines.emplace_back(event["args"]["text"], event["args"].value("fd", 0));
  }
  return lines;
}

// The program reads the line given to the tool, its error reaches the
// tool's standard error, its output the tool's standard output, and both
// lines are drawn, each with its stream. dash writes `echo oops >&2` to a
// descriptor 1 that it made a copy of 2: the stream is what counts.
TEST(TimelineProgram, ReadsTheToolsInputAndWritesToItsErrorAndBothLinesAreDrawn) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto program = script(dir, "ask", "read x\necho \"got $x\"\necho oops >&2\n");
  const auto result = harness::execute({"/bin/sh", "-c", "echo hello | \"$0\" \"$@\"", tool,
                                        "--program", program, "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out.rfind("got hello\n", 0), 0U) << "the program's output first, as it came\n"
                                                    << result.out;
  EXPECT_NE(("\n" + result.err).find("\noops\n"), std::string::npos) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  EXPECT_EQ(lines_of(trace),
            (std::vector<std::pair<std::string, int>>{{"got hello", 1}, {"oops", 2}}));
  // The picture marks the streams where a run wrote to both.
  EXPECT_NE(slurp(dir / "run.svg").find("standard error (fd 2)"), std::string::npos);
  const auto page = harness::page_data(slurp(dir / "run.html"));
  EXPECT_TRUE(std::any_of(page["events"].begin(), page["events"].end(), [](const json &e) {
    return e.value("kind", "") == "write" && e.value("fd", 0) == 2;
  })) << "the page's line of standard error";
}

// How the program ended, told by the summary (the main thread's row), the
// picture and the JSON; the tool itself ends with 0 whatever the program's
// status, having drawn it.
TEST(TimelineProgram, TheSummaryAndThePictureSayHowTheProgramEnded) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const struct {
    const char *name;
    const char *ending;  // the script's last line
    const char *row;     // the main thread's row in the summary ends so
    const char *picture;
    json other;  // the JSON's otherData, but for the program's name
  } cases[] = {
      {"a normal run", "exit 0", "exit_group(0)", "; exit status 0 at ", {{"status", 0}}},
      {"a failed exit", "exit 3", "exit_group(3)", "; exit status 3 at ", {{"status", 3}}},
      {"a run killed by a signal",
       "kill -TERM $$",
       "killed by SIGTERM",
       "Killed by SIGTERM at ",
       {{"signal", "SIGTERM"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = script(dir, "ends", std::string("echo ending\n") + c.ending + "\n");
    const auto result = harness::execute({tool, "--program", program, "-o", dir / "run"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out.rfind("ending\n", 0), 0U) << result.out;
    std::string row;
    for (const auto &line : harness::lines(result.out)) {
      if (row.empty() && line.rfind("main ", 0) == 0) row = line;
    }
    EXPECT_TRUE(row.ends_with(c.row)) << result.out;
    EXPECT_NE(slurp(dir / "run.svg").find(c.picture), std::string::npos);
    auto other = json::parse(slurp(dir / "run.json"))["otherData"];
    for (const auto &[key, value] : c.other.items()) EXPECT_EQ(other[key], value) << key;
  }
}

std::vector<std::string> stat_fields(pid_t pid) {
  return harness::stat_fields(harness::proc_file(pid, pid, "stat"));
}

// The processes of this process group but `except`, from all of /proc.
std::vector<pid_t> group_members(pid_t group, pid_t except) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator("/proc", error)) {
    pid_t pid = 0;
    std::istringstream name(entry.path().filename().string());
    if (!(name >> pid) || pid == except) continue;
    const auto fields = stat_fields(pid);
    // Field 5, the group, after the state and the parent.
    if (fields.size() > 2 && fields[0] != "Z" && fields[2] == std::to_string(group)) {
      found.push_back(pid);
    }
  }
  return found;
}

// SIGINT, SIGTERM and SIGHUP, each before the tool has done anything (sent
// while the tool is started with it blocked, so that it is already pending
// at its first instruction) and mid-run (once the program has written its
// line and made a file): the tool draws what was recorded (nothing, at
// start-up: an empty run, drawn as one) and ends with 128 + the signal.
// Then, while it is ended but not yet reaped (its group still its own),
// nothing is left in its process group or in the groups of those it
// started, nor its tracing instance, nor its scratch directory.
TEST(TimelineSignals, AnySignalAtAnyMomentDrawsWhatWasRecordedAndLeavesNothing) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool at_start : {true, false}) {
      SCOPED_TRACE(std::string(sigabbrev_np(number)) + (at_start ? " at start-up" : " mid-run"));
      const ScratchDir dir;
      fs::create_directory(dir / "tmp");
      const auto program =
          script(dir, "waits", "echo started\n: > \"$0.started\"\nexec sleep 1000\n");
      const std::vector<std::string> command = {tool, "--program", program, "-o", dir / "run"};
      const harness::Options options{.env = {"TMPDIR=" + dir / "tmp"}};
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, number);
      if (at_start) pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      harness::Process running(command, options);
      if (at_start) {
        kill(running.pid(), number);
        pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
      }
      std::vector<pid_t> groups = {running.pid()};
      if (!at_start) {
        while (!fs::exists(program + ".started")) {
          ASSERT_NE(stat_fields(running.pid()).at(0), "Z") << "the tool ended before the program";
          usleep(1000);  // a poll, not a wait for some time to pass
        }
        // The groups of what it started: perf's, where it records with perf.
        std::istringstream children(harness::proc_file(running.pid(), running.pid(), "children"));
        for (pid_t child = 0; children >> child;) {
          const auto fields = stat_fields(child);
          if (fields.size() > 2) groups.push_back(std::stoi(fields[2]));
        }
        kill(running.pid(), number);
      }
      while (stat_fields(running.pid()).at(0) != "Z") usleep(1000);  // a poll
      for (const pid_t group : groups) {
        EXPECT_EQ(group_members(group, running.pid()), std::vector<pid_t>{}) << "group " << group;
      }
      std::error_code error;
      EXPECT_FALSE(fs::exists(
          "/sys/kernel/tracing/instances/multiexample-timeline-" + std::to_string(running.pid()),
          error));
      const auto result = running.wait();
      EXPECT_EQ(result.exit_code(), 128 + number) << result.err;
      EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "no scratch";
      ASSERT_TRUE(fs::exists(dir / "run.svg") && fs::exists(dir / "run.html")) << result.err;
      const auto trace = json::parse(slurp(dir / "run.json"));
      EXPECT_TRUE(trace["otherData"].contains("interrupted_at"));
      if (at_start) {
        EXPECT_EQ(trace["otherData"]["traced"], false);
        EXPECT_EQ(result.out,
                  "interrupted before waits ran: nothing was traced\n"
                  "picture: " +
                      dir / "run.svg" +
                      "\n"
                      "trace events (Perfetto UI, Chrome DevTools): " +
                      dir / "run.json" +
                      "\n"
                      "the run line by line (open it in a browser): " +
                      dir / "run.html" + "\n");
        EXPECT_NE(slurp(dir / "run.svg").find("Interrupted before waits ran: nothing was traced"),
                  std::string::npos);
      } else {
        EXPECT_EQ(lines_of(trace), (std::vector<std::pair<std::string, int>>{{"started", 0}}));
        EXPECT_NE(result.out.find("interrupted at "), std::string::npos) << result.out;
      }
    }
  }
}

// As root the tool records in a tracing instance of its own, and however
// its run ends the instance is gone once the tool has ended: a run drawn to
// its end, a program ended by a signal, and one that never ran (its
// interpreter missing: strace reports the failed exec and the tool an
// error).
TEST(TimelineEnds, NoTracingInstanceOutlivesTheToolHoweverItsRunEnds) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (geteuid() != 0 || access("/sys/kernel/tracing/instances", W_OK) != 0) {
    GTEST_SKIP() << "the tool records in a tracing instance only as root, with tracefs";
  }
  const ScratchDir dir;
  const auto missing = dir / "missing-interpreter";
  std::ofstream(missing) << "#!" << dir / "no-such-shell"
                         << "\necho never\n";
  fs::permissions(missing, fs::perms::owner_all);
  const struct {
    const char *name;
    std::string program;
    int status;
  } cases[] = {
      {"drawn to its end", script(dir, "ends", "echo done\n"), 0},
      {"ended by a signal", script(dir, "killed", "echo dying\nkill -TERM $$\n"), 0},
      {"never ran", missing, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    harness::Process running({tool, "--program", c.program, "-o", dir / "run"}, {});
    const pid_t pid = running.pid();
    const auto result = running.wait();
    EXPECT_EQ(result.exit_code(), c.status) << result.err;
    // A run recorded: the scheduler's view of it was read from the instance.
    if (c.status == 0) {
      EXPECT_EQ(result.err.find("no scheduler view"), std::string::npos) << result.err;
    }
    std::error_code error;
    EXPECT_FALSE(fs::exists(
        "/sys/kernel/tracing/instances/multiexample-timeline-" + std::to_string(pid), error));
  }
}

#endif  // HAVE_TIMELINE

}  // namespace
