// SPDX-License-Identifier: MIT
// The timeline tool names each library frame by the function it lies in,
// from the library's debug information (Debian's libc6-dbg), where strace
// names it by the nearest symbol the library exports: a worker's stack
// ends in start_thread and clone3, not pthread_condattr_setpshared and
// __xmknodat. A saved trace keeps the names; a trace without them is named
// only where the library here is the one it was recorded with, else its
// frames are the library and the file offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_data.hpp"
#include "read/strace.hpp"
#include "resolve/names.hpp"

namespace {

namespace fs = std::filesystem;
using harness::ScratchDir;
using harness::slurp;

const std::string tool = TIMELINE_PATH;
const std::string learner = std::string(LEARNERS_DIR) + "/h1_stack";

// Where the C library's debug file is, found by its build-id as libdw
// finds it; empty where it is not installed.
std::string libc_debug_file(const std::string &libc) {
  const auto notes = harness::execute({READELF_PATH, "-n", libc});
  std::smatch id;
  if (!std::regex_search(notes.out, id, std::regex("Build ID: ([0-9a-f]{2})([0-9a-f]+)"))) {
    return {};
  }
  const auto path = "/usr/lib/debug/.build-id/" + id[1].str() + "/" + id[2].str() + ".debug";
  return fs::exists(path) ? path : std::string();
}

std::optional<std::string> unavailable() {
  if (auto why = harness::no_timeline()) return why;
  if (std::string(READELF_PATH).empty()) return "no readelf to find the C library's build-id";
  return {};
}

bool in_libc(const strace::Frame &f) { return strace::file_name(f.module) == "libc.so.6"; }

// Uprobes that another process (a recording of the thread library, as
// root) put on the C library hold for every process while they last: each
// probed call returns through the kernel's trampoline, which stands in the
// stack in place of the caller's frame, and the unwinding after it is
// lost. Such a trace does not hold the program's own stacks.
std::optional<std::string> probed(const std::string &trace) {
  for (const auto &call : strace::parse_file(trace).calls) {
    for (const auto &f : call.stack) {
      if (f.module == "[uprobes]") {
        return "another process's uprobes on the C library stand in the stacks: " +
               strace::frame_line(f);
      }
    }
  }
  return {};
}

// The C library's frames of a trace file, by file offset: the name each
// is drawn with.
std::map<std::uint64_t, std::string> libc_names(const std::string &trace) {
  std::map<std::uint64_t, std::string> names;
  for (const auto &call : strace::parse_file(trace).calls) {
    for (const auto &f : call.stack) {
      if (in_libc(f)) names[f.address] = strace::frame_name(f);
    }
  }
  return names;
}

// The C library this program runs with, and its debug file: where either
// is missing here, the tests that need them skip.
struct Libc {
  std::string path;
  std::string debug;
};
Libc local_libc(const std::string &trace) {
  for (const auto &call : strace::parse_file(trace).calls) {
    for (const auto &f : call.stack) {
      if (in_libc(f)) return {f.module, libc_debug_file(f.module)};
    }
  }
  return {};
}

// A run recorded here: the worker's wait is named pthread_cond_wait, just
// inside the program's own frame, and its stack ends in start_thread and
// clone3, neither of which the C library exports; no frame keeps the
// exported name strace gave it, in the saved trace or on the page.
TEST(Frames, ALiveRunNamesLibraryFramesByTheirFunctions) {
  if (const auto why = unavailable()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto result = harness::execute(
      {tool, "--program", learner, "--save-trace", dir / "run.trace", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto libc = local_libc(dir / "run.trace");
  if (libc.debug.empty())
    GTEST_SKIP() << "no debug file for " << libc.path << ": install libc6-dbg";
  if (const auto why = probed(dir / "run.trace")) GTEST_SKIP() << *why;

  const auto trace = strace::parse_file(dir / "run.trace");
  bool waited = false;
  for (const auto &call : trace.calls) {
    const auto &stack = call.stack;
    const auto work =
        std::find_if(stack.begin(), stack.end(), [](const auto &f) { return f.symbol == "work"; });
    if (call.name != "futex" || work == stack.begin() || work == stack.end()) continue;
    std::vector<std::string> around;
    for (auto f = work - 1; f != stack.end(); ++f) around.push_back(strace::frame_name(*f));
    if (around.front() != "pthread_cond_wait") continue;
    waited = true;
    EXPECT_EQ(around.size(), 4U) << ::testing::PrintToString(around);
    EXPECT_EQ(around.at(2), "start_thread");
    EXPECT_TRUE(around.back() == "clone3" || around.back() == "__clone3") << around.back();
  }
  EXPECT_TRUE(waited) << "a futex wait from pthread_cond_wait in work()";

  // strace's names where the library's own table holds another function.
  const std::set<std::string> exported = {"pthread_condattr_setpshared", "__xmknodat",
                                          "__libc_init_first", "__nptl_death_event"};
  std::set<std::string> strace_gave;
  for (const auto &call : trace.calls) {
    for (const auto &f : call.stack) {
      if (!in_libc(f)) continue;
      EXPECT_FALSE(f.function.empty()) << strace::frame_line(f);
      EXPECT_EQ(exported.count(f.function), 0U) << strace::frame_line(f);
      strace_gave.insert(f.symbol);
    }
  }
  EXPECT_TRUE(strace_gave.contains("pthread_condattr_setpshared"))
      << "strace names start_thread by the nearest exported symbol";
  // The page's: every function its events and their stacks name.
  std::set<std::string> page_names;
  const auto page = harness::page_data(slurp(dir / "run.html"));
  for (const auto &e : page["events"]) {
    page_names.insert(e.value("function", ""));
    for (const auto &f : e["origin"]["stack"]) page_names.insert(f.value("function", ""));
  }
  EXPECT_TRUE(page_names.contains("start_thread"));
  for (const auto &name : exported) EXPECT_FALSE(page_names.contains(name)) << name;
}

// A trace drawn again: names saved with it are kept; strace's own output
// recorded here is named as a live run is; a trace whose strace names do
// not match the C library here (another build of it: the symbols' offsets
// differ) draws its frames as the library and the file offset.
TEST(Frames, ARedrawnTraceIsNamedOnlyWhereItsLibraryIsTheOneHere) {
  if (const auto why = unavailable()) GTEST_SKIP() << *why;
  if (std::string(STRACE_PATH).empty()) GTEST_SKIP() << "no strace";
  const ScratchDir dir;
  const auto recorded =
      harness::execute({STRACE_PATH, "-f", "-ttt", "-k", "-o", dir / "plain.trace", learner});
  ASSERT_EQ(recorded.exit_code(), 0) << recorded.err;
  const auto libc = local_libc(dir / "plain.trace");
  if (libc.debug.empty())
    GTEST_SKIP() << "no debug file for " << libc.path << ": install libc6-dbg";
  if (const auto why = probed(dir / "plain.trace")) GTEST_SKIP() << *why;

  // The worker's frames in start_thread and clone3, and its wait, at the
  // offsets of the C library the fixture was recorded with.
  const std::string fixture = std::string(FIXTURES_DIR) + "/h1-other-libc.trace";
  std::string saved = slurp(fixture);
  for (const auto &[at, name] : {std::pair<std::string, std::string>{"[0x891f5]\n", "start_thread"},
                                 {"[0x1098ec]\n", "clone3"},
                                 {"[0x885d8]\n", "pthread_cond_wait"}}) {
    const auto named = at.substr(0, at.size() - 1) + " = " + name + "\n";
    for (auto k = saved.find(at); k != std::string::npos; k = saved.find(at, k + named.size())) {
      saved.replace(k, at.size(), named);
    }
  }
  std::ofstream(dir / "saved.trace") << saved;

  const struct {
    const char *name;
    std::string trace;
    std::map<std::uint64_t, std::string> named;  // some of its C library frames
  } cases[] = {
      {"recorded with another build of the C library",
       fixture,
       {{0x891f5, "libc.so.6+0x891f5"},
        {0x1098ec, "libc.so.6+0x1098ec"},
        {0x885d8, "libc.so.6+0x885d8"}}},
      {"the same with its names saved",
       dir / "saved.trace",
       {{0x891f5, "start_thread"}, {0x1098ec, "clone3"}, {0x885d8, "pthread_cond_wait"}}},
      {"strace's own output, recorded here", dir / "plain.trace", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir / "out";
    const auto result =
        harness::execute({tool, "--trace", c.trace, "--save-trace", out + ".trace", "-o", out});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto names = libc_names(out + ".trace");
    for (const auto &[at, name] : c.named) {
      ASSERT_TRUE(names.contains(at)) << std::hex << at;
      EXPECT_EQ(names.at(at), name) << std::hex << at;
    }
    if (c.named.empty()) {
      // Recorded here: every frame of the C library is named.
      std::set<std::string> all;
      for (const auto &[at, name] : names) {
        EXPECT_EQ(name.find("libc.so.6+"), std::string::npos) << std::hex << at;
        all.insert(name);
      }
      EXPECT_TRUE(all.contains("start_thread"));
      EXPECT_TRUE(all.contains("pthread_cond_wait"));
      EXPECT_TRUE(all.contains("clone3") || all.contains("__clone3"));
      EXPECT_FALSE(all.contains("pthread_condattr_setpshared"));
    }
    fs::remove(out + ".trace");
  }
}

// A saved frame's name follows its line, after the program's source line
// where it has one; a trace from before names reads as it did.
TEST(Frames, ASavedFrameReadsBackWithItsName) {
  const struct {
    std::string line;
    std::string function;
    std::string file;
    int line_number;
    bool resolved;
  } cases[] = {
      {"/l/libc.so.6(__xmknodat+0x23c) [0x1098ec]", "", "", 0, false},
      {"/l/libc.so.6(__xmknodat+0x23c) [0x1098ec] = clone3", "clone3", "", 0, false},
      {"/p(work+0x36) [0x11df] tests/learners/h1_stack.c:22", "", "tests/learners/h1_stack.c", 22,
       true},
      {"/p(work+0x36) [0x11df] a.c:22 = work", "work", "a.c", 22, true},
      {"/p() [0x11df] ? = (anonymous namespace)::f(int)", "(anonymous namespace)::f(int)", "", 0,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const auto f = strace::frame(c.line);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->function, c.function);
    EXPECT_EQ(f->resolved, c.resolved);
    EXPECT_EQ(f->file, c.file);
    EXPECT_EQ(f->line, c.line_number);
    EXPECT_EQ(strace::frame_line(*f), " > " + c.line);
  }
  EXPECT_FALSE(strace::frame("/l/libc.so.6(x+0x1) [0x10] = ")) << "a name left empty";
}

// Of the names one address has, the one a learner calls it by.
TEST(Frames, OfSeveralNamesTheOneALearnerKnowsWins) {
  constexpr int global = 1;  // STB_GLOBAL
  constexpr int local = 0;   // STB_LOCAL
  const struct {
    std::string better;
    std::string worse;
    int better_binding;
    int worse_binding;
  } cases[] = {
      {"pthread_cond_wait@@GLIBC_2.3.2", "___pthread_cond_wait", global, local},
      {"clone3", "__clone3", local, local},
      {"write", "write", global, local},
      {"pthread_create@@GLIBC_2.34", "__pthread_create_2_1", global, local},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.better + " over " + c.worse);
    EXPECT_TRUE(names::better_name(c.better, c.better_binding, c.worse, c.worse_binding));
    EXPECT_FALSE(names::better_name(c.worse, c.worse_binding, c.better, c.better_binding));
  }
}

}  // namespace
