// SPDX-License-Identifier: MIT
#include "read/traces.hpp"

#include <algorithm>
#include <iostream>

#include "errors.hpp"

namespace reading {
namespace {

// The program's threads as strace saw them: the tasks whose events count.
std::vector<long> tids_of(const strace::Trace &trace) {
  std::vector<long> tids;
  for (const auto &call : trace.calls) {
    if (std::find(tids.begin(), tids.end(), call.pid) == tids.end()) tids.push_back(call.pid);
  }
  return tids;
}

}  // namespace

Traces recorded(record::Recording recorded, const std::string &program,
                const std::string &save_sched) {
  if (recorded.no_sched) {
    std::cerr << "multiexample-timeline: no scheduler view: " << *recorded.no_sched << "\n";
  }
  // strace and a launcher say why on standard error, before this line.
  if (recorded.trace.empty() && recorded.interrupted_by == 0) {
    throw timeline::Failure("strace traced nothing");
  }

  Traces traces;
  traces.program = strace::file_name(program);
  traces.interrupted_by = recorded.interrupted_by;
  traces.recorded_now = true;
  traces.cleanup = std::move(recorded.cleanup);
  traces.no_library_calls = std::move(recorded.no_library_calls);
  traces.trace_name = "strace's trace";
  try {
    traces.trace = strace::parse_text(recorded.trace);
  } catch (const strace::ParseError &error) {
    throw timeline::Failure(traces.trace_name + ": " + error.what());
  }
  traces.raw_trace = std::move(recorded.trace);
  // A launcher that failed (taskset) never ran the program: what it said
  // is the error, not a run to draw.
  const auto *exec = strace::program_exec(traces.trace);
  const auto name = strace::file_name(program);
  if (exec == nullptr || strace::file_name(strace::exec_path(*exec)) != name) {
    // Stopped before it ran: an empty run, drawn as one.
    if (recorded.interrupted_by != 0) {
      traces.trace = {};
      return traces;
    }
    throw timeline::Failure(name + " never ran");
  }
  // The probes' events come with the scheduler's, and are placed by them.
  if (!recorded.sched_events && !traces.no_library_calls) {
    traces.no_library_calls =
        "the scheduler's view, which the uprobes' events come with, is missing";
  }
  if (recorded.sched_events || recorded.sched) {
    traces.sched_name = "the scheduler trace";
    try {
      const auto tids = tids_of(traces.trace);
      auto concerning = recorded.sched_events
                            ? perf::concerning(std::move(*recorded.sched_events), tids)
                            : perf::parse_concerning(*recorded.sched, tids);
      traces.sched = std::move(concerning.events);
      if (!save_sched.empty()) traces.kept.emplace_back(save_sched, concerning.kept);
    } catch (const perf::ParseError &error) {
      throw timeline::Failure(traces.sched_name + ": " + error.what());
    }
  }
  return traces;
}

std::string sched_text(const std::vector<perf::Event> &events) {
  std::string text;
  for (const auto &event : events) {
    if (!event.text.empty()) text += event.text + "\n";
  }
  return text;
}

Traces saved(const std::string &trace, const std::string &sched, bool keep_text) {
  Traces traces;
  traces.trace_name = trace;
  // Read once (it may be a pipe), and its text kept from that one read for
  // --save-trace, which writes it again with its frames resolved and its
  // paths relative.
  traces.trace = strace::parse_file(trace, keep_text ? &traces.raw_trace : nullptr);
  if (!sched.empty()) {
    traces.sched_name = sched;
    traces.sched = perf::parse_file(sched);
  }
  return traces;
}

}  // namespace reading
