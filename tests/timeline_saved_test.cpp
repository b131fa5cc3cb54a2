// SPDX-License-Identifier: MIT
// A saved trace redraws the same where the program is gone: it keeps what
// the drawing needs of the program's variables (the ones its futex words
// lay in, and where the program lay), so that the waits' objects are named
// as they were, and one outside the program is no variable of it, whether
// or not its variables could be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>

#include "read/strace.hpp"
#include "resolve/objects.hpp"
#endif

namespace {

#ifdef HAVE_TIMELINE
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;

// The worker's waits, in the order they began.
std::vector<json> worker_waits(const json &trace) {
  std::vector<json> waits;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("cat", "") == "wait" && e.value("ph", "") == "X" &&
        e.value("tid", 0L) != e.value("pid", 0L)) {
      waits.push_back(e);
    }
  }
  std::stable_sort(waits.begin(), waits.end(), [](const json &a, const json &b) {
    return a.value("ts", std::int64_t{0}) < b.value("ts", std::int64_t{0});
  });
  return waits;
}

std::string summary_line(const std::string &out, const std::string &start) {
  for (const auto &line : harness::lines(out)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

// The learner waits at a gate of its own storage, then at a shelf on the
// heap; copied to a scratch directory, run from there, and the copy
// removed, its saved traces draw the same JSON and picture, and the same
// words for its objects, as the run did. Without its debug information
// the gate is unnamed for that reason, the shelf still no variable of the
// program.
TEST(TimelineSaved, AProgramsObjectsAreNamedAsTheyWereWhereItsFileIsGone) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const std::string objcopy = OBJCOPY_PATH;
  const std::string no_debug = "unnamed: h9_heap has no debug information (build it with -g)";
  const struct {
    const char *name;
    bool stripped;
    const char *gate;     // the gate's object as it is shown, or how it starts
    const char *gate_is;  // its object_is, "" where it is named
    const char *by_address;
  } cases[] = {
      {"built with -g", false, "gate", "", "not variables of the program (on a stack or the heap)"},
      {"without its debug information", true, "0x", no_debug.c_str(),
       "h9_heap has no debug information (build it with -g)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stripped && objcopy.empty()) GTEST_SKIP() << "objcopy not found: install binutils";
    const ScratchDir dir;
    const std::string program = dir / "h9_heap";
    std::filesystem::copy_file(std::string(LEARNERS_DIR) + "/h9_heap", program);
    if (c.stripped) {
      ASSERT_EQ(harness::execute({objcopy, "--strip-debug", program}).exit_code(), 0);
    }
    const auto live = harness::execute({tool, "--save-trace", dir / "trace", "--save-sched",
                                        dir / "sched", "--output", dir / "live", "--", program});
    ASSERT_EQ(live.exit_code(), 0) << live.err;
    const auto trace = json::parse(slurp(dir / "live.json"));
    const auto waits = worker_waits(trace);
    ASSERT_GE(waits.size(), 2U) << "the gate's and the shelf's";
    const auto &gate = waits.front()["args"];
    EXPECT_EQ(gate.value("object", "").rfind(c.gate, 0), 0U) << waits.front().dump();
    EXPECT_EQ(gate.value("object_is", ""), c.gate_is) << waits.front().dump();
    // The shelf's wait, and the lock's it takes again, come after the gate's.
    const auto shelf = std::find_if(waits.begin(), waits.end(), [](const json &e) {
      return e["args"].value("object_is", "") == "not a variable of the program";
    });
    ASSERT_NE(shelf, waits.end()) << trace.dump();
    for (auto it = shelf; it != waits.end(); ++it) {
      EXPECT_EQ((*it)["args"].value("object_is", ""), "not a variable of the program")
          << it->dump();
    }
    const auto by_address = summary_line(live.out, "objects shown by address: ");
    EXPECT_EQ(by_address, std::string("objects shown by address: ") + c.by_address) << live.out;

    // Under the execve and its stack, where the program lay, and of its
    // variables only those a futex word lay in: the gate, not the pointer to
    // the shelf or the worker's tid.
    const auto saved = harness::lines(slurp(dir / "trace"));
    const auto exec = std::find_if(saved.begin(), saved.end(), [](const std::string &line) {
      return line.find(" execve(") != std::string::npos;
    });
    ASSERT_NE(exec, saved.end());
    auto below = std::next(exec);
    while (below != saved.end() && below->rfind(" > /", 0) == 0) ++below;
    ASSERT_NE(below, saved.end());
    EXPECT_EQ(below->rfind(" > the program at 0x", 0), 0U) << *below;
    const auto kept = [&saved](const std::string &start) {
      return std::count_if(saved.begin(), saved.end(),
                           [&start](const std::string &line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(kept(" > the program at 0x"), 1);
    EXPECT_EQ(kept(" > the program's variable gate at 0x"), c.stripped ? 0 : 1);
    EXPECT_EQ(kept(" > the program's variable shelf at "), 0);
    EXPECT_EQ(kept(" > the program's variable tid at "), 0);
    EXPECT_EQ(kept(" > the program's variables unnamed: "), c.stripped ? 1 : 0);

    std::filesystem::remove(program);
    const auto again =
        harness::execute({tool, "--trace", dir / "trace", "--sched", dir / "sched", "--save-trace",
                          dir / "again.trace", "--output", dir / "again"});
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    EXPECT_EQ(slurp(dir / "again.json"), slurp(dir / "live.json"));
    EXPECT_EQ(slurp(dir / "again.svg"), slurp(dir / "live.svg"));
    EXPECT_EQ(summary_line(again.out, "objects shown by address: "), by_address) << again.out;
    EXPECT_EQ(again.err, "") << "the saved lines are the trace's own";
    // Saved again, the trace keeps the program's lines once, as they were.
    EXPECT_EQ(slurp(dir / "again.trace"), slurp(dir / "trace"));
  }
}

// A saved trace keeps only the variables the run's futex words lay in, at
// their addresses in the run, and where the program lay: read back, they
// name the same addresses, and an address outside the program none.
TEST(TimelineSaved, TheLayoutKeptIsTheRunsFutexWordsVariablesAndTheProgramsPlace) {
  objects::Layout read;
  read.base = 0x560000000000;
  read.start = 0;
  read.end = 0x5188;
  read.variables = {{"lock", 0x40c0, 40}, {"gate", 0x4100, 48}, {"unused", 0x4140, 48}};
  const auto trace = strace::parse_text(
      "100 1.000000 execve(\"/p\", [\"/p\"], 0x1 /* 1 vars */) = 0\n"
      "100 1.000100 futex(0x560000004128, FUTEX_WAIT_PRIVATE, 0, NULL) = 0\n"
      "100 1.000200 futex(0x560000004128, FUTEX_WAKE_PRIVATE, 1) = 0\n"
      "100 1.000300 futex(0x5600000040c0, FUTEX_WAKE_PRIVATE, 1) = 0\n"
      "100 1.000400 futex(0x5600000062f0, FUTEX_WAIT_PRIVATE, 0, NULL) = 0\n"
      "100 1.000500 exit_group(0) = ?\n"
      "100 1.000600 +++ exited with 0 +++\n");
  const auto saved = objects::saved(read, trace);
  EXPECT_EQ(saved.base, read.base);
  EXPECT_EQ(saved.start, 0x560000000000U);
  EXPECT_EQ(saved.end, 0x560000005188U);
  ASSERT_EQ(saved.variables.size(), 2U) << "not the one no futex word lay in";
  EXPECT_EQ(saved.variables[0].name, "lock");
  EXPECT_EQ(saved.variables[0].address, 0x5600000040c0U);
  EXPECT_EQ(saved.variables[1].name, "gate");
  const auto kept = objects::layout_of(saved);
  const struct {
    std::uint64_t address;
    const char *name;
    bool outside;
  } cases[] = {
      {0x560000004128, "gate", false}, {0x5600000040c0, "lock", false},
      {0x560000004140, "", false},  // in the program, but no word of the run's
      {0x5600000062f0, "", true},   // the heap, past the program
      {0x7f0000004128, "", true},   // a stack, a library
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    const auto *v = kept.at(c.address);
    EXPECT_EQ(v != nullptr ? v->name : "", c.name);
    EXPECT_EQ(kept.outside(c.address), c.outside);
    EXPECT_EQ(read.outside(c.address), c.outside);
  }
  // Where nothing could be named, the reason is kept, and where the program
  // lay; where that was not known either, only the reason.
  read.variables.clear();
  read.unnamed = "p has no debug information (build it with -g)";
  const auto reason = objects::layout_of(objects::saved(read, trace));
  EXPECT_EQ(reason.unnamed, read.unnamed);
  EXPECT_TRUE(reason.outside(0x5600000062f0));
  EXPECT_FALSE(reason.outside(0x560000004128));
  read.base.reset();
  const auto nowhere = objects::layout_of(objects::saved(read, trace));
  EXPECT_EQ(nowhere.unnamed, read.unnamed);
  EXPECT_FALSE(nowhere.base);
  EXPECT_FALSE(nowhere.outside(0x5600000062f0)) << "not known";
}
#endif

}  // namespace
