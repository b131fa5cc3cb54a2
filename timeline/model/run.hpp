// SPDX-License-Identifier: MIT
// One run of multiexample as its trace tells it: when each thread was made,
// what each printed, when each worker counted and ended, and how the main
// thread's joins waited. Times are microseconds from the program's execve.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/endings.hpp"
#include "model/library_calls.hpp"
#include "model/origin.hpp"
#include "model/streams.hpp"
#include "model/thread_state.hpp"
#include "model/waits.hpp"
#include "read/perf.hpp"
#include "read/strace.hpp"
#include "read/traces.hpp"

namespace timeline {

struct Line {
  long tid = 0;
  std::int64_t at = 0;
  std::string text;  // without its newline
  Origin from;       // the write's
  int fd = 1;        // its stream: 1 standard output, 2 standard error
};

struct Worker {
  int index = 0;
  long tid = 0;
  std::uint64_t tid_word = 0;           // clone3's child_tid: what the kernel clears at its exit
  std::int64_t created = 0;             // the main thread entered clone3
  std::optional<std::int64_t> greeted;  // its greeting's write began, as its line's mark
  std::optional<std::int64_t> exited;   // it called exit
  std::optional<int> exit_code;
  Origin created_from;  // the clone3's
  Origin exited_from;   // the exit's
};

struct Sched {
  std::map<long, ThreadSched> threads;  // by tid: the program's own threads only
  std::size_t pairs = 0;                // writes seen in both traces, on which they are aligned
  std::int64_t offset = 0;              // a perf time in µs plus this is a time of the run
  std::int64_t spread = 0;              // how far any pair lies from the alignment, at most
  bool accounting = false;              // the trace holds the kernel's accounting of CPU time
};

struct Run {
  std::string program;       // the file name the execve ran: "multiexample"
  long pid = 0;              // the process, and its main thread
  std::int64_t started = 0;  // its execve, on strace's clock (µs): where the run's times count from
  std::vector<Worker> workers;
  std::vector<Line> lines;
  std::vector<Join> joins;  // the joins the main thread began, in index order
  std::optional<Refusal> refused;
  std::int64_t end = 0;        // exit_group entered
  int status = 0;              // exit_group's code, as the parent sees it
  long ended_by = 0;           // the thread that called exit_group, 0 if none did
  bool interrupted = false;    // a signal ended the program at `end`, before it ended itself
  std::string signal;          // that signal ("SIGKILL", "SIGSEGV"), empty where it exited
  bool traced = true;          // false: stopped before the program ran, a run of nothing
  Origin ended_from;           // the exit_group's
  std::optional<Sched> sched;  // where a scheduler trace of the same run was given

  // The trackers the run was built from, which answer what the fields
  // above do not say at once.
  OriginTracker origins;
  WaitTracker waits;
  EndingTracker endings;

  [[nodiscard]] const Worker *worker(long tid) const;
  // The thread's scheduler state at `at`, where a scheduler trace says.
  [[nodiscard]] std::optional<State> state_at(long tid, std::int64_t at) const;
  // The line the thread was on at `at`: its latest event's origin then.
  [[nodiscard]] const Origin *line_at(long tid, std::int64_t at) const;
  // The worker whose exit ended the join's wait, if one did.
  [[nodiscard]] const Worker *woken_by(const Join &join) const;
  // How the thread ended.
  [[nodiscard]] Ending ending(long tid) const;
  // The names every view shows: the program's ("multiexample-exit"; the
  // program's own where the trace does not say), a thread's ("main",
  // "worker 2").
  [[nodiscard]] std::string name() const;
  [[nodiscard]] std::string thread_name(long tid) const;
  // Whether it wrote a line to standard error, as well as to its output.
  [[nodiscard]] bool wrote_errors() const;

  // The thread library's calls that uprobes saw, in the order entered,
  // where they were recorded; and why the run has none, where that is
  // known.
  std::vector<LibraryCall> library_calls;
  std::optional<std::string> no_library_calls;
};

std::string worker_name(int index);  // "worker 2"
std::string cpu_name(int cpu);       // "CPU 3"

// Throws std::runtime_error where the trace is not of a whole run of the
// program (cut off, of another program, without times), or where the
// scheduler's events, if given, are not of the same run: the two are
// aligned on the program's writes, which both hold.
// A run ended from outside by a signal (as the tool ends one at Ctrl-C) is
// interrupted: it is drawn as it stood then.
Run build(const strace::Trace &trace, const std::vector<perf::Event> *sched = nullptr);

// Whether the trace holds a write to standard output, on which a scheduler
// trace of the same run can be aligned.
bool alignable(const strace::Trace &trace);

// The run as the traces tell it; a trace that is not of a whole run is
// refused (Failure) with the trace's name. A run that made no write shares
// nothing with the scheduler's events to align the two clocks on: it is
// drawn without them, and one line on standard error says so. A recording
// stopped before the program ran is a run of nothing (`traced` false).
Run build_run(reading::Traces &traces);

}  // namespace timeline
