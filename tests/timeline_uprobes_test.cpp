// SPDX-License-Identifier: MIT
// The thread library's calls that make no system call, which strace cannot
// see, drawn from uprobes as root: a worker's pthread_exit at its line, an
// uncontended lock at its line; saved with the scheduler's events and
// drawn the same again; without root, one line of the summary says what is
// not seen and why. However the run ends, no probe is left in the kernel.
// They run alone (tests/CMakeLists.txt): a uprobe's breakpoint is written
// into every process that maps the C library, valgrind's included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_data.hpp"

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
const std::string variant = std::string(VARIANTS_DIR) + "/multiexample-pthread-exit";
const std::string variant_source =
    std::string(VARIANTS_DIR) + "/variants/multiexample-pthread-exit.cpp";
const std::string uncontended = learners + "/h6_uncontended";
const std::string uncontended_source = std::string(SOURCE_DIR) + "/tests/learners/h6_uncontended.c";
constexpr const char *uprobe_events = "/sys/kernel/tracing/uprobe_events";

const std::string not_seen =
    "calls that make no system call (an uncontended lock, pthread_exit, a join of an ended "
    "thread) are not seen: ";

// Why the tool cannot probe here: uprobes are root's, through the tracing
// file system, in a kernel built with them.
std::optional<std::string> no_uprobes() {
  if (auto why = harness::no_timeline()) return why;
  if (geteuid() != 0) return "uprobes need root";
  if (access(uprobe_events, W_OK) != 0) return "no uprobe_events in the tracing file system";
  return {};
}

// The number of the source's line that holds this code, not in a comment.
std::string line_of(const std::string &path, const std::string &code) {
  const auto text = harness::lines(slurp(path));
  const auto at = std::find_if(text.begin(), text.end(), [&](const std::string &line) {
    const auto found = line.find(code);
    return found != std::string::npos && line.find("//") > found && line.find("/*") > found;
  });
  return at == text.end() ? "" : std::to_string(at - text.begin() + 1);
}

struct Drawn {
  harness::Result result;
  pid_t tool_pid = 0;
};

// The tool run to its end, its pid kept: the name of its probes' group.
Drawn draw(const std::vector<std::string> &args, const harness::Options &options = {}) {
  std::vector<std::string> command = {tool};
  command.insert(command.end(), args.begin(), args.end());
  harness::Process running(command, options);
  const pid_t pid = running.pid();
  return {running.wait(), pid};
}

// The probes the tool of this pid defined, as the kernel lists them.
std::vector<std::string> probes_left(pid_t tool_pid) {
  std::vector<std::string> left;
  for (const auto &line : harness::lines(slurp(uprobe_events))) {
    if (line.find("multiexample_timeline_" + std::to_string(tool_pid) + "/") != std::string::npos) {
      left.push_back(line);
    }
  }
  return left;
}

std::vector<json> events_of(const json &trace, const std::string &cat, const std::string &name) {
  std::vector<json> found;
  for (const auto &event : trace["traceEvents"]) {
    if (event.value("cat", "") == cat && event.value("name", "") == name) found.push_back(event);
  }
  return found;
}

// Whether a line of the text begins with `start`.
bool has_line(const std::string &text, const std::string &start) {
  const auto all = harness::lines(text);
  return std::any_of(all.begin(), all.end(),
                     [&start](const std::string &line) { return line.starts_with(start); });
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The pthread_exit variant: each worker ends in pthread_exit, after which
// the thread library's own exit, the only system call strace sees, comes
// from no line of the program. Each worker's end is drawn at its
// pthread_exit line, and said to be one; saved, the run draws the same
// without the program.
TEST(TimelineUprobes, EachWorkersEndCarriesItsPthreadExitLineAndRedrawsTheSame) {
  if (const auto why = no_uprobes()) GTEST_SKIP() << *why;
  const auto line = line_of(variant_source, "pthread_exit(");
  ASSERT_FALSE(line.empty());
  // A copy of the program, removed before the run is drawn again: the
  // saved traces alone hold its lines.
  const ScratchDir dir;
  const std::string program = dir / "multiexample-pthread-exit";
  std::filesystem::copy_file(variant, program);
  const auto live = draw({"--uprobes", "--program", program, "--save-trace", dir / "trace",
                          "--save-sched", dir / "sched", "--output", dir / "live"});
  ASSERT_EQ(live.result.exit_code(), 0) << live.result.err;
  EXPECT_EQ(probes_left(live.tool_pid), std::vector<std::string>{});
  const auto trace = json::parse(slurp(dir / "live.json"));
  const auto exits = events_of(trace, "exit", "exit(0)");
  ASSERT_EQ(exits.size(), 4U);
  for (const auto &exit : exits) {
    EXPECT_EQ(exit["args"].value("by", ""), "pthread_exit") << exit.dump();
    EXPECT_TRUE(ends_with(exit["args"].value("source", ""), ".cpp:" + line)) << exit.dump();
  }
  EXPECT_EQ(events_of(trace, "library", "pthread_exit").size(), 4U);
  std::size_t rows = 0;
  for (const auto &row : harness::lines(live.result.out)) {
    if (row.starts_with("worker ") && ends_with(row, "pthread_exit: exit(0)")) ++rows;
  }
  EXPECT_EQ(rows, 4U) << live.result.out;
  EXPECT_NE(slurp(dir / "sched").find("probe_libc:pthread_exit: "), std::string::npos);

  std::filesystem::remove(program);
  const auto again =
      draw({"--trace", dir / "trace", "--sched", dir / "sched", "--output", dir / "again"});
  ASSERT_EQ(again.result.exit_code(), 0) << again.result.err;
  EXPECT_EQ(slurp(dir / "again.json"), slurp(dir / "live.json"));
  EXPECT_EQ(slurp(dir / "again.svg"), slurp(dir / "live.svg"));
}

// With pthread_exit probed, a thread that left through the thread
// library's exit path without calling it returned from its start function:
// said so where, without uprobes, it could have been either; one that
// called it is told as before.
TEST(TimelineUprobes, AThreadThatReturnedIsToldSoWherePthreadExitWasWatchedFor) {
  if (const auto why = no_uprobes()) GTEST_SKIP() << *why;
  const struct {
    const char *learner;
    const char *by;
  } cases[] = {{"k3_returns", "return"}, {"k3_pthread_exit", "pthread_exit"}};
  const ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.learner);
    const auto run =
        draw({"--uprobes", "--program", learners + "/" + c.learner, "-o", dir / "run"});
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.err;
    const auto exits = events_of(json::parse(slurp(dir / "run.json")), "exit", "exit(0)");
    ASSERT_EQ(exits.size(), 1U);
    EXPECT_EQ(exits.front()["args"].value("by", ""), c.by) << exits.front().dump();
    std::size_t rows = 0;
    for (const auto &row : harness::lines(run.result.out)) {
      if (row.starts_with("thread 2 ") && ends_with(row, std::string("  ") + c.by + ": exit(0)")) {
        ++rows;
      }
    }
    EXPECT_EQ(rows, 1U) << run.result.out;
  }
}

// One thread locks and unlocks a mutex no other wants: no futex call is
// made, yet the lock is drawn at its line.
TEST(TimelineUprobes, UncontendedLockIsDrawnAtItsLineThoughNoSystemCallWasMade) {
  if (const auto why = no_uprobes()) GTEST_SKIP() << *why;
  const auto line = line_of(uncontended_source, "pthread_mutex_lock(&lock)");
  ASSERT_FALSE(line.empty());
  const ScratchDir dir;
  const auto drawn = draw({"--uprobes", "--program", uncontended, "--save-trace", dir / "trace",
                           "--output", dir / "run"});
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  EXPECT_EQ(probes_left(drawn.tool_pid), std::vector<std::string>{});
  const auto trace = json::parse(slurp(dir / "run.json"));
  const auto locks = events_of(trace, "library", "pthread_mutex_lock");
  ASSERT_EQ(locks.size(), 1U) << "the program's one lock";
  const auto &lock = locks[0];
  EXPECT_TRUE(ends_with(lock["args"].value("source", ""), "h6_uncontended.c:" + line))
      << lock.dump();
  // Its object named as a wait's is: the program's variable.
  EXPECT_EQ(lock["args"].value("object", ""), "lock") << lock.dump();
  // The thread that locked made no futex call: strace alone saw nothing.
  const std::string tid = std::to_string(lock["tid"].get<long>());
  for (const auto &call : harness::lines(slurp(dir / "trace"))) {
    if (call.starts_with(tid + " ")) {
      EXPECT_EQ(call.find("futex("), std::string::npos) << call;
    }
  }
  EXPECT_NE(slurp(dir / "run.svg").find("pthread_mutex_lock(&amp;lock)"), std::string::npos);
  const auto page = harness::page_data(slurp(dir / "run.html"));
  EXPECT_TRUE(std::any_of(page["events"].begin(), page["events"].end(), [](const json &e) {
    return e.value("function", "") == "pthread_mutex_lock";
  })) << "the page's lock";
}

// Each probe is a breakpoint in every process that maps the C library: the
// tool puts one only on the functions the program takes from it (here four
// of them), on pthread_exit, which it always watches for, and on the
// program's entry. The program counts them while it runs.
TEST(TimelineUprobes, OnlyTheFunctionsTheProgramCallsAreProbed) {
  if (const auto why = no_uprobes()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto drawn = draw({"--uprobes", "--output", dir / "run", "--", learners + "/m2_probes"});
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  EXPECT_NE(drawn.result.out.find("probes: 6\n"), std::string::npos) << drawn.result.out;
  EXPECT_EQ(probes_left(drawn.tool_pid), std::vector<std::string>{});
}

// The program given arguments is probed as itself, not as its last
// argument: each of its threads' creations and joins is seen.
TEST(TimelineUprobes, AProgramGivenArgumentsIsProbedAsItself) {
  if (const auto why = no_uprobes()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto drawn =
      draw({"--uprobes", "--output", dir / "run", "--", learners + "/args", "one", "two"});
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  const auto &out = drawn.result.out;
  EXPECT_EQ(out.find(" are not seen"), std::string::npos) << out;
  EXPECT_NE(out.find("thread library calls seen by uprobes, from the program's lines: "),
            std::string::npos)
      << out;
  const auto trace = json::parse(slurp(dir / "run.json"));
  EXPECT_EQ(events_of(trace, "library", "pthread_join").size(), 2U);
  EXPECT_EQ(probes_left(drawn.tool_pid), std::vector<std::string>{});
}

// A learner's main thread shares its own locals with a worker by pointer:
// a mutex, `lock`, and a structure holding a condition variable,
// `gate.ready`. With the probes, the frame of main's that called the
// thread library is placed, and the worker's waits on them read as the
// program names them, at their lines, in the JSON, the summary and the
// picture, and again redrawn from the saved traces; without them, by
// address, said to be no variable of the program.
struct StackRun {
  const char *what;
  bool probed;
  bool redrawn;  // from the traces saved by a probed run
};

void PrintTo(const StackRun &row, std::ostream *out) { *out << row.what; }

class StackNames : public ::testing::TestWithParam<StackRun> {};

TEST_P(StackNames, MainsLocalsNameTheWorkersWaitsOnlyWhereItsFrameIsKnown) {
  const auto &row = GetParam();
  if (const auto why = row.probed ? no_uprobes() : harness::no_timeline()) GTEST_SKIP() << *why;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/m2_stack.c";
  const auto at_lock = "m2_stack.c:" + line_of(source, "pthread_mutex_lock(job->lock);");
  const auto at_ready = "m2_stack.c:" + line_of(source, "pthread_cond_wait(&job->gate->ready");
  const auto at_unlock = "m2_stack.c:" + line_of(source, "pthread_mutex_unlock(&lock); /* wake");
  const auto at_signal = "m2_stack.c:" + line_of(source, "pthread_cond_signal(&gate.ready);");
  const ScratchDir dir;
  std::vector<std::string> args = {"--program", learners + "/m2_stack", "--output", dir / "run"};
  if (row.probed) {
    args.insert(args.end(),
                {"--uprobes", "--save-trace", dir / "trace", "--save-sched", dir / "sched"});
  }
  auto drawn = draw(args);
  ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  if (row.redrawn) {
    drawn = draw({"--trace", dir / "trace", "--sched", dir / "sched", "--output", dir / "run"});
    ASSERT_EQ(drawn.result.exit_code(), 0) << drawn.result.err;
  }
  const auto trace = json::parse(slurp(dir / "run.json"));
  const auto svg = slurp(dir / "run.svg");
  struct Wait {
    std::string call;
    std::string at;
    std::string variable;  // as the program names it
    std::string waker;     // main's call that ended it
    std::string woken_at;
  };
  for (const auto &wait :
       {Wait{"pthread_mutex_lock", at_lock, "lock", "pthread_mutex_unlock", at_unlock},
        Wait{"pthread_cond_wait", at_ready, "gate.ready", "pthread_cond_signal", at_signal}}) {
    SCOPED_TRACE(wait.call);
    std::vector<json> found;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") == "wait" && e["args"].value("call", "") == wait.call &&
          !e["args"].value("re_locking", false) &&
          ends_with(e["args"].value("source", ""), wait.at)) {
        found.push_back(e);
      }
    }
    ASSERT_EQ(found.size(), 1U) << drawn.result.out;
    const auto &args_of = found.front()["args"];
    const std::string object = args_of.value("object", "");
    const std::string ended = args_of.value("ended", "");
    const std::string woken = "woken by main's " + wait.waker + "(";
    EXPECT_TRUE(ended.starts_with(woken) && ends_with(ended, wait.woken_at)) << ended;
    if (row.probed) {
      const auto said = wait.call + "(&" + wait.variable + ")";
      EXPECT_EQ(object, wait.variable) << args_of.dump();
      EXPECT_EQ(found.front().value("name", ""), said);
      EXPECT_FALSE(args_of.contains("object_is")) << args_of.dump();
      EXPECT_TRUE(ended.starts_with(woken + "&" + wait.variable + ") at ")) << ended;
      EXPECT_TRUE(has_line(drawn.result.out, "thread 2  " + said + " at ")) << drawn.result.out;
      const auto titled = wait.call + "(&amp;" + wait.variable + ")";
      EXPECT_NE(svg.find(titled), std::string::npos) << "no title with " << titled;
    } else {
      EXPECT_TRUE(object.starts_with("0x")) << args_of.dump();
      EXPECT_EQ(found.front().value("name", ""), wait.call + "(" + object + ")");
      EXPECT_EQ(args_of.value("object_is", ""), "not a variable of the program");
    }
  }
  EXPECT_EQ(has_line(drawn.result.out,
                     "objects shown by address: not variables of the program (on a stack or "
                     "the heap)"),
            !row.probed)
      << drawn.result.out;
}

INSTANTIATE_TEST_SUITE_P(TimelineUprobes, StackNames,
                         ::testing::Values(StackRun{"probed", true, false},
                                           StackRun{"probed, redrawn", true, true},
                                           StackRun{"not probed", false, false}));

// Where the tool cannot probe, the run is drawn from strace all the same,
// and the summary says in one line what is not seen and why.
struct Refusal {
  const char *what;
  bool as_another_user;
  std::vector<std::string> args;  // "perf" stands for perf's path
  std::string reason;
};

void PrintTo(const Refusal &row, std::ostream *out) { *out << row.what; }

class NotProbed : public ::testing::TestWithParam<Refusal> {};

TEST_P(NotProbed, SummarySaysInOneLineWhatIsNotSeenAndWhy) {
  const auto &row = GetParam();
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  const std::string perf = PERF_PATH;
  const bool with_perf = std::find(row.args.begin(), row.args.end(), "perf") != row.args.end();
  if (with_perf && perf.empty()) GTEST_SKIP() << "needs perf";
  // Copies another user may run, wherever the build tree lies.
  const ScratchDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::copy_file(uncontended, dir / "h6_uncontended");
  std::filesystem::copy_file(tool, dir / "multiexample-timeline");
  std::filesystem::create_symlink(STRACE_PATH, dir / "strace");
  std::vector<std::string> command = {dir / "multiexample-timeline", "--program",
                                      dir / "h6_uncontended", "--output", dir / "run"};
  for (const auto &arg : row.args) command.push_back(arg == "perf" ? perf : arg);
  harness::Options options{.env = {"PATH=" + dir.path()}};
  if (row.as_another_user) options.user = 65534;
  const auto result = harness::execute(command, options);
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  std::vector<std::string> said;
  for (const auto &l : harness::lines(result.out)) {
    if (l.find("not seen") != std::string::npos) said.push_back(l);
  }
  EXPECT_EQ(said, std::vector<std::string>{not_seen + row.reason}) << row.what;
  EXPECT_TRUE(std::filesystem::exists(dir / "run.svg"));
  const auto trace = json::parse(slurp(dir / "run.json"));
  EXPECT_TRUE(events_of(trace, "library", "pthread_mutex_lock").empty());
}

INSTANTIATE_TEST_SUITE_P(
    TimelineUprobes, NotProbed,
    ::testing::Values(
        Refusal{"another user", true, {"--uprobes"}, "uprobes need root"},
        Refusal{"root, recording with perf",
                false,
                {"--uprobes", "--perf", "perf"},
                "uprobes need the tracing file system"},
        Refusal{"root, not asked", false, {}, "uprobes were not asked for (--uprobes, as root)"}));

// Ctrl-C once the probes are in place, and a second signal with it: the
// tool ends as the first signal would end a program (130, or 143 where
// SIGTERM was taken first), and neither its tracing instance nor its probes
// are left. The program runs on one CPU, so that its counts last far
// longer than the tool takes to act.
TEST(TimelineUprobes, NoProbeIsLeftAfterCtrlCOrASecondSignal) {
  if (const auto why = no_uprobes()) GTEST_SKIP() << *why;
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "two signals" : "one signal");
    const ScratchDir dir;
    harness::Process running(
        {tool, "--uprobes", "--program", harness::program(), "--cpus",
         std::to_string(harness::first_allowed_cpu()), "--output", dir / "run"},
        harness::Options{});
    // A poll for the probes, not a wait for some time to pass.
    while (probes_left(running.pid()).empty()) {
      ASSERT_FALSE(harness::proc_file(running.pid(), running.pid(), "stat").empty())
          << "the tool ended before it made its probes";
      usleep(1000);
    }
    if (twice) {
      ASSERT_EQ(kill(running.pid(), SIGSTOP), 0);
      kill(running.pid(), SIGINT);
      kill(running.pid(), SIGTERM);
      ASSERT_EQ(kill(running.pid(), SIGCONT), 0);
    } else {
      kill(running.pid(), SIGINT);
    }
    const pid_t tool_pid = running.pid();
    const auto result = running.wait();
    if (twice) {
      EXPECT_TRUE(result.exit_code() == 130 || result.exit_code() == 143) << result.exit_code();
    } else {
      EXPECT_EQ(result.exit_code(), 130) << result.err;
    }
    EXPECT_EQ(probes_left(tool_pid), std::vector<std::string>{});
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(
        "/sys/kernel/tracing/instances/multiexample-timeline-" + std::to_string(tool_pid), error));
  }
}
#endif

}  // namespace
