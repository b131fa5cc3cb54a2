// SPDX-License-Identifier: MIT
// perf's clock is the kernel's monotonic one, strace's the wall clock (the
// tracing file system's events are put on it, but strace's stops lead
// them): the offset between them is taken from the program's writes, each
// seen by both (strace when the call stops for it, perf at the tracepoint
// just after); where it wrote nothing, from its threads' exits, seen so
// too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace timeline {

struct Alignment {
  std::size_t pairs = 0;
  std::int64_t offset = 0;  // a perf time in µs plus this is a time of the run
  std::int64_t spread = 0;  // how far any pair lies from it, at most
  bool on_exits = false;    // the pairs are exits, the program having written nothing
  bool on_errors = false;   // the pairs are writes to standard error, none to its output
  bool on_clock = false;    // no pair: the two were on one clock already
};

// Pushed each thread's writes to one stream (standard output, or else
// standard error) as both traces saw them, in order.
class ClockAligner {
 public:
  // In the run's time, µs; `returned`: strace saw the call end. A thread
  // killed while strace held it at a write's entry never reaches the
  // scheduler's tracepoint, which comes after that stop: such a write,
  // the thread's last, may be missing from the scheduler's side.
  void push_strace_write(long tid, std::int64_t at, bool returned = true);
  void push_perf_write(long tid, std::int64_t ns);  // on perf's clock
  // A thread's entry to exit or exit_group, as each trace saw it.
  void push_strace_exit(long tid, std::int64_t at);
  void push_perf_exit(long tid, std::int64_t ns);
  // Where the two are on one clock already (the tracing file system's
  // events, put on the wall clock strace reads): the offset that takes a
  // perf time to the run's, for a run that shares no write or exit.
  void push_same_clock(std::int64_t offset);
  // The median of the pairs' offsets. Throws std::runtime_error where a
  // thread's writes are not as many in both (but for the unreturned ones
  // at its end), or there is no pair at all: the two are not of one run.
  // Where no thread wrote, each thread's exit that both saw is a pair;
  // where there is none, the two are aligned on their one clock, if they
  // are on one.
  [[nodiscard]] Alignment align() const;

 private:
  struct Write {
    std::int64_t at;
    bool returned;
  };
  std::map<long, std::vector<Write>> strace_;
  std::map<long, std::vector<std::int64_t>> perf_;  // µs
  std::map<long, std::int64_t> strace_exits_;       // µs, in the run's time
  std::map<long, std::int64_t> perf_exits_;         // µs, on perf's clock
  std::optional<std::int64_t> same_clock_;          // µs
};

}  // namespace timeline
