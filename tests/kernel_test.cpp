// SPDX-License-Identifier: MIT
// The run as the kernel sees it: which system calls create the threads, end
// each worker and end the process. Natively strace follows every thread;
// under an emulator its own -strace shows the emulated program's calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expect.hpp"
#include "harness.hpp"
#include "joins.hpp"
#include "read/strace.hpp"

namespace {

using strace::Call;

bool is_number(const std::string &text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a traced run shows: the creations, exits and writes of each thread.
void check_native_trace(const std::vector<Call> &calls) {
  std::set<long> creators;
  std::set<long> created;
  std::vector<long> exited;
  std::vector<long> group_exits;
  long last_pid = 0;
  std::string last_name;
  for (const auto &call : calls) {
    if ((call.name == "clone" || call.name == "clone3") && is_number(call.result)) {
      EXPECT_NE(call.text.find("CLONE_THREAD"), std::string::npos) << call.text;
      creators.insert(call.pid);
      created.insert(std::stol(call.result));
    } else if (call.name == "exit") {
      EXPECT_EQ(call.text.substr(0, 2), "0)") << "a worker's exit code: " << call.text;
      exited.push_back(call.pid);
    } else if (call.name == "exit_group") {
      EXPECT_EQ(call.text.substr(0, 2), "0)") << "the process's exit code: " << call.text;
      group_exits.push_back(call.pid);
    } else if (call.name == "write" || call.name == "writev") {
      EXPECT_NE(call.text.substr(0, 2), "2,") << "a write to standard error: " << call.text;
    }
    last_pid = call.pid;
    last_name = call.name;
  }
  ASSERT_EQ(created.size(), 4U) << "four threads created";
  ASSERT_EQ(creators.size(), 1U) << "all by one thread";
  const long main_thread = *creators.begin();

  std::sort(exited.begin(), exited.end());
  EXPECT_EQ(exited, std::vector<long>(created.begin(), created.end()))
      << "each worker, and only the workers, end through exit";
  EXPECT_EQ(group_exits, std::vector<long>{main_thread}) << "one exit_group, by the main thread";
  EXPECT_EQ(last_name, "exit_group") << "nothing after the process's exit";
  EXPECT_EQ(last_pid, main_thread);
}

size_t count(const std::string &text, const std::regex &pattern) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                           std::sregex_iterator()));
}

// The emulator numbers every line with the process id, not the thread id,
// and lets threads' lines run into each other: count the calls instead.
void check_emulated_trace(const std::string &trace) {
  EXPECT_EQ(count(trace, std::regex(R"(clone\([^)]*CLONE_THREAD)")), 4U) << trace;
  EXPECT_EQ(count(trace, std::regex(R"((^|[^_\w])exit\(0\))")), 4U) << trace;
  EXPECT_EQ(count(trace, std::regex(R"(exit_group\()")), 1U) << trace;
  EXPECT_EQ(count(trace, std::regex(R"(exit_group\(0\)\s*$)")), 1U) << "the last call: " << trace;
  EXPECT_EQ(count(trace, std::regex(R"(\bwrite\(2,)")), 0U) << trace;
}

struct Traced {
  harness::Result result;
  std::vector<std::string> trace;
};

Traced traced_run() {
  Traced traced;
  if (harness::emulated()) {
    traced.result = harness::run({.emulator_flags = {"-strace"}});
    return traced;
  }
  const harness::ScratchFile trace("multiexample-trace");
  traced.result = harness::run({.prefix = {STRACE_PATH, "-f", "-qq", "-o", trace.path(), "-e",
                                           "trace=clone,clone3,exit,exit_group,write,writev"}});
  traced.trace = trace.lines();
  return traced;
}

// Several traced runs at once, so that strace has to split calls of
// concurrent threads: the check must hold whatever the interleaving.
TEST(KernelView, EveryWorkerEndsThroughTheThreadExitCallAndTheProcessThroughExitGroup) {
  if (!harness::emulated() && std::string(STRACE_PATH).empty()) {
    FAIL() << "strace not found: install Debian's strace package";
  }
  constexpr int runs = 4;
  std::vector<Traced> traces(runs);
  std::vector<std::thread> threads;
  threads.reserve(traces.size());
  for (auto &traced : traces) threads.emplace_back([&traced] { traced = traced_run(); });
  for (auto &thread : threads) thread.join();

  for (int k = 0; k < runs; ++k) {
    SCOPED_TRACE("traced run " + std::to_string(k));
    const auto &traced = traces[static_cast<size_t>(k)];
    EXPECT_TRUE(expect::normal_output(traced.result.out));
    EXPECT_EQ(traced.result.exit_code(), 0);
    if (harness::emulated()) {
      check_emulated_trace(traced.result.err);
    } else {
      EXPECT_EQ(traced.result.err, "");
      check_native_trace(strace::parse(traced.trace).calls);
    }
  }
}

// The parser itself, on the split lines that a busy trace holds.
TEST(KernelView, TraceParserJoinsUnfinishedAndResumedHalves) {
  const auto calls =
      strace::parse(
          {
              "100  clone3({flags=CLONE_VM|CLONE_THREAD, stack_size=0x7fff00} <unfinished ...>",
              "101  exit(0)                           = ?",
              "100  <... clone3 resumed> => {parent_tid=[102]}, 88) = 102",
              "102  exit(0 <unfinished ...>",
              "100  exit_group(0)                     = ?",
          })
          .calls;
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0].name, "clone3");
  EXPECT_EQ(calls[0].result, "102");
  EXPECT_TRUE(calls[0].split);
  EXPECT_EQ(calls[1].name, "exit");
  EXPECT_EQ(calls[1].pid, 101);
  EXPECT_EQ(calls[2].name, "exit");
  EXPECT_EQ(calls[2].pid, 102);
  EXPECT_FALSE(calls[2].returned);
  EXPECT_EQ(calls[3].name, "exit_group");
}

TEST(KernelView, EachJoinWaitsOnTheTidWordThatTheWorkersExitClears) {
  if (harness::emulated())
    GTEST_SKIP() << "qemu's -strace shows neither clone3's child_tid nor times";
  if (std::string(STRACE_PATH).empty())
    FAIL() << "strace not found: install Debian's strace package";
  const harness::ScratchFile trace("multiexample-join-trace");
  const auto result = harness::run({.prefix = {STRACE_PATH, "-f", "-ttt", "-q", "-o", trace.path(),
                                               "-e", "trace=clone,clone3,exit,futex"}});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto parsed = strace::parse(trace.lines());
  EXPECT_EQ(joins::faults(parsed), std::vector<std::string>{});
}

// The check above must be able to fail: recorded runs pass it, and the same
// run doctored so that the main thread waits on another word does not.
TEST(KernelView, JoinMechanismCheckRejectsAWaitOnAnotherWord) {
  const auto fixture = [](const std::string &name) {
    return strace::parse_file(std::string(FIXTURES_DIR) + "/" + name);
  };
  EXPECT_EQ(joins::faults(fixture("quiet.trace")), std::vector<std::string>{});
  EXPECT_EQ(joins::faults(fixture("concurrent.trace")), std::vector<std::string>{});
  const auto faults = joins::faults(fixture("doctored-wait-on-other-word.trace"));
  ASSERT_EQ(faults.size(), 1U);
  EXPECT_NE(faults[0].find("waits on a word no clone3 was given"), std::string::npos) << faults[0];
}

}  // namespace
