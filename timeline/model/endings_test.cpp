// SPDX-License-Identifier: MIT
#include "model/endings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace timeline {
namespace {

constexpr long main_tid = 100;
constexpr long worker_tid = 101;

TEST(EndingTracker, WorkersExitIsItsOwnEnding) {
  EndingTracker endings;
  endings.push_exit(40, worker_tid, 0, {});
  endings.push_exit_group(70, main_tid, 0, {});
  endings.push_process_end(71, "exited with 0");
  const auto ending = endings.ending(worker_tid);
  EXPECT_EQ(ending.how, Ending::How::exit);
  EXPECT_EQ(ending.at, 40);
  EXPECT_EQ(ending.code, 0);
  EXPECT_EQ(endings.ending(main_tid).how, Ending::How::exit_group);
  EXPECT_EQ(endings.end(), 70);
  EXPECT_EQ(endings.ended_by(), main_tid);
}

TEST(EndingTracker, FirstExitGroupEndsTheProcessWhoeverCallsIt) {
  EndingTracker endings;
  Origin from;
  from.line = 12;
  endings.push_exit_group(50, worker_tid, -1, from);
  endings.push_exit_group(55, main_tid, 0, {});
  endings.push_process_end(60, "exited with 255");
  EXPECT_EQ(endings.ended_by(), worker_tid);
  EXPECT_EQ(endings.end(), 50);
  EXPECT_EQ(endings.status(), 255);  // as the parent sees -1
  EXPECT_EQ(endings.ended_from().line, 12);
  const auto main = endings.ending(main_tid);
  EXPECT_EQ(main.how, Ending::How::with_process);
  EXPECT_EQ(main.at, 50);
}

TEST(EndingTracker, OnlyASignalBeforeAnyExitGroupInterruptsTheRun) {
  struct Case {
    bool exit_group;
    std::string end;
    bool interrupted;
    std::int64_t at;  // the run's end
  };
  const std::vector<Case> cases = {
      {false, "killed by SIGINT", true, 90},
      {false, "killed by SIGKILL", true, 90},
      {false, "exited with 0", false, 90},
      {true, "killed by SIGKILL", false, 80},  // it had ended itself
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.exit_group ? "exit_group, then " : "") + c.end);
    EndingTracker endings;
    if (c.exit_group) endings.push_exit_group(80, main_tid, 0, {});
    endings.push_process_end(90, c.end);
    EXPECT_EQ(endings.interrupted(), c.interrupted);
    EXPECT_EQ(endings.end(), c.at);
    const auto running = endings.ending(worker_tid);
    EXPECT_EQ(running.how, c.interrupted ? Ending::How::interrupted : Ending::How::with_process);
    EXPECT_EQ(running.at, c.at);
  }
}

TEST(EndingTracker, RefusedCreationIsKeptWithItsIndexAndError) {
  EndingTracker endings;
  EXPECT_FALSE(endings.refused());
  endings.push_refusal(2, 30, "EAGAIN", {});
  ASSERT_TRUE(endings.refused());
  EXPECT_EQ(endings.refused()->index, 2);
  EXPECT_EQ(endings.refused()->at, 30);
  EXPECT_EQ(endings.refused()->error, "EAGAIN");
}

}  // namespace
}  // namespace timeline
