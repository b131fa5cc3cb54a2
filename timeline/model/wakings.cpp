// SPDX-License-Identifier: MIT
#include "model/wakings.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace timeline {
namespace {

// A futex operation that wakes a waiter: a wake, a requeue, a PI unlock.
bool waking_op(const std::string &op) {
  const auto base = op.substr(0, op.find('|'));
  return base.find("WAKE") != std::string::npos || base.find("REQUEUE") != std::string::npos ||
         base.find("UNLOCK_PI") != std::string::npos;
}

// Whether the call can have woken a thread out of the wait: a futex
// waiter by a futex wake, or at an exit (the kernel clears a thread's tid
// word, and marks the robust mutexes it held, waking a waiter of each); a
// read or a write of a pipe by the other end's call or its close; a wait
// for a child by the child's end; any by a signal.
bool may_wake(const Block &block, const WakingTracker::Call &call) {
  const auto &name = call.syscall;
  if (name == "exit" || name == "exit_group" || name == "execve" || name == "kill" ||
      name == "tgkill" || name == "tkill") {
    return true;
  }
  if (name == "futex") return waking_op(call.futex_op);
  if (block.syscall == "futex") return false;
  return name == "write" || name == "writev" || name == "pwrite64" || name == "read" ||
         name == "readv" || name == "pread64" || name == "close";
}

// How far the time lies outside the call: 0 within it.
std::int64_t distance(const WakingTracker::Call &call, std::int64_t at) {
  if (at < call.start) return call.start - at;
  if (call.returned && at > call.end) return at - call.end;
  return 0;
}

}  // namespace

void WakingTracker::push_call(Call call) {
  auto &calls = calls_[call.tid];
  calls.push_back(std::move(call));
}

void WakingTracker::push_switch_out(std::int64_t /*at*/, long tid, const std::string &state) {
  // Stopped ("t" by a tracer, "T" by a signal), a task is woken only to
  // resume, by its tracer or a signal, until it runs again: under strace
  // every call stops at its entry and its return. Those wakings are none
  // of a wait's, whether or not the recorder kept them.
  stopped_[tid] = !state.empty() && (state.front() == 't' || state.front() == 'T');
}

void WakingTracker::push_switch_in(std::int64_t /*at*/, long tid) { stopped_[tid] = false; }

void WakingTracker::push_waking(std::int64_t at, long waker, long woken) {
  if (const auto stopped = stopped_.find(woken); stopped != stopped_.end() && stopped->second) {
    return;
  }
  if (waker == woken) return;
  wakings_[woken].push_back({at, waker});
}

// The thread's last waking while it waited: within the wait's own times
// where one is, else within the slack of them. Its wakings are in time
// order.
const WakingTracker::Waking *WakingTracker::last_waking(const Block &block,
                                                        std::int64_t slack) const {
  const auto found = wakings_.find(block.tid);
  if (found == wakings_.end()) return nullptr;
  const auto &all = found->second;
  auto last_by = [&all](std::int64_t at) -> const Waking * {
    const auto after = std::upper_bound(all.begin(), all.end(), at,
                                        [](std::int64_t t, const Waking &w) { return t < w.at; });
    return after == all.begin() ? nullptr : &*(after - 1);
  };
  if (const auto *within = last_by(block.end); within != nullptr && within->at >= block.start) {
    return within;
  }
  const auto *near = last_by(block.end + slack);
  return near != nullptr && near->at >= block.start - slack ? near : nullptr;
}

// The waker's call that may have woken the wait, made while it waited,
// nearest the waking: the waking lies within it but for the clocks' slack.
// A thread's calls come one after another: from the last begun by the
// waking, those before it lie ever farther back, those after ever later.
const WakingTracker::Call *WakingTracker::call_at(long tid, std::int64_t at, const Block &block,
                                                  std::int64_t slack) const {
  const auto found = calls_.find(tid);
  if (found == calls_.end()) return nullptr;
  const auto &calls = found->second;
  const Call *best = nullptr;
  auto best_distance = std::numeric_limits<std::int64_t>::max();
  auto consider = [&](const Call &call) {
    const auto d = distance(call, at);
    if (d < best_distance && may_wake(block, call)) {
      best = &call;
      best_distance = d;
    }
  };
  const auto after = std::upper_bound(calls.begin(), calls.end(), at,
                                      [](std::int64_t t, const Call &c) { return t < c.start; });
  for (auto it = after; it != calls.begin();) {
    --it;
    if (distance(*it, at) >= best_distance) break;
    if (it->returned && it->end < block.start - slack) break;  // it ended before the wait
    consider(*it);
  }
  for (auto it = after; it != calls.end(); ++it) {
    if (it->start - at >= best_distance || it->start > block.end + slack) break;
    consider(*it);
  }
  return best;
}

void WakingTracker::check(std::vector<Block> &blocks, std::vector<Wake> &wakes, std::int64_t slack,
                          const std::function<Wake(std::size_t)> &wake_of) const {
  std::map<std::size_t, std::size_t> paired_at;  // by the wait's index, its wake's
  for (std::size_t w = 0; w < wakes.size(); ++w) paired_at.emplace(wakes[w].block, w);
  bool added = false;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    auto &block = blocks[k];
    if (block.ended != Block::Ended::woken && block.ended != Block::Ended::no_waker) continue;
    const auto *waking = last_waking(block, slack);
    if (waking == nullptr) continue;
    const auto *call = call_at(waking->waker, waking->at, block, slack);
    if (call == nullptr) continue;
    const auto paired = paired_at.find(k);
    if (paired != paired_at.end() && wakes[paired->second].tid == waking->waker) {
      wakes[paired->second].scheduler = Wake::Seen::confirmed;
      continue;
    }
    Wake seen = wake_of(call->index);
    seen.block = k;
    if (paired != paired_at.end()) {
      seen.scheduler = Wake::Seen::corrected;
      seen.paired = wakes[paired->second].tid;
      wakes[paired->second] = std::move(seen);
      continue;
    }
    seen.scheduler = Wake::Seen::found;
    block.ended = Block::Ended::woken;
    wakes.push_back(std::move(seen));
    added = true;
  }
  if (added) {
    std::stable_sort(wakes.begin(), wakes.end(),
                     [](const Wake &a, const Wake &b) { return a.block < b.block; });
  }
}

}  // namespace timeline
