// SPDX-License-Identifier: MIT
#include "views/lanes.hpp"

#include <algorithm>

namespace timeline {
namespace {

// A thread whose story is not its group's: it ended the process, lived
// to the process's end, or wrote to standard error.
bool notable(const Run &run, const Worker &w) {
  if (w.tid == run.ended_by || run.ending(w.tid).how != Ending::How::exit) return true;
  return std::any_of(run.lines.begin(), run.lines.end(),
                     [&w](const Line &line) { return line.tid == w.tid && line.fd == 2; });
}

// The number in a thread's name: worker 0 is the demonstration's first,
// thread 2 another program's.
int number_of(const Run &run, const Worker &w) {
  return run.demonstration() ? w.index : w.index + 2;
}

// A round number of threads a lane, so that `threads` fill at most
// `groups` lanes: 10, 20, 50, 100, 200, 500, ...
std::size_t group_size(std::size_t threads, std::size_t groups) {
  std::size_t size = 10;
  for (int step = 0; (threads + size - 1) / size > groups; ++step) {
    size = step % 3 == 1 ? size / 2 * 5 : size * 2;
  }
  return size;
}

}  // namespace

Lanes::Lanes(const Run &run) {
  lanes_.push_back({{run.pid}, run.thread_name(run.pid), false});
  const bool many = run.workers.size() + 1 > readable_lanes;
  std::vector<const Worker *> plain;
  for (const auto &w : run.workers) {
    if (!many || (alone_ < notable_lanes && notable(run, w))) {
      if (many) ++alone_;
      lanes_.push_back({{w.tid}, run.thread_name(w.tid), false});
    } else {
      plain.push_back(&w);
    }
  }
  if (!plain.empty()) {
    group_size_ = group_size(plain.size(), most_groups);
    grouped_ = plain.size();
    const std::string threads = run.demonstration() ? "workers " : "threads ";
    for (std::size_t first = 0; first < plain.size(); first += group_size_) {
      const std::size_t last = std::min(first + group_size_, plain.size()) - 1;
      Lane lane{{},
                threads + std::to_string(number_of(run, *plain[first])) + "-" +
                    std::to_string(number_of(run, *plain[last])),
                true};
      for (std::size_t k = first; k <= last; ++k) lane.tids.push_back(plain[k]->tid);
      lanes_.push_back(std::move(lane));
      ++groups_;
    }
    // In the order made: each lane where its first thread was made.
    auto made = [&run](const Lane &lane) {
      const auto *w = run.worker(lane.tids.front());
      return w == nullptr ? -1 : w->index;
    };
    std::stable_sort(lanes_.begin() + 1, lanes_.end(),
                     [&made](const Lane &a, const Lane &b) { return made(a) < made(b); });
  }
  for (std::size_t k = 0; k < lanes_.size(); ++k) {
    for (const long tid : lanes_[k].tids) lane_of_[tid] = k;
  }
}

std::size_t Lanes::of(long tid) const {
  const auto found = lane_of_.find(tid);
  return found == lane_of_.end() ? 0 : found->second;
}

bool Lanes::grouped(long tid) const { return lanes_[of(tid)].group; }

std::vector<std::string> Lanes::caption(bool scheduler) const {
  if (groups_ == 0) return {};
  std::string alone = "Main keeps its lane";
  if (alone_ > 0) {
    alone = "Main and the " + std::to_string(alone_) +
            (alone_ == 1 ? " thread that" : " threads that") +
            " ended the process, lived to its end or wrote to standard error keep their own";
  }
  const char *those = alone_ > 0 ? "those" : "it";
  return {
      std::to_string(grouped_) + " threads in " + std::to_string(groups_) + " lanes of " +
          std::to_string(group_size_) +
          ", in the order made: each shows how many of its threads were alive, their "
          "creations and exits.",
      alone + (scheduler ? "; the scheduler's bands are drawn for " + std::string(those) + " alone."
                         : ".")};
}

}  // namespace timeline
