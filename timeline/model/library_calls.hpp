// SPDX-License-Identifier: MIT
// The thread library's calls as the uprobes saw them: each function's entry
// and return, paired thread by thread, in the run's time. Most of them make
// no system call (an uncontended lock, a pthread_exit, a join of a thread
// already ended), so strace, which sees system calls only, never sees them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

struct LibraryCall {
  long tid = 0;
  std::string function;      // "pthread_mutex_lock"
  std::uint64_t object = 0;  // its first argument: the mutex, the thread joined
  std::int64_t entered = 0;
  std::optional<std::int64_t> returned;  // none: pthread_exit never returns, or the run ended first
  std::optional<std::uint64_t> value;    // what it returned
  Origin from;                           // the caller's line, where the program made the call
};

class LibraryCallTracker {
 public:
  // A function entered, called from `caller` (its return address), whose
  // line is `from`'s, where it is the program's.
  void push_entry(std::int64_t at, long tid, const std::string &function, std::uint64_t object,
                  std::uint64_t caller, Origin from);
  // A function returned to `caller`: the thread's latest open call of it
  // from there is the one that returns.
  void push_return(std::int64_t at, long tid, const std::string &function, std::uint64_t caller,
                   std::uint64_t value);

  // Every call, in the order they were entered.
  [[nodiscard]] const std::vector<LibraryCall> &calls() const { return calls_; }
  // The thread's first call of the function made from the program's own
  // lines, if it made one.
  [[nodiscard]] const LibraryCall *first(long tid, const std::string &function) const;

 private:
  struct Open {
    std::size_t call;  // its place in calls_
    std::uint64_t caller;
  };
  std::vector<LibraryCall> calls_;
  std::map<long, std::vector<Open>> open_;  // each thread's calls not yet returned, innermost last
};

// Where a call was made from: the program's line, or a note that it was
// the library's own (a caller outside the program's code).
Origin caller_origin(const std::string &file, int line);

}  // namespace timeline
