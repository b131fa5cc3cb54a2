// SPDX-License-Identifier: MIT
// How a thread that ended itself got to its exit, without uprobes: the
// demonstration's raw SYS_exit at its line; pthread_exit where a call made
// inside it shows the program's line that called it (the process's first
// loads the unwinder); else, where the thread library's exit path is all
// the trace shows, a return or a pthread_exit, said to be either. The
// summary, the JSON, the picture and the page say it alike. And a wait
// inside pthread_exit is on a lock of the library's own, which is no
// argument of the call: it is said so. Lines are found by their marker
// comments (tests/learners/k3_*.c), or by their text in the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// The line of the source that holds the text.
int line_of(const std::string &source, const std::string &text) {
  std::ifstream in(source);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return number;
  }
  ADD_FAILURE() << "no " << text << " in " << source;
  return 0;
}

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

using harness::page_data;

const std::string either = "return or pthread_exit";

TEST(TimelineExits, EachThreadsEndIsToldAsWhatItWasWhereTheTraceShowsIt) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const std::string variants = VARIANTS_DIR;
  const std::string source = SOURCE_DIR;
  const struct {
    const char *name;
    std::string program;
    std::string source;  // where the line that ends the thread is
    std::string line;    // its text
    const char *by;      // how it left, where the exit's stack holds that line; "" for its own exit
    std::size_t exits;
    std::size_t at_line;  // how many of them are sure to be told at that line
  } cases[] = {
      // The demonstration's workers make their exit themselves.
      {"SYS_exit", MULTIEXAMPLE_PATH, source + "/exit-demo/pthread/multiexample.cpp",
       "syscall(SYS_exit, 0);", "", 4, 4},
      // The first pthread_exit of the process loads the unwinder, in system
      // calls whose stacks show it; the others may make none.
      {"pthread_exit", variants + "/multiexample-pthread-exit",
       variants + "/variants/multiexample-pthread-exit.cpp", "pthread_exit(nullptr);",
       "pthread_exit", 4, 1},
      {"the learner's pthread_exit", learners + "/k3_pthread_exit",
       source + "/tests/learners/k3_pthread_exit.c", "/* exit: pthread_exit */", "pthread_exit", 1,
       1},
      // A return leaves nothing on any stack: it may have been either.
      {"return", learners + "/k3_returns", source + "/tests/learners/k3_returns.c", "/* return */",
       "", 1, 0},
  };
  const ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto at_line = std::filesystem::path(c.source).filename().string() + ":" +
                         std::to_string(line_of(c.source, c.line));
    const auto result = harness::execute({tool, "--program", c.program, "-o", dir / "run"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto trace = json::parse(slurp(dir / "run.json"));
    std::size_t exits = 0;
    std::size_t told_at_line = 0;
    std::size_t either_way = 0;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("cat", "") != "exit" || e.value("name", "") != "exit(0)") continue;
      ++exits;
      const auto &args = e["args"];
      const std::string by = args.value("by", "");
      const std::string where = args.value("source", "");
      if (ends_with(where, at_line)) {
        ++told_at_line;
        EXPECT_EQ(by, c.by) << e.dump();
      } else {
        // No line of the program on the exit's stack, nor on any call's
        // inside pthread_exit.
        ++either_way;
        EXPECT_EQ(by, either) << e.dump();
        EXPECT_EQ(where, "") << e.dump();
      }
    }
    EXPECT_EQ(exits, c.exits);
    EXPECT_GE(told_at_line, c.at_line);
    if (*c.by == '\0' && c.at_line > 0) {
      EXPECT_EQ(either_way, 0U);
    }
    // The summary's rows say the same, briefly.
    std::size_t own = 0;
    std::size_t called = 0;
    std::size_t unknown = 0;
    for (const auto &row : harness::lines(result.out)) {
      if (!row.starts_with("worker ") && !row.starts_with("thread ")) continue;
      if (ends_with(row, "  " + either + ": exit(0)")) {
        ++unknown;
      } else if (ends_with(row, "  pthread_exit: exit(0)")) {
        ++called;
      } else if (ends_with(row, "ms  exit(0)")) {
        ++own;
      }
    }
    EXPECT_EQ(unknown, either_way) << result.out;
    EXPECT_EQ(*c.by == '\0' ? own : called, told_at_line) << result.out;
    // The picture's titles, and the page's events and their notes.
    const auto svg = slurp(dir / "run.svg");
    const auto page = page_data(slurp(dir / "run.html"));
    std::size_t page_exits = 0;
    for (const auto &e : page["events"]) {
      if (e.value("kind", "") != "exit") continue;
      ++page_exits;
      const std::string label = e.value("label", "");
      const std::string note = e["origin"].value("note", "");
      if (e["origin"].value("line", 0) != 0) {
        EXPECT_EQ(label.starts_with(std::string(c.by) + ", then exit(0)"), *c.by != '\0') << label;
        if (*c.by != '\0') {
          EXPECT_TRUE(has(note, "called pthread_exit at this line")) << note;
        }
      } else {
        EXPECT_TRUE(label.starts_with(either + ", then exit(0)")) << label;
        EXPECT_TRUE(has(note,
                        "returned from its start function, or called pthread_exit "
                        "(--uprobes tells which)"))
            << note;
      }
    }
    EXPECT_EQ(page_exits, c.exits);
    EXPECT_EQ(has(svg, ": " + either + ", then exit(0) at "), either_way > 0);
    EXPECT_EQ(has(svg, ": pthread_exit, then exit(0) at "), *c.by != '\0' && told_at_line > 0);
  }
}

// The learner's worker calls the process's first pthread_exit while the
// main thread holds the dynamic loader's lock on its objects, which the
// loading of the unwinder needs: the wait is inside pthread_exit, on a
// lock that the loader took, in its own data; no variable of the program
// and no argument of pthread_exit's. The main thread's release, inside
// dl_iterate_phdr, wakes it.
TEST(TimelineExits, AWaitInsidePthreadExitIsToldAsOnTheLibrarysLockNotTheCallsArgument) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/k3_pthread_exit.c";
  const auto at_wait =
      "k3_pthread_exit.c:" + std::to_string(line_of(source, "/* exit: pthread_exit */"));
  const auto at_wake =
      "k3_pthread_exit.c:" + std::to_string(line_of(source, "/* wake: loader's lock */"));
  const ScratchDir dir;
  const auto result =
      harness::execute({tool, "--program", learners + "/k3_pthread_exit", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::vector<json> waits;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "wait" && e["args"].value("call", "") == "pthread_exit") {
      waits.push_back(e);
    }
  }
  ASSERT_EQ(waits.size(), 1U) << result.out;
  const auto &args = waits.front()["args"];
  const std::string library = args.value("lock_of", "");
  EXPECT_TRUE(library.starts_with("ld-linux")) << args.dump();
  const std::string address = args.value("address", "");
  ASSERT_TRUE(address.starts_with("0x")) << args.dump();
  const auto inner_lock = library + "'s lock (";
  const auto said = "pthread_exit(), waiting on " + inner_lock + address + ")";
  EXPECT_EQ(waits.front().value("name", ""), said);
  EXPECT_EQ(
      args.value("object_is", ""),
      "a lock that " + library +
          " took inside pthread_exit: not a variable of the program, nor the call's argument");
  EXPECT_TRUE(ends_with(args.value("source", ""), at_wait)) << args.dump();
  // Paths are as the tool's directory has them: the line's file is enough.
  const std::string woken = "woken by main's dl_iterate_phdr() at ";
  const std::string ended = args.value("ended", "");
  EXPECT_TRUE(ended.starts_with(woken) && ends_with(ended, "/" + at_wake)) << ended;
  // The summary's line, and no word of the stack or the heap for it.
  const auto said_at = said + " at ";
  std::size_t rows = 0;
  for (const auto &row : harness::lines(result.out)) {
    if (row.starts_with("thread 2  " + said_at) && has(row, "/" + at_wait + "  ") &&
        has(row, "  " + woken) && ends_with(row, "/" + at_wake)) {
      ++rows;
    }
  }
  EXPECT_EQ(rows, 1U) << result.out;
  EXPECT_FALSE(has(result.out, "objects shown by address")) << result.out;
  // The picture's title and the page's wait and wake say it alike.
  EXPECT_TRUE(has(slurp(dir / "run.svg"), said)) << "no title with " << said;
  const auto page = page_data(slurp(dir / "run.html"));
  std::size_t told = 0;
  for (const auto &e : page["events"]) {
    if (e.value("kind", "") == "block" && e.value("call", "") == "pthread_exit") {
      EXPECT_EQ(e.value("code", ""), said);
      EXPECT_EQ(e.value("object", ""), inner_lock + address + ")");
      ++told;
    } else if (e.value("kind", "") == "woken" && e.value("code", "") == "dl_iterate_phdr()") {
      ++told;
    }
  }
  EXPECT_EQ(told, 2U);
}

// A lock the program passed is still its argument, and a heap object's
// address still the call's: pthread_mutex_lock(&lock), not a library's.
TEST(TimelineExits, AWaitOnTheProgramsOwnObjectIsStillTheCallsArgument) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const auto result =
      harness::execute({tool, "--program", learners + "/h9_heap", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::size_t waits = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") != "wait" || e["args"].value("call", "") != "pthread_cond_wait" ||
        e["args"].value("re_locking", false)) {
      continue;
    }
    ++waits;
    const std::string object = e["args"].value("object", "");
    const std::string name = e.value("name", "");
    EXPECT_FALSE(e["args"].contains("lock_of")) << e.dump();
    EXPECT_TRUE(name == "pthread_cond_wait(&" + object + ")" ||
                name == "pthread_cond_wait(" + object + ")")
        << e.dump();
  }
  EXPECT_GE(waits, 2U) << result.out;
}
#endif

}  // namespace
