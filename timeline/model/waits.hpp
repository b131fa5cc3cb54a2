// SPDX-License-Identifier: MIT
// The joins, from the threads' futex waits on the others' tid words: the
// kernel clears a thread's word at its exit and wakes whoever waits on it,
// the main thread or any other.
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
  long tid = 0;          // the thread that joined: the main thread, or another
};

// One futex wait of the main thread, or another's on a thread's tid word.
struct Wait {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t address = 0;
  long long value = 0;
  std::string result;
  bool returned = true;  // it came back before the process ended
  Origin from;
  long tid = 0;  // the waiting thread's
};

// Whether a worker's exit, at `exited`, ended the join: a wait that came
// back once the word was cleared.
[[nodiscard]] bool ended_by_exit(const Join &join, std::optional<std::int64_t> exited);

class WaitTracker {
 public:
  // `main` is the main thread's tid, whose calls push_main_call tells.
  explicit WaitTracker(long main = 0) : main_(main) {}

  // The workers, in index order: each join waits on its worker's word.
  void push_worker(int index, std::uint64_t tid_word, std::int64_t created,
                   std::optional<std::int64_t> exited);
  // The threads' futex waits, in the order they were made.
  void push_wait(Wait wait);
  // Each traced call of the main thread, in the order it made them: a join
  // that finds its worker ended makes none, and is placed by them. `end`:
  // where strace said when it returned (it does for a call it split); the
  // next call's start is the latest it can have.
  void push_main_call(std::int64_t start, std::optional<std::int64_t> end);
  // The main thread called pthread_join for worker `index` at `at`, from
  // `from` (seen by a uprobe): a join that finds its worker ended is placed
  // there, at its line, rather than where the main thread moved on to it.
  void push_join_call(int index, std::int64_t at, const Origin &from);

  // The joins the main thread began, in index order, the process having
  // ended at `end` (from outside where `interrupted`). A join that finds
  // its worker's word already cleared makes no call: it is placed where the
  // main thread moved on to it: where its call was seen, or the end of the
  // main thread's first call to return after the worker's exit (a sleep, a
  // wait) before the next join's wait or the process's end. One whose worker had not ended and that
  // never waited was never begun, and neither was any after a wait that
  // never returned.
  [[nodiscard]] std::vector<Join> joins(std::int64_t end, bool interrupted) const;
  // The joins the waits show, in whatever order the main thread made them:
  // each worker whose tid word it slept on, in the order it began to. A
  // join that found its worker ended made no call: it is among them only
  // where a probe saw its pthread_join (push_join_call), at that call.
  [[nodiscard]] std::vector<Join> waited(std::int64_t end) const;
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
  [[nodiscard]] std::int64_t moved_on(int index, std::int64_t after, std::int64_t before,
                                      std::optional<std::int64_t> exited) const;

  long main_ = 0;
  std::vector<Worker> workers_;
  std::vector<Wait> waits_;
  struct Call {
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
  };
  // When the main thread's call at `k` had returned, at the latest.
  [[nodiscard]] std::int64_t returned(std::size_t k, std::int64_t end) const;
  std::vector<Call> main_calls_;
  std::map<int, std::pair<std::int64_t, Origin>> join_calls_;  // the first of each, by index
};

}  // namespace timeline
