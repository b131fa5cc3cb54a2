// SPDX-License-Identifier: MIT
// Which lane each thread is drawn in. A run of a few dozen threads has a
// lane for each; beyond `readable_lanes` no reader follows a lane each, so
// the threads are drawn in groups, in the order they were made, each lane
// showing how many of its threads were alive, their creations and exits.
// The main thread keeps its lane, and so do the threads whose story is
// not their group's (up to `notable_lanes` of them): one that ended the
// process, one that lived to its end, one that wrote to standard error.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "model/run.hpp"

namespace timeline {

struct Lane {
  std::vector<long> tids;  // its thread, or its group's threads in the order made
  std::string name;        // "main", "worker 2", "thread 4", "threads 2-51"
  bool group = false;
};

class Lanes {
 public:
  static constexpr std::size_t readable_lanes = 64;
  static constexpr std::size_t notable_lanes = 16;
  static constexpr std::size_t most_groups = 32;

  explicit Lanes(const Run &run);

  [[nodiscard]] std::size_t size() const { return lanes_.size(); }
  [[nodiscard]] const Lane &operator[](std::size_t k) const { return lanes_[k]; }
  [[nodiscard]] const std::vector<Lane> &all() const { return lanes_; }
  // The lane the thread is drawn in (the main thread's for a tid of none).
  [[nodiscard]] std::size_t of(long tid) const;
  // Whether the thread is drawn in a group's lane.
  [[nodiscard]] bool grouped(long tid) const;
  [[nodiscard]] bool any_group() const { return groups_ > 0; }
  // How the lanes are grouped, in two sentences (the second saying where
  // the scheduler's bands are, where it was recorded); none where they are
  // not grouped.
  [[nodiscard]] std::vector<std::string> caption(bool scheduler) const;

 private:
  std::vector<Lane> lanes_;
  std::map<long, std::size_t> lane_of_;
  std::size_t groups_ = 0;
  std::size_t group_size_ = 0;
  std::size_t grouped_ = 0;  // threads in groups' lanes
  std::size_t alone_ = 0;    // threads but main with a lane of their own, in a grouped run
};

}  // namespace timeline
