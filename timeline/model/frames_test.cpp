// SPDX-License-Identifier: MIT
// How long a probed frame's locals name what lies on its thread's stack:
// synthetic calls, stacks and ends, each row the one fact that ends (or
// keeps) the frame, and the name asked for after it.
#include "model/frames.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace timeline {
namespace {

constexpr long main_tid = 100;
constexpr std::uint64_t cfa = 0x7ffd0000;     // main's frame
constexpr std::uint64_t lock = cfa - 0x40;    // its local `lock`, 40 bytes
constexpr std::uint64_t below = cfa - 0x100;  // main's stack pointer at its calls
const std::vector<std::pair<std::uint64_t, std::uint64_t>> main_code = {{0x1200, 0x1300}};
const std::vector<std::pair<std::uint64_t, std::uint64_t>> other_code = {{0x1300, 0x1400}};

// main's frame, placed by its call at 10.
void place_main(FrameTracker &frames) {
  frames.push_call(10, main_tid, below, cfa, "main", &main_code, {{"lock", lock, 40, 0}});
}

struct After {
  const char *what;
  void (*push)(FrameTracker &);  // at 20
  const char *named;             // the lock's name at 30
};

void PrintTo(const After &row, std::ostream *out) { *out << row.what; }

class FrameLife : public ::testing::TestWithParam<After> {};

TEST_P(FrameLife, ALocalNamesItsAddressOnlyWhileItsFrameIsKnownLive) {
  FrameTracker frames;
  place_main(frames);
  GetParam().push(frames);
  EXPECT_EQ(frames.name(lock, 30), GetParam().named);
  // Never before the frame was seen, nor outside its locals.
  EXPECT_EQ(frames.name(lock, 5), "");
  EXPECT_EQ(frames.name(cfa - 0x80, 15), "");
  EXPECT_EQ(frames.name(lock + 8, 15), "lock");
}

INSTANTIATE_TEST_SUITE_P(
    FrameTracker, FrameLife,
    ::testing::Values(
        After{"a call from deeper down",
              [](FrameTracker &f) { f.push_call(20, main_tid, below - 64, 0, "", nullptr, {}); },
              "lock"},
        After{"another thread's call from above it",
              [](FrameTracker &f) { f.push_call(20, main_tid + 1, cfa + 64, 0, "", nullptr, {}); },
              "lock"},
        After{"a stack that holds it",
              [](FrameTracker &f) { f.push_stack(20, main_tid, {0x1250}); }, "lock"},
        After{"a stack with none of the program's frames",
              [](FrameTracker &f) { f.push_stack(20, main_tid, {}); }, "lock"},
        After{"a call from above it: returned",
              [](FrameTracker &f) { f.push_call(20, main_tid, cfa, 0, "", nullptr, {}); }, ""},
        After{
            "another function's frame in its place",
            [](FrameTracker &f) {
              f.push_call(20, main_tid, below, cfa, "other", &other_code, {{"gate", lock, 48, 0}});
            },
            "gate"},
        After{"a stack of the program's frames without it",
              [](FrameTracker &f) { f.push_stack(20, main_tid, {0x1350}); }, ""},
        After{"the thread's end", [](FrameTracker &f) { f.push_end(main_tid, 20); }, ""},
        After{"another thread's live frame naming it otherwise",
              [](FrameTracker &f) {
                f.push_call(20, main_tid + 1, below, cfa, "main", &main_code,
                            {{"gate", lock, 48, 0}});
              },
              ""}));

// A member of a structure names its address before the structure does, an
// array's element by its index.
TEST(FrameTracker, NamesTheInnermostPieceThatHoldsTheAddress) {
  FrameTracker frames;
  frames.push_call(10, main_tid, below, cfa, "main", &main_code,
                   {{"shared", lock, 96, 0},
                    {"shared.ready", lock + 48, 48, 0},
                    {"forks", lock - 200, 160, 40}});
  EXPECT_EQ(frames.name(lock, 20), "shared");
  EXPECT_EQ(frames.name(lock + 56, 20), "shared.ready");
  EXPECT_EQ(frames.name(lock - 200 + 80, 20), "forks[2]");
}

}  // namespace
}  // namespace timeline
