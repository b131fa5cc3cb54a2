// SPDX-License-Identifier: MIT
// One run of multiexample as its trace tells it: when each thread was made,
// and by which, what each printed, when each worker counted and ended, and
// how the joins waited. Times are microseconds from the program's execve.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/blocking.hpp"
#include "model/endings.hpp"
#include "model/library_calls.hpp"
#include "model/origin.hpp"
#include "model/processes.hpp"
#include "model/streams.hpp"
#include "model/thread_state.hpp"
#include "model/waits.hpp"
#include "read/perf.hpp"
#include "read/strace.hpp"
#include "read/traces.hpp"
#include "resolve/objects.hpp"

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
  long creator = 0;            // the thread that made it: main, or another of the program's
  std::uint64_t tid_word = 0;  // clone3's child_tid: what the kernel clears at its exit
  std::int64_t created = 0;    // its creator entered clone3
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
  bool on_exits = false;                // the pairs are exits: the program wrote nothing
  bool on_errors = false;               // the pairs are writes to standard error, none to output
  bool on_clock = false;                // no pair: aligned on the wall clock both were on
  bool accounting = false;              // the trace holds the kernel's accounting of CPU time
};

struct Run {
  std::string program;       // the file name the execve ran: "multiexample"
  long pid = 0;              // the process, and its main thread
  std::int64_t started = 0;  // its execve, on strace's clock (µs): where the run's times count from
  // Every thread of the program's process, whichever of its threads made
  // it, in the order they were made; a forked child's are its process's.
  std::vector<Worker> workers;
  std::vector<Line> lines;
  std::vector<Join> joins;  // the demonstration's in index order, another's as they began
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
  // The thread that joined: the main thread where the join does not say.
  [[nodiscard]] long joiner(const Join &join) const { return join.tid != 0 ? join.tid : pid; }
  // The thread that made the worker: the main thread where it does not say.
  [[nodiscard]] long creator(const Worker &w) const { return w.creator != 0 ? w.creator : pid; }
  // How the thread ended.
  [[nodiscard]] Ending ending(long tid) const;
  // The names every view shows: the program's ("multiexample-exit"; the
  // program's own where the trace does not say), a thread's ("main",
  // "worker 2" in the demonstration, "thread 4" in another program), and
  // the name of the thread that creation `index` made or would have made.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] std::string thread_name(long tid) const;
  [[nodiscard]] std::string made_name(int index) const;
  // Whether the run is of the demonstration: multiexample, or a variant
  // built beside it (multiexample-NAME, cmake/Variants.cmake), by the
  // file name it ran; and where the stacks give source lines, the first
  // of them is in its source file (multiexample.cpp, or the variant's
  // multiexample-NAME.cpp), not in a learner's program of the same name.
  // Its words (workers, greetings, counts, the joins in index order) are
  // its own: another program's views name only what its trace shows.
  [[nodiscard]] bool demonstration() const;
  // Whether it wrote a line to standard error, as well as to its output.
  [[nodiscard]] bool wrote_errors() const;

  // The processes, the program's own first (its threads are the fields
  // above), then each child forked, in the order they were made.
  std::vector<Process> processes;
  // The process the thread belongs to; nullptr for one the trace never made.
  [[nodiscard]] const Process *process_of(long tid) const;
  // A forked child's thread, not the program's own.
  [[nodiscard]] bool in_child(long tid) const;
  // A process's name: "child 4243"; the program's own is its file name.
  [[nodiscard]] std::string process_name(const Process &process) const;
  // The programs the run ran, in order: "h4_exec, then echo".
  [[nodiscard]] std::string images() const;
  int stopped_by = 0;  // the signal at which the tool itself stopped the run, 0 where it did not
  std::optional<FatalSignal> fatal;  // the signal that ended the process, where one did
  bool recorded_now = false;         // recorded by this run of the tool, not read from a file

  // When the thread's life ended: its exit, the signal that hit it, or
  // the process's end.
  [[nodiscard]] std::int64_t end_of(long tid) const;
  // Every thread's blocking calls, in the order they were entered, and
  // the wakes that ended them.
  std::vector<Block> blocks;
  std::vector<Wake> wakes;
  std::string unnamed;  // why futex words are shown by address, where none could be named
  // The program's image in the run, where where it was loaded is known.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> program_image;
  // Why the futex word at the address has no name: empty where it is no
  // variable of the program (outside its image, or its variables were read).
  [[nodiscard]] std::string unnamed_at(std::uint64_t address) const;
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
// The program's variables, where given, name the objects its threads
// waited on.
Run build(const strace::Trace &trace, const std::vector<perf::Event> *sched = nullptr,
          const objects::Layout *layout = nullptr);

// Whether the trace holds a write to standard output, on which a scheduler
// trace of the same run can be aligned, or else an exit that the
// scheduler's trace holds too.
bool alignable(const strace::Trace &trace, const std::vector<perf::Event> &sched);

// The run as the traces tell it; a trace that is not of a whole run is
// refused (Failure) with the trace's name. A run that made no write shares
// nothing with the scheduler's events to align the two clocks on: it is
// drawn without them, and one line on standard error says so. A recording
// stopped before the program ran is a run of nothing (`traced` false).
Run build_run(reading::Traces &traces, const objects::Layout *layout = nullptr);

}  // namespace timeline
