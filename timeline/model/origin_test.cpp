// SPDX-License-Identifier: MIT
#include "model/origin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace timeline {
namespace {

// Checks that a thread's line at a given time is that of its latest event at or before then, with
// the origins told apart by line number alone.
Origin at_line(int line) {
  Origin origin;
  origin.file = "exit-demo/pthread/multiexample.cpp";
  origin.line = line;
  return origin;
}

TEST(OriginTracker, ThreadsLineAtATimeIsItsLatestEventsOrigin) {
  OriginTracker origins;
  origins.push(100, 10, at_line(40));
  origins.push(100, 30, at_line(50));
  origins.push(100, 30, at_line(51));  // two calls entered at once: the later counts
  origins.push(101, 20, at_line(60));  // another thread's
  struct Case {
    std::int64_t at;
    int line;  // 0: none yet
  };
  const std::vector<Case> cases = {{9, 0}, {10, 40}, {25, 40}, {30, 51}, {1000, 51}};
  for (const auto &c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.at));
    const auto *origin = origins.line_at(100, c.at);
    if (c.line == 0) {
      EXPECT_EQ(origin, nullptr);
    } else {
      ASSERT_NE(origin, nullptr);
      EXPECT_EQ(origin->line, c.line);
    }
  }
  // Thread 102 had nothing pushed, so even a late time finds no origin.
  EXPECT_EQ(origins.line_at(102, 1000), nullptr);
}

}  // namespace
}  // namespace timeline
