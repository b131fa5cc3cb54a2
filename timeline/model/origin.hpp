// SPDX-License-Identifier: MIT
// Which line of the program made each event, and which line each thread
// was on at a time: the origin of its latest event then.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "read/strace.hpp"

namespace timeline {

// One frame of the stack of the call that made an event.
struct Frame {
  std::string function;  // strace::frame_name: the true name, or module+offset
  std::string module;    // the file's name: "libc.so.6", "multiexample"
  std::string file;      // the source file, relative to the project's top, and its line,
  int line = 0;          // where the program's debug information gives them
  std::string called;    // a frame of the program's: the function its call instruction called
};

// Which line of the program made an event: the innermost frame of the
// program's own that has a line, or, where the stack stops in the C library,
// the line that the same thread's calls just before and after it were made
// from. `note` says why where there is no line, or how it was found.
struct Origin {
  std::vector<Frame> stack;  // innermost first; empty where the trace has no stacks
  std::string file;
  int line = 0;  // 0: unknown
  std::string note;
};

// A file of the compiler's or the system's headers: a template or inline
// function from there is compiled into the program (std::condition_variable,
// std::unique_lock), but its line is not the program's own.
bool system_header(const std::string &file);

// The origin of the trace's call at `index`, `program` being the file name
// of the program's own frames.
Origin origin_of(const strace::Trace &trace, std::size_t index, const std::string &program);

// The origin of a stack of its own, such as a signal's: the innermost
// frame of the program's own that has a line.
Origin stack_origin(const std::vector<strace::Frame> &stack, const std::string &program);

// Each thread's events with their origins, pushed in any order.
class OriginTracker {
 public:
  void push(long tid, std::int64_t at, Origin origin);
  // The origin of the thread's latest event at or before `at`; nullptr
  // before its first.
  [[nodiscard]] const Origin *line_at(long tid, std::int64_t at) const;

 private:
  struct Event {
    std::int64_t at = 0;
    Origin origin;
  };
  std::map<long, std::vector<Event>> events_;
};

}  // namespace timeline
