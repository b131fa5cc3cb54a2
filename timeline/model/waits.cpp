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

void WaitTracker::push_main_call(std::int64_t start, std::optional<std::int64_t> end) {
  main_calls_.push_back({start, end});
}

std::int64_t WaitTracker::returned(std::size_t k, std::int64_t end) const {
  const auto &call = main_calls_[k];
  if (call.end) return std::max(call.start, *call.end);
  return k + 1 < main_calls_.size() ? main_calls_[k + 1].start : std::max(call.start, end);
}

void WaitTracker::push_join_call(int index, std::int64_t at, const Origin &from) {
  join_calls_.try_emplace(index, at, from);
}

// Where the main thread moved on to the join of worker `index`, which made
// no call: where its call was seen; or else, as it came after the worker's
// exit and after `after` (the previous join, or the last creation), the
// return of the main thread's first call since both, before `before` (the
// next join's wait, or the end): a sleep, a wait for a child, a read that
// the program made to be sure the worker had ended. A call strace printed
// on one line counts where it began after them. Where none did, the end of
// its latest call before `before`.
std::int64_t WaitTracker::moved_on(int index, std::int64_t after, std::int64_t before,
                                   std::optional<std::int64_t> exited) const {
  if (const auto seen = join_calls_.find(index); seen != join_calls_.end())
    return seen->second.first;
  const std::int64_t since = std::max(after, exited.value_or(after));
  std::int64_t latest = after;
  for (std::size_t k = 0; k < main_calls_.size(); ++k) {
    const auto &call = main_calls_[k];
    const auto end = returned(k, before);
    if (call.start >= before || end > before) continue;
    if (call.end ? end > since : call.start > since) return end;
    latest = std::max(latest, end);
  }
  return latest;
}

// Each wait goes to the join whose worker's word it is on, made by the
// thread that waited first; the last one says how the join ended. A join
// that made no wait is the main thread's. A thread made once another was
// joined may have the other's stack, and its word: a wait is on the word
// of the latest worker made before it.
std::vector<Join> WaitTracker::waits_on_words(std::int64_t end) const {
  std::vector<Join> joins(workers_.size());
  for (auto &join : joins) join.tid = main_;
  for (const auto &wait : waits_) {
    std::optional<std::size_t> on;
    for (std::size_t k = 0; k < workers_.size(); ++k) {
      if (wait.address != workers_[k].tid_word) continue;
      if (!on ||
          (workers_[k].created <= wait.start &&
           (workers_[*on].created > wait.start || workers_[k].created >= workers_[*on].created))) {
        on = k;
      }
    }
    if (on) {
      Join &join = joins[*on];
      if (!join.waited) {
        join.start = wait.start;
        join.from = wait.from;
        join.tid = wait.tid;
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
  const auto mine = std::find_if(waits_.rbegin(), waits_.rend(),
                                 [this](const Wait &wait) { return wait.tid == main_; });
  if (!interrupted || mine == waits_.rend()) return std::nullopt;
  const auto &last = *mine;
  const bool on_a_word = std::any_of(workers_.begin(), workers_.end(), [&last](const Worker &w) {
    return w.tid_word == last.address;
  });
  if (on_a_word || last.returned) return std::nullopt;
  return Join{0, true, last.start, end, last.address, last.value, "?", false, last.from, main_};
}

std::vector<Join> WaitTracker::joins(std::int64_t end, bool interrupted) const {
  auto joins = waits_on_words(end);
  auto asleep = asleep_elsewhere(end, interrupted);
  std::vector<Join> begun;
  std::int64_t last = workers_.empty() ? 0 : workers_.back().created;
  for (std::size_t k = 0; k < joins.size(); ++k) {
    if (!joins[k].waited && asleep) {
      asleep->index = joins[k].index;
      begun.push_back(*asleep);
      break;
    }
    if (!joins[k].waited) {
      if (!workers_[k].exited) break;
      // The next join that waited began after this one.
      std::int64_t before = end;
      for (std::size_t next = k + 1; next < joins.size(); ++next) {
        if (joins[next].waited) {
          before = joins[next].start;
          break;
        }
      }
      joins[k].start = joins[k].end = moved_on(joins[k].index, last, before, workers_[k].exited);
      if (const auto call = join_calls_.find(joins[k].index); call != join_calls_.end()) {
        joins[k].from = call->second.second;
      }
    }
    last = joins[k].end;
    begun.push_back(joins[k]);
    if (!joins[k].returned) break;
  }
  return begun;
}

std::vector<Join> WaitTracker::waited(std::int64_t end) const {
  auto joins = waits_on_words(end);
  // A join that made no wait is one only where a probe saw its call: the
  // thread may as well never have been joined.
  for (auto &join : joins) {
    const auto call = join_calls_.find(join.index);
    if (join.waited || call == join_calls_.end()) continue;
    join.start = join.end = call->second.first;
    join.from = call->second.second;
  }
  std::erase_if(joins, [this](const Join &join) {
    return !join.waited && !join_calls_.contains(join.index);
  });
  std::stable_sort(joins.begin(), joins.end(),
                   [](const Join &a, const Join &b) { return a.start < b.start; });
  return joins;
}

std::optional<int> WaitTracker::woken_by(const Join &join) const {
  for (const auto &w : workers_) {
    if (w.index == join.index && ended_by_exit(join, w.exited)) return w.index;
  }
  return std::nullopt;
}

}  // namespace timeline
