// SPDX-License-Identifier: MIT
// Reads what `perf script -F tid,cpu,time,event,trace --ns` prints of the
// scheduler's tracepoints that the timeline records: one event a line, in
// time order, on the kernel's monotonic clock (perf record -k mono).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "read/reading.hpp"

namespace perf {

using reading::ParseError;

enum class Kind {
  sched_switch,  // prev_pid left the CPU in prev_state, next_pid took it
  wakeup,        // pid became runnable
  wakeup_new,    // pid, just created, became runnable
  migrate,       // pid moved from orig_cpu to dest_cpu
  exec,          // pid's execve replaced its program
  write,         // tid entered write(2) on fd
  runtime,       // the kernel accounted runtime ns of CPU time to pid
};

struct Event {
  Kind kind = Kind::sched_switch;
  long tid = 0;            // the task on the CPU when it happened
  int cpu = 0;             // that CPU
  std::int64_t ns = 0;     // on the monotonic clock
  long pid = 0;            // the task it concerns: next_pid, pid, or tid for a write
  long prev_pid = 0;       // sched_switch only
  std::string prev_state;  // "R", "R+", "S", "D", "t"...
  int orig_cpu = 0;        // migrate only
  int dest_cpu = 0;
  int fd = -1;               // write only
  std::int64_t runtime = 0;  // runtime only: nanoseconds
  std::size_t line = 0;      // from 1
  std::string text;          // the line itself, as perf printed it
};

// The events that concern these tasks: taken from the CPU, given it, woken,
// moved, or writing.
[[nodiscard]] bool concerns(const Event &event, const std::vector<long> &tids);

// Throws ParseError naming the first line that is not one of these events
// as perf script prints them, or that runs back in time. The file's errors
// name it.
std::vector<Event> parse_text(const std::string &text);
std::vector<Event> parse_file(const std::string &path);

// The events of the whole machine, as perf script printed them, that
// concern these tasks, read in one pass: a line that names none of them is
// not read at all. Its lines are numbered as in the whole text, and `kept`
// holds them, a line each, as a scheduler trace of the run (--sched).
struct Concerning {
  std::vector<Event> events;
  std::string kept;
};
Concerning parse_concerning(const std::string &text, const std::vector<long> &tids);

// The fixed field list the timeline asks perf script for.
inline constexpr const char *script_fields = "tid,cpu,time,event,trace";

}  // namespace perf
