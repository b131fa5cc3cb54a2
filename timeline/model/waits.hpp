// SPDX-License-Identifier: MIT
// The main thread's joins, from its futex waits on the workers' tid words:
// the kernel clears a worker's word at its exit and wakes whoever waits on
// it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

struct Join {
  int index = 0;
  bool waited = false;     // the main thread slept in futex on the worker's tid word
  std::int64_t start = 0;  // first wait entered, or when the join found the worker ended
  std::int64_t end = 0;    // last wait returned
  std::uint64_t address = 0;
  long long value = 0;   // what the wait expected the word to hold: the worker's tid
  std::string result;    // of the last wait: "0", or "-1 EAGAIN (...)"
  bool returned = true;  // false where the process ended while it waited
  Origin from;           // its first wait's; none for a join that found its worker ended
};

// One futex wait of the main thread.
struct Wait {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t address = 0;
  long long value = 0;
  std::string result;
  bool returned = true;  // it came back before the process ended
  Origin from;
};

// Whether a worker's exit, at `exited`, ended the join: a wait that came
// back once the word was cleared.
[[nodiscard]] bool ended_by_exit(const Join &join, std::optional<std::int64_t> exited);

class WaitTracker {
 public:
  // The workers, in index order: each join waits on its worker's word.
  void push_worker(int index, std::uint64_t tid_word, std::int64_t created,
                   std::optional<std::int64_t> exited);
  // The main thread's futex waits, in the order it made them.
  void push_wait(Wait wait);
  // The main thread called pthread_join for worker `index` at `at`, from
  // `from` (seen by a uprobe): a join that finds its worker ended is placed
  // there, at its line, rather than where the main thread moved on to it.
  void push_join_call(int index, std::int64_t at, const Origin &from);

  // The joins the main thread began, in index order, the process having
  // ended at `end` (from outside where `interrupted`). A join that finds
  // its worker's word already cleared makes no call: it is placed where the
  // main thread moved on to it. One whose worker had not ended and that
  // never waited was never begun, and neither was any after a wait that
  // never returned.
  [[nodiscard]] std::vector<Join> joins(std::int64_t end, bool interrupted) const;
  // The index of the worker whose exit ended the join, if one did.
  [[nodiscard]] std::optional<int> woken_by(const Join &join) const;

 private:
  struct Worker {
    int index = 0;
    std::uint64_t tid_word = 0;
    std::int64_t created = 0;
    std::optional<std::int64_t> exited;
  };
  [[nodiscard]] std::vector<Join> waits_on_words(std::int64_t end) const;
  [[nodiscard]] std::optional<Join> asleep_elsewhere(std::int64_t end, bool interrupted) const;

  std::vector<Worker> workers_;
  std::vector<Wait> waits_;
  std::map<int, std::pair<std::int64_t, Origin>> join_calls_;  // the first of each, by index
};

}  // namespace timeline
