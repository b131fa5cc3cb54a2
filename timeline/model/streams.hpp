// SPDX-License-Identifier: MIT
// Which stream a write goes to: a process's descriptors 1 and 2 are its
// standard output and error, and a copy made of one (dup2, dup3, fcntl's
// F_DUPFD) writes to the same stream. A shell's `echo oops >&2` writes
// to a descriptor 1 that is a copy of 2 for that one command.
#pragma once

#include <map>
#include <optional>

namespace timeline {

enum class Stream { output = 1, errors = 2 };

class StreamTracker {
 public:
  // A thread or process made by `parent`: a thread shares its process's
  // descriptors, a process starts with a copy of them.
  void push_clone(long parent, long child, bool thread);
  // `to` now refers to what `from` did; closed, it refers to nothing.
  void push_dup(long tid, int from, int to);
  void push_close(long tid, int fd);

  // The stream the thread's descriptor writes to, if either.
  [[nodiscard]] std::optional<Stream> stream(long tid, int fd) const;

 private:
  using Table = std::map<int, Stream>;
  [[nodiscard]] long process_of(long tid) const;
  Table &table(long tid);

  std::map<long, long> process_;  // a thread's process, where it is not its own
  std::map<long, Table> tables_;  // by process; a process not here has 1 and 2 as they came
};

}  // namespace timeline
