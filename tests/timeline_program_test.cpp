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

std::optional<std::string> unavailable() {
  if (auto why = harness::not_native()) return why;
  if (tool.empty()) return "the timeline tool is not built here";
  return {};
}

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
  if (const auto why = unavailable()) GTEST_SKIP() << *why;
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
  if (const auto why = unavailable()) GTEST_SKIP() << *why;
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
}

#endif  // HAVE_TIMELINE

}  // namespace
