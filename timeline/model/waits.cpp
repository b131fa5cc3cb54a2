// SPDX-License-Identifier: MIT
#include "model/waits.hpp"

#include <algorithm>
#include <utility>

namespace timeline {

bool ended_by_exit(const Join &join, std::optional<std::int64_t> exited) {
  return join.waited && join.returned && exited && *exited <= join.end;
}

void WaitTracker::push_worker(int index, std::uint64_t tid_word, std::int64_t created,
                              std::optional<std::int64_t> exited) {
  workers_.push_back({index, tid_word, created, exited});
}

void WaitTracker::push_wait(Wait wait) { waits_.push_back(std::move(wait)); }

void WaitTracker::push_join_call(int index, std::int64_t at, const Origin &from) {
  join_calls_.try_emplace(index, at, from);
}

// Each wait goes to the join whose worker's word it is on; the last one
// says how the join ended.
std::vector<Join> WaitTracker::waits_on_words(std::int64_t end) const {
  std::vector<Join> joins(workers_.size());
  for (const auto &wait : waits_) {
    for (std::size_t k = 0; k < workers_.size(); ++k) {
      if (wait.address != workers_[k].tid_word) continue;
      Join &join = joins[k];
      if (!join.waited) {
        join.start = wait.start;
        join.from = wait.from;
      }
      join.waited = true;
      join.end = wait.returned ? wait.end : end;
      join.address = wait.address;
      join.value = wait.value;
      join.result = wait.result;
      join.returned = wait.returned;
    }
  }
  for (std::size_t k = 0; k < workers_.size(); ++k) joins[k].index = workers_[k].index;
  return joins;
}

// The main thread's last wait, where it was still asleep in it when the run
// was interrupted but not on any worker's word: a join of a C library that
// waits elsewhere (musl's, on the thread's own flag).
std::optional<Join> WaitTracker::asleep_elsewhere(std::int64_t end, bool interrupted) const {
  if (!interrupted || waits_.empty()) return std::nullopt;
  const auto &last = waits_.back();
  const bool on_a_word = std::any_of(workers_.begin(), workers_.end(), [&last](const Worker &w) {
    return w.tid_word == last.address;
  });
  if (on_a_word || last.returned) return std::nullopt;
  return Join{0, true, last.start, end, last.address, last.value, "?", false, last.from};
}

std::vector<Join> WaitTracker::joins(std::int64_t end, bool interrupted) const {
  auto joins = waits_on_words(end);
  auto asleep = asleep_elsewhere(end, interrupted);
  std::vector<Join> begun;
  std::int64_t moved_on = workers_.empty() ? 0 : workers_.back().created;
  for (std::size_t k = 0; k < joins.size(); ++k) {
    if (!joins[k].waited && asleep) {
      asleep->index = joins[k].index;
      begun.push_back(*asleep);
      break;
    }
    if (!joins[k].waited) {
      if (!workers_[k].exited) break;
      joins[k].start = joins[k].end = moved_on;
      if (const auto call = join_calls_.find(joins[k].index); call != join_calls_.end()) {
        joins[k].start = joins[k].end = call->second.first;
        joins[k].from = call->second.second;
      }
    }
    moved_on = joins[k].end;
    begun.push_back(joins[k]);
    if (!joins[k].returned) break;
  }
  return begun;
}

std::optional<int> WaitTracker::woken_by(const Join &join) const {
  for (const auto &w : workers_) {
    if (w.index == join.index && ended_by_exit(join, w.exited)) return w.index;
  }
  return std::nullopt;
}

}  // namespace timeline
