// SPDX-License-Identifier: MIT
#include "joins.hpp"

#include <algorithm>
#include <cstdint>

namespace joins {

// Makes three passes over the trace and gathers every complaint rather than stopping at the first.
// The first pass lists workers in creation order and takes their creator as the main thread; the
// second notes where each one exits. The last matches the main thread's futex waits to workers by
// address, so it needs both earlier passes complete.
std::vector<std::string> faults(const strace::Trace &trace) {
  std::vector<std::string> found;
  if (trace.calls.empty()) return {"an empty trace"};
  struct Worker {
    long tid;
    std::uint64_t word;
    std::size_t exited = 0;  // the line of its exit
  };
  std::vector<Worker> workers;
  long main_thread = -1;
  for (const auto &call : trace.calls) {
    // A creation without a positive result adds no worker; with none at all, main_thread stays -1.
    if (strace::creates_thread(call) && strace::number(call).value_or(-1) > 0) {
      main_thread = call.pid;
      const auto word = strace::child_tid(call);
      if (!word) found.push_back("a clone3 without child_tid: " + call.args);
      workers.push_back({*strace::number(call), word.value_or(0)});
    }
  }
  for (const auto &call : trace.calls) {
    for (auto &w : workers) {
      if (call.name == "exit" && call.pid == w.tid) w.exited = call.line;
    }
  }
  if (workers.size() != 4) found.push_back(std::to_string(workers.size()) + " workers created");
  std::size_t last_index = 0;
  for (const auto &call : trace.calls) {
    const auto f = strace::futex(call);
    if (call.pid != main_thread || !f || !strace::is_wait(*f)) continue;
    const auto w = std::find_if(workers.begin(), workers.end(),
                                [&f](const Worker &each) { return each.word == f->address; });
    if (w == workers.end()) {
      // glibc's stdout lock also sleeps in futex, but private and without
      // a bitset; a join's wait is always FUTEX_WAIT_BITSET.
      if (f->op.rfind("FUTEX_WAIT_BITSET", 0) == 0) {
        found.push_back("the main thread waits on a word no clone3 was given: " + call.args);
      }
      continue;
    }
    const auto index = static_cast<std::size_t>(w - workers.begin());
    if (f->value != w->tid) {
      found.push_back("join " + std::to_string(index) + " expects " + std::to_string(f->value) +
                      ", not the worker's tid " + std::to_string(w->tid));
    }
    // Equal indexes pass, since one join may wait more than once; index 1 after 2 is reported.
    if (index < last_index)
      found.push_back("join " + std::to_string(index) + " waits out of order");
    last_index = index;
    if (call.returned && call.result == "0" && (w->exited == 0 || call.end_line < w->exited)) {
      found.push_back("join " + std::to_string(index) + " returned before its worker's exit");
    }
  }
  return found;
}

}  // namespace joins
