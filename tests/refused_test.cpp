// SPDX-License-Identifier: MIT
// A start that the thread library refuses: the error number on standard
// output, right after the announcement of that worker, then exit(-1).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "expect.hpp"
#include "harness.hpp"
#include "spy.hpp"

namespace {

class InjectedRefusal : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(InjectedRefusal, ReportsTheErrorNumberAndExitsWithStatus255) {
  if (const auto why = spy::unavailable()) GTEST_SKIP() << *why;
  const auto [index, error] = GetParam();
  const auto spied = spy::run({{index, error}});

  EXPECT_TRUE(expect::refused_output(spied.result.out, index, error));
  EXPECT_EQ(spied.result.err, "");
  EXPECT_EQ(spied.result.exit_code(), 255);
  EXPECT_EQ(spied.events("create").size(), static_cast<std::size_t>(index) + 1);
  EXPECT_EQ(spied.events("join"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryIndexAndSeveralErrors, InjectedRefusal,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3),
                                            ::testing::Values(EAGAIN, EPERM, EINVAL, ENOMEM)),
                         [](const auto &test) {
                           return "worker" + std::to_string(std::get<0>(test.param)) + "_errno" +
                                  std::to_string(std::get<1>(test.param));
                         });

// exit(-1) can come while a worker is in the middle of its greeting. The
// line must then appear whole or not at all. How often that moment is hit
// depends on the machine, so this makes many such runs: any one torn line
// fails it, and a correct program never tears one.
TEST(InjectedRefusal, NeverDeliversAGreetingHalfWritten) {
  if (const auto why = spy::unavailable()) GTEST_SKIP() << *why;
  constexpr int threads = 4;
  const int runs_each = harness::emulated() ? 5 : 100;
  std::vector<std::thread> runners;
  std::vector<std::string> failures(threads);
  runners.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    runners.emplace_back([t, runs_each, &failures] {
      for (int k = 0; k < runs_each && failures[static_cast<std::size_t>(t)].empty(); ++k) {
        const auto spied = spy::run({{3, EAGAIN}});
        const auto check = expect::refused_output(spied.result.out, 3, EAGAIN);
        if (!check) failures[static_cast<std::size_t>(t)] = check.message();
      }
    });
  }
  for (auto &runner : runners) runner.join();
  for (const auto &failure : failures) EXPECT_EQ(failure, "");
}

// The platform itself refuses: every thread stack is as large as the stack
// limit, and the address-space limit leaves room for only `fits` of them.
struct Budget {
  int fits;
};

class RealRefusal : public ::testing::TestWithParam<Budget> {};

TEST_P(RealRefusal, ReportsEagainWhenNoFurtherStackFits) {
  if (harness::address_sanitized)
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs the address space";
  if (harness::emulated())
    GTEST_SKIP() << "the emulator's own memory counts against the address-space limit";
  constexpr rlim_t stack = rlim_t{1} << 30;  // far above what the program itself maps
  const int fits = GetParam().fits;
  const rlim_t space = static_cast<rlim_t>(fits) * stack + stack / 2;
  const auto result = harness::run({.limits = {{RLIMIT_STACK, stack}, {RLIMIT_AS, space}}});

  EXPECT_TRUE(expect::refused_output(result.out, fits, EAGAIN));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code(), 255);
}

INSTANTIATE_TEST_SUITE_P(Limits, RealRefusal, ::testing::Values(Budget{0}, Budget{2}),
                         [](const auto &test) {
                           return "room_for_" + std::to_string(test.param.fits);
                         });

}  // namespace
