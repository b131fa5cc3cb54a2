// SPDX-License-Identifier: MIT
// The ways a thread can end, side by side (docs/endings.md): the program and
// its variants, each the program with one line replaced, run live. Each row
// states what docs/endings.md says of that variant: the lines delivered to
// a pipe and to a terminal, the exit status, the kernel's calls (strace),
// which joins returned and how many key destructors ran (thread_spy).
// Where the scheduler decides, the row gives a range.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>
#endif

#include "expect.hpp"
#include "harness.hpp"
#include "read/strace.hpp"
#include "spy.hpp"

namespace {

constexpr int unbounded = std::numeric_limits<int>::max();

struct Range {
  int low;
  int high;
};

void expect_in(const char *what, int value, Range range) {
  EXPECT_TRUE(value >= range.low && value <= range.high)
      << what << ": " << value << ", not in " << range.low << " to " << range.high;
}

struct Ending {
  const char *program;  // in the build tree
  Range pipe_lines;     // lines delivered with standard output to a pipe
  Range terminal_lines;
  Range thread_exits;    // exit(0) calls, one per worker that ended itself
  bool main_exit_group;  // the main thread ended the process, after its joins; else a worker
  bool joins_returned;   // every join of the main thread returned
  int madvises;          // the library's release of a worker's stack pages
  int destructors;       // key destructors run, one per worker at most
  bool racy = false;     // the process may end inside a worker's printf
};

void PrintTo(const Ending &ending, std::ostream *out) { *out << ending.program; }

const Ending endings[] = {
    // The program: four raw exits, then the main thread's exit_group.
    {"multiexample", {8, 8}, {8, 8}, {4, 4}, true, true, 0, 0},
    // The library's own exit path: stack pages released, destructors run.
    {"multiexample-pthread-exit", {8, 8}, {8, 8}, {4, 4}, true, true, 4, 4},
    // A return from the start routine takes that same path.
    {"multiexample-return", {8, 8}, {8, 8}, {4, 4}, true, true, 4, 4},
    // The first worker to finish ends the whole process, flushing output,
    // while the main thread waits in its first join. A worker whose count
    // ends while the first is in exit may call it too; the first ends it.
    {"multiexample-exit", {2, 8}, {2, 8}, {0, 0}, false, false, 0, 0},
    // The same in the kernel alone: nothing flushes the buffer, so a pipe
    // gets no line at all; a terminal had each line as it was written.
    {"multiexample-exit-group", {0, 0}, {2, 8}, {0, 0}, false, false, 0, 0},
    // Main returns at once: the four announcements and whichever greetings
    // were written by then; no worker gets to its exit.
    // A greeting under way may be delivered in part, or twice.
    {"multiexample-no-join", {4, unbounded}, {4, unbounded}, {0, 0}, true, true, 0, 0, true},
};

// The program itself is the one under test (MULTIEXAMPLE may name another
// build); the variants are those built beside it.
std::string path_of(const Ending &ending) {
  if (std::string(ending.program) == "multiexample") return harness::program();
  return std::string(VARIANTS_DIR) + "/" + ending.program;
}

// The lines are the program's own and whole. Where the process ends while
// workers may be inside printf, exit flushes the buffer without taking its
// lock, racing the worker that holds it: a greeting may arrive cut short,
// or twice. Then only the main thread's four announcements, in order, are
// sure.
void expect_program_lines(const std::string &out, bool racy) {
  const std::regex line_of_the_program(
      "(Main here. Creating thread|Hello World. Greetings from thread) [0-3]");
  int announced = 0;
  for (const auto &line : harness::lines(out)) {
    if (line == "Main here. Creating thread " + std::to_string(announced)) ++announced;
    if (!racy) {
      EXPECT_TRUE(std::regex_match(line, line_of_the_program)) << line;
    }
  }
  if (racy) {
    EXPECT_EQ(announced, 4) << "the four announcements, in order, in\n" << out;
  } else {
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "a line cut short";
  }
}

class Endings : public ::testing::TestWithParam<Ending> {};

TEST_P(Endings, DeliverWhatThePageSaysToAPipeAndATerminal) {
  const auto &e = GetParam();
  for (const auto output : {harness::Output::pipe, harness::Output::terminal}) {
    SCOPED_TRACE(output == harness::Output::pipe ? "to a pipe" : "to a terminal");
    const auto result = harness::run({.program = path_of(e), .output = output});
    EXPECT_EQ(result.exit_code(), 0) << "status 0, every row";
    EXPECT_EQ(result.err, "");
    expect_program_lines(result.out, e.racy);
    const int lines = static_cast<int>(harness::lines(result.out).size());
    expect_in("lines", lines, output == harness::Output::pipe ? e.pipe_lines : e.terminal_lines);
  }
}

TEST_P(Endings, EndInTheKernelAsThePageSays) {
  const auto &e = GetParam();
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  const harness::ScratchFile file("multiexample-ending");
  const auto result =
      harness::run({.program = path_of(e),
                    .prefix = {STRACE_PATH, "-f", "-qq", "-o", file.path(), "-e",
                               "trace=clone3,exit,exit_group,futex,madvise", "--"}});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = strace::parse_file(file.path());
  ASSERT_FALSE(trace.calls.empty());
  const long main_thread = trace.calls.front().pid;  // its first clone3

  // The calls are counted up to the first exit_group, which ends the
  // process, whoever else then asks for one. Once the process is ending, a
  // thread that it kills while strace has it stopped at a system call can
  // no longer be read, and strace may name for it the last call it read of
  // another thread: "exit_group(0 <unfinished ...>" from a worker that never
  // called it, or "???(". A call begun before the end (a join that it cuts
  // short) counts.
  std::vector<std::uint64_t> tid_words;
  std::vector<long> workers;
  int exits = 0;
  int madvises = 0;
  int waits_returned = 0;
  int waits_cut_short = 0;
  std::optional<long> ended_by;
  for (const auto &call : trace.calls) {
    if (ended_by) break;  // the calls are in the order strace saw them begin
    if (strace::creates_thread(call)) {
      tid_words.push_back(strace::child_tid(call).value_or(0));
      workers.push_back(strace::number(call).value_or(0));
    }
    if (call.name == "exit") ++exits;
    // The library releasing a stack: MADV_DONTNEED (a sanitizer runtime makes
    // madvise calls of its own, with other advice).
    if (call.name == "madvise" && call.pid != main_thread &&
        call.args.find("MADV_DONTNEED") != std::string::npos) {
      ++madvises;
    }
    if (call.name == "exit_group") ended_by = call.pid;
    const auto f = strace::futex(call);
    if (call.pid == main_thread && f && strace::is_wait(*f) &&
        std::count(tid_words.begin(), tid_words.end(), f->address) > 0) {
      ++(call.result == "?" ? waits_cut_short : waits_returned);
    }
  }
  EXPECT_EQ(tid_words.size(), 4U) << "four workers made";
  expect_in("exit calls", exits, e.thread_exits);
  ASSERT_TRUE(ended_by) << "an exit_group ends the process, in every row";
  if (e.main_exit_group) {
    EXPECT_EQ(*ended_by, main_thread) << "the main thread's exit_group ends the process";
  } else {
    EXPECT_EQ(std::count(workers.begin(), workers.end(), *ended_by), 1)
        << "a worker's exit_group ends the process, not thread " << *ended_by << "'s";
  }
  EXPECT_EQ(madvises, e.madvises);
  if (e.joins_returned) {
    EXPECT_EQ(waits_cut_short, 0) << "every join that waited returned";
  } else {
    EXPECT_EQ(waits_returned, 0) << "no join returned";
    EXPECT_EQ(waits_cut_short, 1) << "the main thread was in its first join when it ended";
  }
}

TEST_P(Endings, RunTheWorkersKeyDestructorsOnlyThroughTheLibrarysExit) {
  const auto &e = GetParam();
  if (const auto why = spy::unavailable()) GTEST_SKIP() << *why;
  const auto seen = spy::run({}, {.program = path_of(e), .env = {"THREAD_SPY_KEY=1"}});
  EXPECT_EQ(seen.result.exit_code(), 0);
  if (e.thread_exits.low == 4) {
    ASSERT_EQ(seen.events("start").size(), 4U) << "the spy gave each worker its key";
  }
  EXPECT_EQ(static_cast<int>(seen.events("destructor").size()), e.destructors);
}

#ifdef HAVE_TIMELINE
// strace itself may give up as the process ends: its unwinder (-k),
// walking a thread that another thread's exit_group has just killed, makes
// it exit with an error. The call's entry it last wrote stays without its
// newline, or has the stack strace took as the call began printed straight
// after it, on its line. The timeline tool draws the run all the same, to
// the exit_group that ended it, and the trace it saves of the run draws
// again; a file that ends mid-line is still refused, as any trace cut off.
TEST(EndingsDrawn, AnExitGroupWhoseEntryStraceLeftUnended) {
  namespace fs = std::filesystem;
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  const std::string tool = TIMELINE_PATH;
  const std::string program = std::string(VARIANTS_DIR) + "/multiexample-exit-group";
  // What strace leaves of the committed run of the variant: all up to its
  // worker's exit_group entry, and then that call's stack or nothing.
  const auto recorded = harness::slurp(std::string(SOURCE_DIR) + "/docs/endings/exit-group.trace");
  const std::string entry = "exit_group(0";
  const auto at = recorded.find(entry);
  ASSERT_NE(at, std::string::npos);
  std::string stack;
  for (const auto &line : harness::lines(recorded.substr(at))) {
    if (line.rfind(" > ", 0) == 0) {
      stack += line + "\n";
    } else if (!stack.empty()) {
      break;
    }
  }
  ASSERT_FALSE(stack.empty()) << "exit_group's stack, after its thread's end";
  const std::string left = recorded.substr(0, at + entry.size());

  for (const auto &[shape, after] :
       {std::pair{"the entry alone", ""}, std::pair{"the entry and its stack", stack.c_str()}}) {
    SCOPED_TRACE(shape);
    const harness::ScratchDir dir;
    std::ofstream(dir / "left.trace") << left << after;
    // A strace that leaves that, says why and fails, as strace does then;
    // a perf that records nothing, as nothing ran for it to see.
    std::ofstream(dir / "strace")
        << "#!/bin/sh\n"
           "[ \"$1\" = -V ] && exec " STRACE_PATH
           " -V\n"
           "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
           "cat '"
        << dir / "left.trace"
        << "' > \"$out\"\n"
           "echo 'strace: walk: cannot initialize libunwind: No such "
           "process' >&2\n"
           "exit 1\n";
    std::ofstream(dir / "perf") << "#!/bin/sh\nexit 1\n";
    for (const char *fake : {"strace", "perf"}) fs::permissions(dir / fake, fs::perms::owner_all);

    const auto result =
        harness::execute({tool, "--program", program, "--strace", dir / "strace", "--perf",
                          dir / "perf", "--output", dir / "run", "--save-trace", dir / "saved"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto drawn_to_the_end = [](const harness::Result &drawn) {
      EXPECT_NE(drawn.out.find(" exit_group(0): the process ends"), std::string::npos) << drawn.out;
      EXPECT_NE(drawn.out.find("never returned: worker"), std::string::npos) << drawn.out;
    };
    drawn_to_the_end(result);
    EXPECT_TRUE(fs::exists(dir / "run.svg"));
    // exit_group's stack goes with it: the line of the program that called it.
    const auto events = nlohmann::json::parse(harness::slurp(dir / "run.json"));
    int exit_groups = 0;
    for (const auto &event : events["traceEvents"]) {
      if (event.value("name", "") != "exit_group(0)") continue;
      ++exit_groups;
      EXPECT_EQ(event["args"].contains("source"), !std::string(after).empty()) << event;
    }
    EXPECT_EQ(exit_groups, 1);

    const auto again =
        harness::execute({tool, "--trace", dir / "saved", "--output", dir / "again"});
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    drawn_to_the_end(again);

    if (std::string(after).empty()) {
      EXPECT_TRUE(harness::slurp(dir / "saved").ends_with(entry + " <unfinished ...>\n"))
          << "ended as strace ends an entry";
      const auto cut =
          harness::execute({tool, "--trace", dir / "left.trace", "--output", dir / "no"});
      EXPECT_EQ(cut.exit_code(), 1);
      EXPECT_NE(cut.err.find("cut off in the middle of a line"), std::string::npos) << cut.err;
      EXPECT_FALSE(fs::exists(dir / "no.svg"));
    }
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Variants, Endings, ::testing::ValuesIn(endings), [](const auto &test) {
  std::string name = test.param.program;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace

// A variant is the program with one line replaced; where that line is gone
// from the program, configuring stops rather than build the program itself
// under the variant's name.
TEST(Variants, ConfiguringFailsWhenTheLineToReplaceIsGone) {
  namespace fs = std::filesystem;
  const harness::ScratchDir dir;
  const fs::path source(SOURCE_DIR);
  for (const char *part : {"CMakeLists.txt", "cmake", "exit-demo", "timeline", "bench", "man",
                           "packaging", "tests", "LICENSE"}) {
    fs::copy(source / part, dir / part, fs::copy_options::recursive);
  }
  const std::string program = dir / "exit-demo/pthread/multiexample.cpp";
  std::string text = harness::slurp(program);
  const std::string line = "  syscall(SYS_exit, 0);\n";
  ASSERT_NE(text.find(line), std::string::npos);
  text.replace(text.find(line), line.size(), "  syscall(SYS_exit, 0 );\n");
  std::ofstream(program) << text;

  const auto result = harness::execute(
      {CMAKE_COMMAND, "-S", dir.path(), "-B", dir / "build", "-DBUILD_TESTING=OFF"});
  EXPECT_NE(result.exit_code(), 0);
  // CMake wraps its messages; read them as one line.
  const auto said = std::regex_replace(result.err, std::regex(R"(\s+)"), " ");
  EXPECT_NE(said.find("Variant multiexample-pthread-exit: the line `syscall(SYS_exit, 0);` "
                      "is not in"),
            std::string::npos)
      << said;
}
