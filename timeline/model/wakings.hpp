// SPDX-License-Identifier: MIT
// Who woke whom as the scheduler saw it. The kernel's sched_waking fires
// in the waker's own context: the task on the CPU is the thread that woke,
// the event names the one it woke. That checks the waker each wait was
// paired with from the calls alone (model/blocking.hpp), and names one
// where they show none: a robust mutex's owner that ended holding it, whose
// exit the kernel wakes a waiter at, makes no futex call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/blocking.hpp"

namespace timeline {

class WakingTracker {
 public:
  // One call of a task strace traced, as far as it may have woken another,
  // pushed in the order they were entered; `index` is the pusher's own,
  // which a wake the scheduler names is made from.
  struct Call {
    long tid = 0;
    std::int64_t start = 0;  // run time, µs
    std::int64_t end = 0;
    bool returned = true;  // false: it never came back (an exit), and lasts to the task's end
    std::string syscall;   // "futex", "exit", "write"
    std::string futex_op;  // a futex call's operation: "FUTEX_WAKE_PRIVATE"
    std::size_t index = 0;
  };
  void push_call(Call call);
  // The scheduler's events, in the run's time and in their order: a task
  // taken off its CPU in a state ("S", "t"...), one given a CPU, and a
  // sched_waking by the task on the CPU then.
  void push_switch_out(std::int64_t at, long tid, const std::string &state);
  void push_switch_in(std::int64_t at, long tid);
  void push_waking(std::int64_t at, long waker, long woken);

  // Each wait that was woken, or came back with no waker the calls show,
  // checked against the last sched_waking of its thread while it waited,
  // within `slack` µs (how far the two clocks' alignment may be off): a
  // waking by a traced task inside a call that may wake the wait confirms
  // the waker its calls were paired with, or replaces another (the
  // kernel's record is the truer), or names one where there was none,
  // made by `wake_of` from the call's index. A waking by a task outside
  // the run (a timer's, the kernel's, the tracer's), or by one then
  // inside no such call, leaves the wait as it was. The wakes stay in
  // the order of their waits.
  void check(std::vector<Block> &blocks, std::vector<Wake> &wakes, std::int64_t slack,
             const std::function<Wake(std::size_t)> &wake_of) const;

 private:
  struct Waking {
    std::int64_t at = 0;
    long waker = 0;
  };
  [[nodiscard]] const Waking *last_waking(const Block &block, std::int64_t slack) const;
  [[nodiscard]] const Call *call_at(long tid, std::int64_t at, const Block &block,
                                    std::int64_t slack) const;

  std::map<long, std::vector<Call>> calls_;      // by task
  std::map<long, std::vector<Waking>> wakings_;  // by the task woken, in time order
  std::map<long, bool> stopped_;  // by task: taken off its CPU stopped, not woken since
};

}  // namespace timeline
