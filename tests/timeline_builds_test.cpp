// SPDX-License-Identifier: MIT
// A program as a learner may build it otherwise than with -g: without
// debug information, stripped, or linked statically. The tool draws each
// run whole, says once on standard error what the build leaves out and
// how to get it, and names what it still can. The program is a learner's
// (tests/learners/h3_cond.c), built here with each build's flags. And a
// main thread that ends itself, the process living on
// (tests/learners/m1_main_exit.c).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(TimelineBuilds, EachBuildIsDrawnAndWhatItLeavesOutIsSaidOnce) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/h3_cond.c";
  const struct {
    const char *build;
    const char *flags;
    const char *said;    // the one line on standard error
    const char *object;  // the gate, as the waits name it
    const char *frame;   // in the page: how the worker's own frame is named
  } builds[] = {
      {"without -g", "-g0",
       "has no line information (build it with -g); frames show their functions", "(0x",
       "\"worker\""},
      {"stripped", "-g -s",
       "has no line information (build it with -g); it is stripped of its symbols too: its frames "
       "show as file+offset",
       "(0x", "\"h3_cond+0x"},
      {"linked statically", "-g -static",
       " is linked statically, and strace's unwinder stops inside the C library linked into it "
       "(link it dynamically for their lines)",
       "(&gate)", nullptr},
  };
  for (const auto &b : builds) {
    SCOPED_TRACE(b.build);
    const std::string program = dir / "h3_cond";
    std::vector<std::string> compile = {C_COMPILER, "-O0", "-pthread", "-o", program, source};
    std::istringstream flags(b.flags);
    for (std::string flag; flags >> flag;) compile.push_back(flag);
    const auto built = harness::execute(compile);
    ASSERT_EQ(built.exit_code(), 0) << built.err;
    const auto result = harness::execute({tool, "-o", dir / "run", "--", program});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(count_of(result.err, b.said), 1U) << result.err;
    EXPECT_EQ(count_of(result.err, "\n"), 1U) << "one line, and no other: " << result.err;
    EXPECT_NE(result.out.find("all through the gate"), std::string::npos) << result.out;
    // Every wait at the gate is drawn still, by its object as the build
    // lets it be named; with no line where the build has none (linked
    // statically, how many have one is the unwinder's, and the compiler's).
    std::size_t waits = 0;
    const auto trace = json::parse(slurp(dir / "run.json"));
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") != "wait" || e.value("ph", "") != "X") continue;
      const auto &args = e["args"];
      if (b.frame != nullptr) {
        EXPECT_FALSE(args.contains("source")) << e;
      }
      if (e.value("name", "").find(b.object) != std::string::npos && e.value("tid", 0) != 0) {
        ++waits;
      }
    }
    EXPECT_GE(waits, 3U) << "the three workers' waits at the gate";
    if (b.frame != nullptr) {
      EXPECT_NE(slurp(dir / "run.html").find(b.frame), std::string::npos) << b.frame;
    }
  }
}

// The main thread that ends itself with pthread_exit ends there, in every
// view, and the process lives on in its worker, whose return ends it.
TEST(TimelineEndings, TheMainThreadEndsItselfAndTheProcessLivesOn) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const auto result = harness::execute(
      {tool, "-o", dir / "run", "--", std::string(LEARNERS_DIR) + "/m1_main_exit"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  // Main's row: the first under the threads' table's heading.
  const auto lines = harness::lines(result.out);
  const auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
    return line.starts_with("thread ") && line.find(" tid ") != std::string::npos;
  });
  ASSERT_TRUE(heading != lines.end() && heading + 1 != lines.end()) << result.out;
  EXPECT_TRUE(heading[1].starts_with("main ")) << result.out;
  // Its pthread_exit loaded the unwinder through system calls, whose
  // stacks show the call at its line.
  EXPECT_TRUE(heading[1].ends_with(" ms  pthread_exit: exit(0)")) << result.out;
  EXPECT_NE(result.out.find("exit_group(0): the process ends"), std::string::npos) << result.out;

  const auto trace = json::parse(slurp(dir / "run.json"));
  long pid = 0;
  std::int64_t main_exit = -1;
  std::int64_t worker_line = -1;
  for (const auto &e : trace["traceEvents"]) {
    // The program's process, named first; the scheduler's CPUs after it.
    if (e.value("ph", "") == "M" && e.value("name", "") == "process_name") {
      pid = e["pid"];
      break;
    }
  }
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "exit" && e.value("name", "") == "exit(0)" && e["tid"] == pid) {
      main_exit = e["ts"];
    }
    if (e.value("cat", "") == "output" &&
        e["args"].dump().find("the worker outlives main") != std::string::npos) {
      worker_line = e["ts"];
    }
  }
  ASSERT_GE(main_exit, 0) << "main's exit, on main's track";
  EXPECT_LT(main_exit, worker_line) << "the worker's line came after main had ended";
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/m1_main_exit.c";
  const auto svg = slurp(dir / "run.svg");
  const auto title = svg.find("<title>main: pthread_exit, then exit(0) at ");
  ASSERT_NE(title, std::string::npos);
  EXPECT_NE(
      svg.substr(title, svg.find('<', title + 1) - title)
          .find("m1_main_exit.c:" + std::to_string(harness::marked_line(source, "main's end"))),
      std::string::npos)
      << "at its line";
  EXPECT_NE(slurp(dir / "run.html").find("main ends itself, the process lives on"),
            std::string::npos);
}

// A worker cancelled in its wait: the wait was woken by the signal that
// main's pthread_cancel sent, and the worker ended by the cancellation, at
// the wait's line, its cancellation point.
TEST(TimelineEndings, ACancelledThreadIsToldAsCancelledAtItsCancellationPoint) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/m1_cancel.c";
  const std::string at_wait =
      "m1_cancel.c:" + std::to_string(harness::marked_line(source, "wait: never"));
  const std::string at_cancel =
      "m1_cancel.c:" + std::to_string(harness::marked_line(source, "cancel"));
  const auto result =
      harness::execute({tool, "-o", dir / "run", "--", std::string(LEARNERS_DIR) + "/m1_cancel"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.out.find("cancelled: yes"), std::string::npos) << result.out;
  bool wait = false;
  bool ended = false;
  for (const auto &line : harness::lines(result.out)) {
    wait = wait || (line.starts_with("thread 2  pthread_cond_wait(&never) at ") &&
                    line.find(at_wait + "  ") != std::string::npos &&
                    line.find("woken by a signal (SIGRTMIN) from main's pthread_cancel at ") !=
                        std::string::npos &&
                    line.ends_with(at_cancel));
    ended = ended || (line.starts_with("thread 2 ") &&
                      line.ends_with("cancelled by main's pthread_cancel: exit(0)"));
  }
  EXPECT_TRUE(wait) << result.out;
  EXPECT_TRUE(ended) << result.out;
  const auto trace = json::parse(slurp(dir / "run.json"));
  bool exit = false;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") != "exit" || e.value("name", "") != "exit(0)") continue;
    exit = e["args"].value("by", "") == "cancelled by main's pthread_cancel" &&
           e["args"].value("source", "").ends_with(at_wait);
  }
  EXPECT_TRUE(exit) << "the exit, by the cancellation, at the wait's line";
}

// Waits for a signal: a sigwait is woken by the signal the main thread's
// pthread_kill sent, at each one's line; a pause that nothing ends is
// still waiting when the process ends.
TEST(TimelineEndings, AWaitForASignalIsWokenByItsSender) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/m1_sigwait.c";
  const std::string at_wait =
      "m1_sigwait.c:" + std::to_string(harness::marked_line(source, "wait: signal"));
  const std::string at_kill =
      "m1_sigwait.c:" + std::to_string(harness::marked_line(source, "send: signal"));
  const auto result =
      harness::execute({tool, "-o", dir / "run", "--", std::string(LEARNERS_DIR) + "/m1_sigwait"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  bool sigwait = false;
  bool pause = false;
  for (const auto &line : harness::lines(result.out)) {
    sigwait = sigwait || (line.starts_with("thread 2  sigwait([USR1]) at ") &&
                          line.find(at_wait + "  ") != std::string::npos &&
                          line.find("woken by a signal (SIGUSR1) from main's pthread_kill at ") !=
                              std::string::npos &&
                          line.ends_with(at_kill));
    pause = pause || (line.starts_with("thread 3  pause()") &&
                      line.ends_with("still waiting when the process ended"));
  }
  EXPECT_TRUE(sigwait) << result.out;
  EXPECT_TRUE(pause) << result.out;
}

// A C++ learner's std::condition_variable: each wait is the library call
// the program made, named without its parameters, on the program's
// variable, at the program's own line, not at the template's line in the
// system's headers that was compiled into it; and so is the notify that
// woke it.
TEST(TimelineCpp, AWaitInTheStandardLibraryIsToldAtTheProgramsOwnLine) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/m1_cpp.cpp";
  const std::string at_wait =
      "m1_cpp.cpp:" + std::to_string(harness::marked_line(source, "wait: ready"));
  const std::string at_wake =
      "m1_cpp.cpp:" + std::to_string(harness::marked_line(source, "wake: ready"));
  const auto result =
      harness::execute({tool, "-o", dir / "run", "--", std::string(LEARNERS_DIR) + "/m1_cpp"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  std::size_t told = 0;
  for (const auto &line : harness::lines(result.out)) {
    if (line.find(" std::condition_variable::wait(&ready) at ") == std::string::npos ||
        line.find("re-locking") != std::string::npos) {
      continue;
    }
    EXPECT_NE(line.find(at_wait + "  "), std::string::npos) << line;
    EXPECT_NE(line.find("woken by main's std::condition_variable::notify_all(&ready) at "),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(at_wake)) << line;
    ++told;
  }
  EXPECT_EQ(told, 2U) << result.out;
  EXPECT_EQ(result.out.find("/usr/include/"), std::string::npos) << result.out;
  // The first join waited, named by the function the program called.
  EXPECT_NE(result.out.find("\nstd::thread::join(thread 2): waited "), std::string::npos)
      << result.out;
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::size_t waits = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") != "wait" || e.value("ph", "") != "X" ||
        e["args"].value("object", "") != "ready") {
      continue;
    }
    EXPECT_EQ(e["args"].value("call", ""), "std::condition_variable::wait") << e;
    EXPECT_TRUE(e["args"].value("source", "").ends_with(at_wait)) << e;
    ++waits;
  }
  EXPECT_GE(waits, 2U);
}

// A C++20 learner's std::counting_semaphore is the library's template
// down to its futex call, which the C library's syscall() makes: each wait
// and its wake are told as the program's own calls at its own lines
// (tests/learners/n3_semaphore.cpp), not as syscall() in a header.
TEST(TimelineCpp, ASemaphoreCompiledIntoTheProgramIsToldAsTheCallTheProgramMade) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/n3_semaphore.cpp";
  const std::string at_wait =
      "n3_semaphore.cpp:" + std::to_string(harness::marked_line(source, "wait: slots"));
  const std::string at_wake =
      "n3_semaphore.cpp:" + std::to_string(harness::marked_line(source, "wake: slots"));
  const auto result = harness::execute(
      {tool, "-o", dir / "run", "--", std::string(LEARNERS_DIR) + "/n3_semaphore"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  std::size_t told = 0;
  for (const auto &line : harness::lines(result.out)) {
    if (line.find(" std::counting_semaphore<2l>::acquire(&slots) at ") == std::string::npos) {
      continue;
    }
    EXPECT_NE(line.find(at_wait + "  "), std::string::npos) << line;
    EXPECT_NE(line.find("woken by main's std::counting_semaphore<2l>::release(&slots) at "),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(at_wake)) << line;
    ++told;
  }
  EXPECT_EQ(told, 2U) << result.out;
  EXPECT_EQ(result.out.find("syscall("), std::string::npos) << result.out;
}
#endif

}  // namespace
