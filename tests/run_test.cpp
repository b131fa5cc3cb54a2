// SPDX-License-Identifier: MIT
// The program as a user runs it: what it prints, with what arguments, to
// which kind of standard output, and what status it ends with.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "expect.hpp"
#include "harness.hpp"

namespace {

using harness::Output;

TEST(Run, PrintsEightLinesAndExitsWithStatus0) {
  const auto result = harness::run();
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code(), 0);
}

struct ArgumentCase {
  const char *name;
  std::vector<std::string> args;
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

std::vector<std::string> thousands_of_arguments() {
  std::vector<std::string> args;
  args.reserve(5000);
  for (int k = 0; k < 5000; ++k) args.push_back("arg" + std::to_string(k));
  return args;
}

TEST_P(Arguments, ChangeNothing) {
  const auto result = harness::run({.args = GetParam().args});
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(ArgumentCase{"none", {}},
                      ArgumentCase{"options", {"--help", "-v", "--version", "-h", "--", "-1"}},
                      ArgumentCase{"empty", {"", ""}},
                      ArgumentCase{"not_utf8", {"\xff\xfe", "\xc3\x28", "caf\xe9"}},
                      ArgumentCase{"format_directives", {"%d", "%s%s%s%n"}},
                      ArgumentCase{"thousands", thousands_of_arguments()}),
    [](const auto &test) { return std::string(test.param.name); });

class Destination : public ::testing::TestWithParam<Output> {};

// No line is flushed by itself (a pipe or a file makes standard output fully
// buffered), yet every line arrives whole, once, by process exit.
TEST_P(Destination, ReceivesEveryLineWhole) {
  const auto result = harness::run({.output = GetParam()});
  EXPECT_TRUE(expect::normal_output(result.out));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Destination,
                         ::testing::Values(Output::pipe, Output::file, Output::terminal),
                         [](const auto &test) {
                           switch (test.param) {
                             case Output::pipe:
                               return "pipe";
                             case Output::file:
                               return "file";
                             case Output::terminal:
                               return "terminal";
                             default:
                               return "other";
                           }
                         });

// Output failures are ignored: the run still ends normally, quietly.
class FailingOutput : public ::testing::TestWithParam<Output> {};

TEST_P(FailingOutput, IsIgnoredAndTheRunStillExitsWithStatus0) {
  const auto result = harness::run({.output = GetParam()});
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.exited());
  EXPECT_EQ(result.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailingOutput, ::testing::Values(Output::closed, Output::full),
                         [](const auto &test) {
                           return test.param == Output::closed ? "closed" : "dev_full";
                         });

// Two dozen runs at once oversubscribe any machine this runs on (96 workers):
// every one of them must still be a complete, correct run.
TEST(Load, TwoDozenConcurrentRunsAreEachCorrect) {
  constexpr int runs = 24;
  std::vector<harness::Result> results(runs);
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto &result : results) {
    threads.emplace_back([&result] { result = harness::run(); });
  }
  for (auto &thread : threads) thread.join();
  for (int k = 0; k < runs; ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    EXPECT_TRUE(expect::normal_output(results[static_cast<std::size_t>(k)].out));
    EXPECT_EQ(results[static_cast<std::size_t>(k)].err, "");
    EXPECT_EQ(results[static_cast<std::size_t>(k)].exit_code(), 0);
  }
}

}  // namespace
