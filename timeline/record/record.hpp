// SPDX-License-Identifier: MIT
// Records one run of a program: strace -f -ttt with its standard output on
// a pseudo-terminal, and the machine's scheduler tracepoints for exactly as
// long as the run: through the kernel's tracing file system (as root), or
// else with perf record beside it. The first SIGINT, SIGTERM or SIGHUP, at
// any moment, ends the traced program and keeps what was recorded up to
// then (nothing, before strace started); a second one ends everything at
// once. Either way nothing started and no scratch file outlives it.
#pragma once

#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "record/tracepoints.hpp"

namespace record {

struct Request {
  std::vector<std::string>
      program;              // the command line: a launcher (taskset), the program, its arguments
  std::string strace;       // strace's path
  bool ftrace = false;      // the scheduler through the tracing file system, if it can
  std::string perf;         // perf's path, where it cannot; empty: no perf
  bool stacks = false;      // strace -k: each call's user-space stack
  bool sched_text = false;  // each scheduler event printed too, for --save-sched
  std::string path;         // the program itself, whose threads are the run's
  bool uprobes = false;     // the thread library's calls too, where the kernel records
};

struct Recording {
  std::string trace;  // strace's output; empty where strace never started
  // The scheduler's events: from the tracing file system, typed (each with
  // its printed line where the request asked for it); from perf, as perf
  // script prints them.
  std::optional<std::vector<tracepoints::Event>> sched_events;
  std::optional<std::string> sched;
  std::optional<std::string> no_sched;  // why not, in the recorder's words
  int interrupted_by = 0;               // the signal that stopped the recording, 0 if none did
  std::jthread cleanup;                 // what the recorder still removes, while the run is drawn
  // Why the thread library's calls were not probed (uprobes need root and
  // the tracing file system), where they were not.
  std::optional<std::string> no_library_calls;
};

// The second signal: nothing recorded is kept.
struct Quit : std::runtime_error {
  explicit Quit(int by) : std::runtime_error("interrupted"), signal(by) {}
  int signal;
};

// Catches SIGINT, SIGTERM and SIGHUP from here on, for record() to act on,
// but one that was ignored when the tool started.
void catch_signals();
// The first of them taken, 0 if none was.
int signal_taken();

// Throws Quit at a second signal, std::runtime_error where strace cannot
// be run.
Recording record(const Request &request);

}  // namespace record
