// SPDX-License-Identifier: MIT
// The run's processes: the program's own, and each child it (or a child)
// forked, with the threads of each, the programs each ran (an execve
// replaces one, and the kernel ends the caller's other threads there), and
// how each ended: a child's exit_group ends that child alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

// An execve after the program's own: the caller's process runs another
// program from `at` on.
struct Exec {
  long tid = 0;
  std::int64_t at = 0;  // entered
  std::string path;     // "/bin/echo"
  Origin from;
};

// One thread of a process, its main thread first.
struct ProcessThread {
  long tid = 0;
  std::int64_t created = 0;            // its creation entered, or its process's fork
  std::optional<std::int64_t> exited;  // its own exit, or the exec that ended it
  std::optional<int> exit_code;
  bool by_exec = false;  // another thread's exec ended it
};

struct Process {
  long pid = 0;
  long parent = 0;                      // the parent's pid; 0 for the program itself
  long forked_by = 0;                   // the parent's thread that called fork
  std::int64_t forked = 0;              // that call entered
  std::string call;                     // "clone", "fork", "vfork", "clone3"
  Origin forked_from;                   // its line
  std::optional<std::int64_t> started;  // the child's first event, where the fork's arrow ends
  std::string program;                  // the file name it began with: its parent's
  std::vector<Exec> execs;              // in order
  std::vector<ProcessThread> threads;
  std::int64_t end = 0;  // exit_group entered, or the tracer's "+++" line
  std::string ended;     // "exited with 3", "killed by SIGSEGV"; empty: still running
  int status = 0;        // the exit status its parent sees; 0 where a signal ended it
  std::string signal;    // "SIGSEGV", where a signal ended it
  long ended_by = 0;     // the thread that called exit_group, 0 if none did
  Origin ended_from;     // that exit_group's
  // The program it ran last: its own, or its last execve's.
  [[nodiscard]] std::string image() const;
};

// Pushed the trace's process-level calls in order, from the first
// process's start on.
class ProcessTracker {
 public:
  // The program itself, as it started.
  void push_start(long pid, std::string program);
  // A fork (a clone without CLONE_THREAD) by `tid`, making `child`.
  void push_fork(std::int64_t at, long tid, long child, std::string call, Origin from);
  // A thread made by `tid`, of its process.
  void push_thread(std::int64_t at, long tid, long child);
  // Any call of the thread: the first of a child is where it starts.
  void push_event(std::int64_t at, long tid);
  void push_exit(std::int64_t at, long tid, std::optional<int> code);
  // Only the first exit_group of a process ends it.
  void push_exit_group(std::int64_t at, long tid, std::optional<int> code, Origin from);
  // An exec by `tid`: the process's other threads end, and one other than
  // the first takes its place, with the process's pid.
  void push_exec(std::int64_t at, long tid, std::string path, Origin from);
  // The tracer's line of a process's end: "exited with 3", "killed by SIGTERM".
  void push_end(std::int64_t at, long pid, const std::string &what);

  // The pid of the process the thread belongs to; 0 for one never seen.
  [[nodiscard]] long process_of(long tid) const;
  // Each process as far as the trace tells, the program first; one still
  // running (it outlived the trace) ends at `end`.
  [[nodiscard]] std::vector<Process> processes(std::int64_t end) const;

 private:
  Process *find(long pid);
  std::vector<Process> processes_;
  std::map<long, long> owner_;  // tid -> pid
};

}  // namespace timeline
