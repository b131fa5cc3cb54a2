// SPDX-License-Identifier: MIT
#include "model/clock.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace timeline {

// Stores, per thread, when each trace saw its writes and exits, and works out the one offset that
// takes perf's times to the run's. The push functions only record; align() reads the records
// without changing them, so it can run again after more pushes. A thread's k-th write in one trace
// is paired with its k-th in the other, so writes must be pushed in order.
void ClockAligner::push_strace_write(long tid, std::int64_t at, bool returned) {
  strace_[tid].push_back({at, returned});
}

void ClockAligner::push_perf_write(long tid, std::int64_t ns) { perf_[tid].push_back(ns / 1000); }

// emplace keeps a thread's first exit; a second push for the same tid changes nothing.
void ClockAligner::push_strace_exit(long tid, std::int64_t at) { strace_exits_.emplace(tid, at); }

void ClockAligner::push_perf_exit(long tid, std::int64_t ns) {
  perf_exits_.emplace(tid, ns / 1000);
}

void ClockAligner::push_same_clock(std::int64_t offset) { same_clock_ = offset; }

Alignment ClockAligner::align() const {
  static const std::vector<std::int64_t> none;
  std::vector<std::int64_t> offsets;
  // Only the threads strace saw write: perf's own of another are no pair.
  for (const auto &[tid, writes] : strace_) {
    const auto found = perf_.find(tid);
    const auto &other = found != perf_.end() ? found->second : none;
    // Counts the unreturned writes at the end of the list, back to the last returned one. With one
    // returned and one unreturned write, perf may hold one or two.
    const auto unreturned = static_cast<std::size_t>(
        std::find_if(writes.rbegin(), writes.rend(), [](const Write &w) { return w.returned; }) -
        writes.rbegin());
    if (other.size() > writes.size() || other.size() + unreturned < writes.size()) {
      throw std::runtime_error("the scheduler trace has " + std::to_string(other.size()) +
                               " writes of thread " + std::to_string(tid) + ", strace " +
                               std::to_string(writes.size()) + ": they are not of one run");
    }
    for (std::size_t k = 0; k < other.size(); ++k) offsets.push_back(writes[k].at - other[k]);
  }
  Alignment alignment;
  if (offsets.empty()) {
    for (const auto &[tid, at] : strace_exits_) {
      if (const auto found = perf_exits_.find(tid); found != perf_exits_.end()) {
        offsets.push_back(at - found->second);
      }
    }
    // Set even if no exit paired; the same-clock result below is a fresh Alignment, so it does not
    // carry this flag.
    alignment.on_exits = true;
  }
  if (offsets.empty() && same_clock_) {
    Alignment same;
    same.offset = *same_clock_;
    same.on_clock = true;
    return same;
  }
  if (offsets.empty()) {
    throw std::runtime_error(
        "the scheduler trace and the strace trace share no write or exit to align on");
  }
  std::sort(offsets.begin(), offsets.end());
  alignment.pairs = offsets.size();
  // Of an even count, the upper middle one. Sorted -4999997, -4999992, -4999990 gives -4999992,
  // and a spread of max(2, 5) = 5.
  alignment.offset = offsets[offsets.size() / 2];
  alignment.spread =
      std::max(offsets.back() - alignment.offset, alignment.offset - offsets.front());
  return alignment;
}

}  // namespace timeline
