// SPDX-License-Identifier: MIT
// What the scheduler did with each of the program's threads, from its
// events in the run's time: the states each was in, its switches and
// migrations, and the CPU time the kernel accounted to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace timeline {

// What the scheduler did with a thread (perf's sched tracepoints), as
// Perfetto's thread-state track shows it.
enum class State {
  running,   // on a CPU
  runnable,  // ready, waiting for a CPU: preempted, or woken
  sleeping,  // waiting for something: the join's futex, a write
  stopped,   // held by the tracer at a system call (strace)
};

struct Slice {
  std::int64_t start = 0;
  std::int64_t end = 0;
  State state = State::running;
  int cpu = -1;  // where it ran, for a running slice

  friend bool operator==(const Slice &, const Slice &) = default;
};

struct Migration {
  std::int64_t at = 0;
  int from = 0;
  int to = 0;
};

struct ThreadSched {
  std::vector<Slice> slices;  // in time order, none overlapping
  std::vector<Migration> migrations;
  int switches = 0;            // times it left a CPU
  std::int64_t on_cpu = 0;     // its running slices, added up
  std::int64_t accounted = 0;  // the CPU time the kernel accounted to it (sched_stat_runtime)
  std::vector<int> cpus;       // where it ran, in order of number

  // Its state at `at`: the slice that holds it, or at its very end the last
  // one, as the thread stood when it ended; none where no slice says.
  [[nodiscard]] std::optional<State> state_at(std::int64_t at) const;
};

// The state a thread that leaves a CPU is in, from the prev_state the
// kernel gives it ("R+", "S", "t").
State state_after(std::string_view prev_state);

// Pushed the scheduler's events of the threads it follows, in time order;
// events of any other task are left out. A state lasts from the event that
// enters it to the next, and nothing lasts past the thread's end.
class ThreadStateTracker {
 public:
  // A thread to follow, and when it ended.
  void follow(long tid, std::int64_t until);

  // The program begins on this CPU (its exec).
  void push_begin(std::int64_t at, long tid, int cpu);
  // prev_tid left `cpu` in prev_state, next_tid took it; the two halves
  // apart where only one side is the program's.
  void push_switch(std::int64_t at, int cpu, long prev_tid, std::string_view prev_state,
                   long next_tid);
  void push_switch_out(std::int64_t at, long tid, std::string_view prev_state);
  void push_switch_in(std::int64_t at, long tid, int cpu);
  // Woken, or made runnable when just created.
  void push_waking(std::int64_t at, long tid);
  void push_migrate(std::int64_t at, long tid, int from, int to);
  // The kernel accounted `ns` of CPU time to the thread.
  void push_runtime(std::int64_t at, long tid, std::int64_t ns);

  // Each thread's last state closed at its end, and its time on CPU added
  // up: the threads, by tid. The tracker is spent.
  std::map<long, ThreadSched> finish();
  // Whether any accounting of CPU time was pushed.
  [[nodiscard]] bool accounting() const { return accounting_; }

 private:
  struct Open {
    std::optional<State> state;  // unknown before its first event
    std::int64_t since = 0;
    int cpu = -1;
  };
  [[nodiscard]] bool follows(long tid) const { return until_.contains(tid); }
  void close(long tid, std::int64_t at);
  void enter(long tid, std::int64_t at, State state, int cpu);

  std::map<long, std::int64_t> until_;  // each thread's end, where its slices stop
  std::map<long, Open> open_;
  std::map<long, ThreadSched> threads_;
  bool accounting_ = false;
};

}  // namespace timeline
