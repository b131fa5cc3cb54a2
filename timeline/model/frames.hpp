// SPDX-License-Identifier: MIT
// The program's stack frames that the uprobes saw make calls, and how long
// each lived: a frame's locals name an object on its thread's stack (a
// mutex of main's, passed to workers by pointer) only while the frame is
// known to be live. A frame is live from its first probed call until the
// thread shows it gone: a later call of the thread's made with its stack
// pointer at or above the frame's canonical frame address (the function
// has returned), another function's frame at the same place, a system
// call whose stack (strace -k) holds frames of the program but none of
// the function's, or the thread's end. Nothing is guessed: an address two live frames would name
// differently is named by neither.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "resolve/objects.hpp"

namespace timeline {

class FrameTracker {
 public:
  // A probed call of thread `tid` at `at`, its caller's stack pointer `sp`
  // at the call; where the caller's frame was placed, its canonical frame
  // address `cfa`, its function, that function's code (file offsets) and
  // the frame's locals at their addresses in the run. Any order.
  void push_call(std::int64_t at, long tid, std::uint64_t sp, std::uint64_t cfa,
                 const std::string &function,
                 const std::vector<std::pair<std::uint64_t, std::uint64_t>> *code,
                 std::vector<objects::Variable> locals);
  // A system call of the thread's whose stack holds the program's frames
  // at these file offsets (strace -k's); none tells nothing.
  void push_stack(std::int64_t at, long tid, std::vector<std::uint64_t> offsets);
  // The thread's end.
  void push_end(long tid, std::int64_t at);

  // The name of the local that holds the address at `at` ("lock",
  // "shared.ready", "forks[2]"), in a frame live then; empty where none
  // is known to.
  [[nodiscard]] std::string name(std::uint64_t address, std::int64_t at);

  // Whether any frame was placed.
  [[nodiscard]] bool empty() const { return placed_ == 0; }

 private:
  struct Frame {
    long tid = 0;
    std::int64_t from = 0;
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    std::uint64_t cfa = 0;
    std::string function;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> *code = nullptr;
    std::vector<objects::Variable> locals;
  };
  struct Event {
    std::int64_t at = 0;
    long tid = 0;
    enum class Kind { call, stack, end } kind = Kind::call;
    std::uint64_t sp = 0;
    std::size_t frame = 0;               // a placed call's, in frames_ (else npos)
    std::vector<std::uint64_t> offsets;  // a stack's
  };
  void finish();

  std::vector<Event> events_;
  std::vector<Frame> frames_;  // as pushed; finish() keeps the live ones' times
  std::vector<Frame> lived_;
  std::size_t placed_ = 0;
  bool finished_ = false;
};

}  // namespace timeline
