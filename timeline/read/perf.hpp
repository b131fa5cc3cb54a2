// SPDX-License-Identifier: MIT
// Reads what `perf script -F tid,cpu,time,event,trace --ns` prints of the
// scheduler's tracepoints that the timeline records (record/tracepoints.hpp):
// one event a line, in time order, on the kernel's monotonic clock (perf
// record -k mono) or the wall clock (the tracing file system's, as the
// tool saves them); and checks the typed events of the tracing file system
// by the same rules.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "read/reading.hpp"
#include "record/tracepoints.hpp"

namespace perf {

using reading::ParseError;

// The events, as both recorders give them (record/tracepoints.hpp).
using Kind = tracepoints::Kind;
using Event = tracepoints::Event;

// The events that concern these tasks: taken from the CPU, given it, woken,
// moved, or writing.
[[nodiscard]] bool concerns(const Event &event, const std::vector<long> &tids);

// Throws ParseError naming the first line that is not one of these events
// as perf script prints them, or that runs back in time, or is longer than
// reading::longest_line. A file (or a named pipe, or a pipe) is opened and
// read once, in a stream; its errors name it.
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

// The events the tracing file system recorded, typed, of the whole
// machine (in time order, each with its printed line where it was
// printed), less those that do not concern these tasks; they are numbered
// by their place among all of them, and `kept` holds the printed lines of
// those kept, as --sched reads them.
Concerning concerning(std::vector<Event> events, const std::vector<long> &tids);

// What no real recording holds, whichever recorder made it: a thread id
// beyond the kernel's range (an event's own, -1 where perf no longer knew
// it, or one of those it concerns), a CPU beyond the kernel's, a time
// before `last_ns` (the last event's, which this updates). Throws
// ParseError naming the event's line. The event's own task, CPU and time
// are checked first, then the tasks and CPUs its fields name. Both readers
// check every event with it.
void check(const Event &event, std::int64_t &last_ns);

// The fixed field list the timeline asks perf script for.
inline constexpr const char *script_fields = tracepoints::script_fields;

}  // namespace perf
