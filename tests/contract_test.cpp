// SPDX-License-Identifier: MIT
// What the program asks of the thread library, as a preload library standing
// between the two sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expect.hpp"
#include "spy.hpp"

namespace {

class Contract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!spy::unavailable()) spied = new spy::Run(spy::run());
  }
  static void TearDownTestSuite() {
    delete spied;
    spied = nullptr;
  }
  void SetUp() override {
    if (const auto why = spy::unavailable()) GTEST_SKIP() << *why;
    // The spied run is still a normal run, or nothing below means much.
    ASSERT_TRUE(expect::normal_output(spied->result.out));
    ASSERT_EQ(spied->result.exit_code(), 0);
  }
  static spy::Run *spied;
};

spy::Run *Contract::spied = nullptr;

TEST_F(Contract, CreatesEachWorkerWithDefaultAttributesAndItsIndexByValue) {
  EXPECT_EQ(spied->events("create"),
            (std::vector<std::string>{
                "create attr=null arg=0 result=0", "create attr=null arg=1 result=0",
                "create attr=null arg=2 result=0", "create attr=null arg=3 result=0"}));
}

TEST_F(Contract, JoinsTheWorkersInIndexOrderWithoutAResult) {
  EXPECT_EQ(spied->events("join"),
            (std::vector<std::string>{"join arg=0 result=null", "join arg=1 result=null",
                                      "join arg=2 result=null", "join arg=3 result=null"}));
}

TEST_F(Contract, EveryWorkerStartsAndNoneReturnsOrCallsPthreadExit) {
  auto starts = spied->events("start");
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts,
            (std::vector<std::string>{"start arg=0", "start arg=1", "start arg=2", "start arg=3"}));
  EXPECT_EQ(spied->events("return"), std::vector<std::string>{});
  EXPECT_EQ(spied->events("pthread_exit"), std::vector<std::string>{});
}

// The joins wait for the workers: each worker has started before the main
// thread's last join returns and the process ends, and the main thread
// reaches its joins only after the four creations.
TEST_F(Contract, JoinsComeAfterAllFourCreations) {
  const auto &log = spied->log;
  const auto first_join = std::find_if(
      log.begin(), log.end(), [](const std::string &line) { return line.rfind("join", 0) == 0; });
  const auto creations_before = std::count_if(log.begin(), first_join, [](const std::string &line) {
    return line.rfind("create", 0) == 0;
  });
  EXPECT_EQ(creations_before, 4);
}

}  // namespace
