// SPDX-License-Identifier: MIT
#include "model/streams.hpp"

#include <gtest/gtest.h>

namespace timeline {
namespace {

TEST(Streams, CopiesWriteWhereTheirOriginalDidAndEachProcessHasItsOwn) {
  StreamTracker streams;
  EXPECT_EQ(streams.stream(100, 1), Stream::output);
  EXPECT_EQ(streams.stream(100, 2), Stream::errors);
  EXPECT_EQ(streams.stream(100, 3), std::nullopt);
  // A shell's `echo oops >&2`: 1 kept as 12, 2 copied onto 1, then 1 back.
  streams.push_dup(100, 1, 12);
  streams.push_dup(100, 2, 1);
  EXPECT_EQ(streams.stream(100, 1), Stream::errors);
  EXPECT_EQ(streams.stream(100, 12), Stream::output);
  // Its threads share its descriptors; a process it makes has a copy.
  streams.push_clone(100, 101, true);
  streams.push_clone(100, 102, false);
  EXPECT_EQ(streams.stream(101, 1), Stream::errors);
  streams.push_dup(100, 12, 1);
  streams.push_close(101, 12);
  EXPECT_EQ(streams.stream(100, 1), Stream::output);
  EXPECT_EQ(streams.stream(100, 12), std::nullopt);
  EXPECT_EQ(streams.stream(102, 1), Stream::errors);
  EXPECT_EQ(streams.stream(102, 12), Stream::output);
  // A copy of what is no stream is none either.
  streams.push_dup(102, 7, 2);
  EXPECT_EQ(streams.stream(102, 2), std::nullopt);
}

}  // namespace
}  // namespace timeline
