// SPDX-License-Identifier: MIT
// What a run left to draw, read: strace's trace and, where they were
// recorded, the scheduler's events; from a recording just made, or from
// the files a recording saved.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "read/perf.hpp"
#include "read/strace.hpp"
#include "record/record.hpp"

namespace reading {

struct Traces {
  std::string trace_name;  // where the trace was read from, for its errors
  std::string program;     // the program run, where it was: "multiexample"
  strace::Trace trace;     // no call where the run was stopped before the program ran
  std::optional<std::vector<perf::Event>> sched;
  std::string sched_name;
  std::vector<std::pair<std::string, std::string>> kept;  // --save-trace, --save-sched
  std::string raw_trace;      // strace's own text, for --save-trace once the stacks are resolved
  int interrupted_by = 0;     // the signal that ended the run early, if one did
  std::jthread cleanup;       // the recorder's, still going while the run is drawn
  bool recorded_now = false;  // a run just recorded: the tool knows whether it stopped it
  // Why the thread library's calls were not probed, where they were not
  // (a saved run says nothing of it).
  std::optional<std::string> no_library_calls;
};

// The scheduler's events as --save-sched keeps them: each one's printed
// line (a probe's with its caller's source line, once resolved).
std::string sched_text(const std::vector<perf::Event> &events);

// The run just recorded of `program`; `save_sched`, where given, is kept
// with the scheduler's events of the program's own threads. Throws
// timeline::Failure where strace traced nothing, the program never ran
// (a launcher that failed), or a trace cannot be read.
Traces recorded(record::Recording recorded, const std::string &program,
                const std::string &save_sched);

// Saved traces: strace's, and the scheduler's where `sched` is not empty;
// strace's text is kept (raw_trace) only where it is to be saved again.
Traces saved(const std::string &trace, const std::string &sched, bool keep_text);

}  // namespace reading
