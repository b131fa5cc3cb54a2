// SPDX-License-Identifier: MIT
#include "model/thread_state.hpp"

#include <algorithm>
#include <utility>

namespace timeline {

std::optional<State> ThreadSched::state_at(std::int64_t at) const {
  const auto after = std::upper_bound(slices.begin(), slices.end(), at,
                                      [](std::int64_t t, const Slice &s) { return t < s.start; });
  if (after == slices.begin()) return std::nullopt;
  const auto &slice = *std::prev(after);
  if (at < slice.end || (at == slice.end && after == slices.end())) return slice.state;
  return std::nullopt;
}

State state_after(std::string_view prev_state) {
  switch (prev_state.empty() ? 'R' : prev_state[0]) {
    case 'R':
      return State::runnable;  // preempted: still ready to run
    case 't':
    case 'T':
      return State::stopped;
    default:
      return State::sleeping;  // S, D, I: waiting for something
  }
}

void ThreadStateTracker::follow(long tid, std::int64_t until) { until_[tid] = until; }

void ThreadStateTracker::close(long tid, std::int64_t at) {
  auto &o = open_[tid];
  if (!o.state) return;
  const std::int64_t start = std::max<std::int64_t>(o.since, 0);
  const std::int64_t end = std::min(at, until_[tid]);
  if (end > start) threads_[tid].slices.push_back({start, end, *o.state, o.cpu});
}

void ThreadStateTracker::enter(long tid, std::int64_t at, State state, int cpu) {
  close(tid, at);
  open_[tid] = {state, at, cpu};
}

void ThreadStateTracker::push_begin(std::int64_t at, long tid, int cpu) {
  if (follows(tid)) enter(tid, at, State::running, cpu);
}

void ThreadStateTracker::push_switch(std::int64_t at, int cpu, long prev_tid,
                                     std::string_view prev_state, long next_tid) {
  push_switch_out(at, prev_tid, prev_state);
  push_switch_in(at, next_tid, cpu);
}

void ThreadStateTracker::push_switch_out(std::int64_t at, long tid, std::string_view prev_state) {
  if (!follows(tid)) return;
  if (at <= until_[tid]) ++threads_[tid].switches;
  enter(tid, at, state_after(prev_state), -1);
}

void ThreadStateTracker::push_switch_in(std::int64_t at, long tid, int cpu) {
  if (follows(tid)) enter(tid, at, State::running, cpu);
}

void ThreadStateTracker::push_waking(std::int64_t at, long tid) {
  // A wakeup of a thread already on a CPU changes nothing.
  if (follows(tid) && open_[tid].state != State::running) enter(tid, at, State::runnable, -1);
}

void ThreadStateTracker::push_migrate(std::int64_t at, long tid, int from, int to) {
  if (follows(tid) && at >= 0 && at <= until_[tid])
    threads_[tid].migrations.push_back({at, from, to});
}

void ThreadStateTracker::push_runtime(std::int64_t at, long tid, std::int64_t ns) {
  // Accounted when the thread leaves the CPU or at a tick, for the time
  // since the last account: all of it belongs to the run once the program
  // is exec'd, and nothing is accounted after a thread's end.
  if (!follows(tid)) return;
  accounting_ = true;
  if (at >= 0) threads_[tid].accounted += ns / 1000;
}

std::map<long, ThreadSched> ThreadStateTracker::finish() {
  for (const auto &[tid, end] : until_) close(tid, end);
  // Each thread's time on CPU from its running slices, and where it ran.
  for (auto &[tid, thread] : threads_) {
    for (const auto &slice : thread.slices) {
      if (slice.state != State::running) continue;
      thread.on_cpu += slice.end - slice.start;
      if (std::find(thread.cpus.begin(), thread.cpus.end(), slice.cpu) == thread.cpus.end()) {
        thread.cpus.push_back(slice.cpu);
      }
    }
    std::sort(thread.cpus.begin(), thread.cpus.end());
  }
  return std::exchange(threads_, {});
}

}  // namespace timeline
