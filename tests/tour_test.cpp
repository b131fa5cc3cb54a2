// SPDX-License-Identifier: MIT
// The experiments of docs/tour.md, each run as the tour runs it and checked
// for what the tour says it shows. None waits on timing: a run is caught
// mid-count by watching /proc and stopping it, limits are set so that the
// kernel refuses one given start, and the reader that is gone is gone
// before the program starts.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expect.hpp"
#include "harness.hpp"
#include "joins.hpp"
#include "read/strace.hpp"

namespace {

using harness::not_native;

// A task's state letter, from /proc/PID/task/TID/stat ("R", "S", "T", ...).
std::string state(pid_t pid, long task) {
  const auto fields = harness::stat_fields(harness::proc_file(pid, task, "stat"));
  return fields.empty() ? "" : fields[0].substr(0, 1);
}

// Watches /proc until the process shows its five tasks, then stops it
// there with SIGSTOP: the workers are counting, and stay where they are
// until SIGCONT. Fails (and returns false) if the process ends first.
bool stop_mid_count(pid_t pid, std::vector<long> &tasks) {
  for (;;) {
    const auto threads = harness::thread_count(pid);
    if (threads == 5) break;
    // A zombie has no tasks left; a count takes far longer than any look.
    if (threads == 0 || state(pid, pid) == "Z") {
      ADD_FAILURE() << "the run ended before /proc showed five tasks";
      return false;
    }
  }
  EXPECT_EQ(kill(pid, SIGSTOP), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    bool all_stopped = true;
    for (const long task : harness::tasks(pid))
      all_stopped = all_stopped && state(pid, task) == "T";
    if (all_stopped) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "SIGSTOP did not stop every task";
      return false;
    }
    std::this_thread::yield();
  }
  tasks = harness::tasks(pid);
  return true;
}

TEST(Tour, ShowsFiveTasksWhileTheWorkersCountAndTheMainThreadToTheEnd) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  harness::Process run(harness::command(), {});
  std::vector<long> tasks;
  ASSERT_TRUE(stop_mid_count(run.pid(), tasks));
  ASSERT_EQ(tasks.size(), 5U);
  EXPECT_EQ(tasks.front(), run.pid()) << "the main thread's id is the process's";
  // Threads take their process's name: the program's file name, cut to 15.
  const std::string name =
      std::filesystem::path(harness::program()).filename().string().substr(0, 15);
  for (const long task : tasks) {
    EXPECT_EQ(harness::proc_file(run.pid(), task, "comm"), name + "\n");
  }
  // From here the tasks only go: the workers end one by one, and the main
  // thread stays until the process exits. Counted by the kernel, as a
  // listing of /proc/PID/task can miss a thread while another ends.
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  std::size_t fewest = tasks.size();
  for (;;) {
    // The main thread first: while it has not ended, the process is there.
    const auto main_thread = state(run.pid(), run.pid());
    if (main_thread.empty() || main_thread == "Z") break;
    const auto now = harness::thread_count(run.pid());
    if (now == 0) break;
    EXPECT_LE(now, fewest);
    fewest = std::min(fewest, now);
  }
  const auto result = run.wait();
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.exit_code(), 0);
}

TEST(Tour, StoppedMidCountAndContinuedTheRunCompletesAsIfNothingHappened) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  harness::Process run(harness::command(), {});
  std::vector<long> tasks;
  ASSERT_TRUE(stop_mid_count(run.pid(), tasks));
  for (const long task : tasks) EXPECT_EQ(state(run.pid(), task), "T") << "task " << task;
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  const auto result = run.wait();
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code(), 0);
}

TEST(Tour, PinnedToOneCpuTheRunIsStillCorrect) {
  const int cpu = harness::first_allowed_cpu();
  const auto result = harness::run({.prefix = {"taskset", "-c", std::to_string(cpu)}});
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code(), 0);
}

// strace -fq -e trace=clone3,exit,exit_group multiexample, as the tour has
// it, with the trace to a file (-o) so that the program's lines stay apart.
TEST(Tour, KernelViewShowsAnExitForEachWorkerAndOneExitGroup) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  const harness::ScratchFile file("multiexample-tour-kernel");
  const auto result = harness::run(
      {.prefix = {STRACE_PATH, "-fq", "-o", file.path(), "-e", "trace=clone3,exit,exit_group"}});
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.exit_code(), 0);
  const auto trace = strace::parse(file.lines());
  std::vector<long> created;
  std::vector<long> exited;
  for (const auto &call : trace.calls) {
    if (strace::creates_thread(call)) created.push_back(strace::number(call).value_or(-1));
    if (call.name == "exit" && strace::exit_code(call) == 0) exited.push_back(call.pid);
  }
  std::sort(created.begin(), created.end());
  std::sort(exited.begin(), exited.end());
  EXPECT_EQ(created.size(), 4U);
  EXPECT_EQ(exited, created) << "an exit(0) from each worker";
  ASSERT_FALSE(trace.calls.empty());
  EXPECT_EQ(trace.calls.back().name, "exit_group");
  EXPECT_EQ(strace::exit_code(trace.calls.back()), 0);
  ASSERT_FALSE(trace.ends.empty());
  EXPECT_EQ(trace.ends.back().what, "exited with 0");
}

// What the tour says of terminals and pipes: at a terminal each line is
// written as it is printed, so the lines fall among strace's; to a pipe
// (or a file) all eight leave in one write, just before exit_group.
TEST(Tour, AtATerminalEachLineIsAWriteOfItsOwnToAPipeAllLeaveInOne) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  const struct {
    harness::Output output;
    std::size_t writes;
  } cases[] = {
      {harness::Output::terminal, 8}, {harness::Output::pipe, 1}, {harness::Output::file, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.output));
    const harness::ScratchFile file("multiexample-tour-writes");
    const auto result = harness::run(
        {.prefix = {STRACE_PATH, "-fq", "-o", file.path(), "-e", "trace=write,exit_group"},
         .output = c.output});
    EXPECT_TRUE(expect::normal_output(result.out));
    const auto calls = strace::parse(file.lines()).calls;
    std::size_t writes = 0;
    for (const auto &call : calls) {
      if (const auto w = strace::write(call); w && w->fd == 1) ++writes;
    }
    EXPECT_EQ(writes, c.writes);
    ASSERT_GE(calls.size(), 2U);
    EXPECT_EQ(calls.back().name, "exit_group");
    EXPECT_TRUE(strace::write(calls[calls.size() - 2])) << "the last write comes just before it";
  }
}

// strace -fq -e trace=clone3,futex,exit multiexample: the join's futex wait
// on the word that clone3 was given as child_tid.
TEST(Tour, TheJoinWaitsOnTheWordGivenToClone3AsChildTid) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  const harness::ScratchFile trace("multiexample-tour-join");
  const auto result = harness::run(
      {.prefix = {STRACE_PATH, "-f", "-o", trace.path(), "-e", "trace=clone3,futex,exit"}});
  ASSERT_EQ(result.exit_code(), 0);
  EXPECT_EQ(joins::faults(strace::parse(trace.lines())), std::vector<std::string>{});
}

// A pids controller that this process may make a child cgroup in: cgroup
// v2 (a cgroup2 mount that offers pids) or v1 (a cgroup mount of pids).
class PidsCgroup {
 public:
  explicit PidsCgroup(const std::string &name) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string device;
      std::string where;
      std::string type;
      std::string options;
      fields >> device >> where >> type >> options;
      std::string path = where;
      path += '/';
      path += name;
      const std::string listed = ',' + options + ',';
      if (type == "cgroup" && listed.find(",pids,") != std::string::npos) {
        if (make(path)) return;
      } else if (type == "cgroup2") {
        std::ifstream controllers(where + "/cgroup.controllers");
        std::string offered((std::istreambuf_iterator<char>(controllers)), {});
        if (offered.find("pids") == std::string::npos) continue;
        std::ofstream(where + "/cgroup.subtree_control") << "+pids";
        if (make(path)) return;
      }
    }
    why_ = "no pids cgroup controller (v1 or v2) is mounted writable here";
  }
  ~PidsCgroup() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  PidsCgroup(const PidsCgroup &) = delete;
  PidsCgroup &operator=(const PidsCgroup &) = delete;

  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] const std::string &why() const { return why_; }
  [[nodiscard]] bool limit(int tasks) const {
    std::ofstream max(path_ + "/pids.max");
    max << tasks << std::flush;
    return static_cast<bool>(max);
  }

 private:
  bool make(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0) return false;
    struct stat st {};
    if (stat((path + "/pids.max").c_str(), &st) != 0) {
      rmdir(path.c_str());
      return false;
    }
    path_ = path;
    return true;
  }
  std::string path_;
  std::string why_;
};

// As a container runtime's --pids-limit: the cgroup allows the main
// thread and k workers, and the kernel refuses the clone of worker k.
TEST(Tour, AContainersPidsLimitRefusesTheStartOfEachWorker) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("pids.max = " + std::to_string(1 + k));
    const PidsCgroup cgroup("multiexample-tour-" + std::to_string(getpid()) + "-" +
                            std::to_string(k));
    if (cgroup.path().empty()) GTEST_SKIP() << cgroup.why();
    ASSERT_TRUE(cgroup.limit(1 + k));
    const auto result = harness::run({.cgroup = cgroup.path()});
    EXPECT_TRUE(expect::refused_output(result.out, k, EAGAIN));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code(), 255);
  }
}

// A user id that no process runs as, so that the per-user count is the
// program's alone.
std::optional<uid_t> unused_user() {
  for (uid_t uid = 64100; uid < 64200; ++uid) {
    bool used = false;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) used = true;
    }
    if (!used) return uid;
  }
  return {};
}

// ulimit -u for an unprivileged user: the limit counts that user's threads.
TEST(Tour, ThePerUserProcessLimitRefusesTheStartOfEachWorker) {
  if (const auto why = not_native()) GTEST_SKIP() << *why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as an unprivileged user";
  if (harness::address_sanitized) GTEST_SKIP() << "AddressSanitizer's start-up needs more room";
  const auto user = unused_user();
  ASSERT_TRUE(user) << "no free user id";
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("RLIMIT_NPROC = " + std::to_string(1 + k));
    const auto result =
        harness::run({.limits = {{RLIMIT_NPROC, static_cast<rlim_t>(1 + k)}}, .user = user});
    if (result.exit_code() == 127)
      GTEST_SKIP() << "the program is not executable by an unprivileged user here";
    EXPECT_TRUE(expect::refused_output(result.out, k, EAGAIN));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code(), 255);
  }
}

// multiexample | true: the reader is gone when the program, at exit, makes
// its one write of all eight lines, and SIGPIPE ends it there.
TEST(Tour, AReaderThatIsGoneEndsTheRunBySigpipeAtItsOneWrite) {
  const auto result = harness::run({.output = harness::Output::gone});
  ASSERT_TRUE(WIFSIGNALED(result.status)) << "status " << result.status;
  EXPECT_EQ(WTERMSIG(result.status), SIGPIPE);
  EXPECT_EQ(result.err, "");
}

// multiexample | head -1: head reads the one write, keeps its first line,
// and both exit with 0.
TEST(Tour, HeadGetsTheFirstLineOfTheOneWrite) {
  auto command = harness::command();
  std::string quoted;
  for (const auto &word : command) quoted += "'" + word + "' ";
  const auto result =
      harness::execute({"bash", "-c", quoted + "| head -1; echo \"status ${PIPESTATUS[*]}\""});
  EXPECT_EQ(result.out, "Main here. Creating thread 0\nstatus 0 0\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
