// SPDX-License-Identifier: MIT
// The thread library's calls as the uprobes saw them, each function's
// entry in the run's time. Most of them make no system call (an
// uncontended lock, a pthread_exit, a join of a thread already ended), so
// strace, which sees system calls only, never sees them. Their returns are
// not probed: a uretprobe's trampoline, in place of the return address,
// would keep strace -k from unwinding the system calls inside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

struct LibraryCall {
  long tid = 0;
  std::string function;      // "pthread_mutex_lock"
  std::uint64_t object = 0;  // its first argument: the mutex, the thread joined
  // The program's variable the argument points into ("lock", "forks[2]"),
  // as a wait's object is named; empty where it is none.
  std::string object_name;
  std::int64_t entered = 0;
  Origin from;  // the caller's line, where the program made the call
};

class LibraryCallTracker {
 public:
  // A function entered, whose caller's line is `from`'s, where it is the
  // program's; in time order.
  void push_entry(std::int64_t at, long tid, const std::string &function, std::uint64_t object,
                  Origin from);

  // Every call, in the order they were entered.
  [[nodiscard]] const std::vector<LibraryCall> &calls() const { return calls_; }
  // The thread's first call of the function made from the program's own
  // lines, if it made one.
  [[nodiscard]] const LibraryCall *first(long tid, const std::string &function) const;
  // The thread's calls of the function from the program's lines, on
  // objects in [object, object + size): a join of a thread whose
  // descriptor holds its tid word there.
  [[nodiscard]] std::vector<const LibraryCall *> on(long tid, const std::string &function,
                                                    std::uint64_t object, std::uint64_t size) const;

 private:
  std::vector<LibraryCall> calls_;
};

// Where a call was made from: the program's line, or a note that it was
// the library's own (a caller outside the program's code).
Origin caller_origin(const std::string &file, int line);

}  // namespace timeline
