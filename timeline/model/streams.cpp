// SPDX-License-Identifier: MIT
#include "model/streams.hpp"

namespace timeline {
namespace {

const std::map<int, Stream> &as_started() {
  static const std::map<int, Stream> table = {{1, Stream::output}, {2, Stream::errors}};
  return table;
}

}  // namespace

long StreamTracker::process_of(long tid) const {
  const auto found = process_.find(tid);
  return found != process_.end() ? found->second : tid;
}

// The process's own table, made from the starting one on first use; try_emplace leaves an existing
// table, with its changes, as it is.
StreamTracker::Table &StreamTracker::table(long tid) {
  const long process = process_of(tid);
  return tables_.try_emplace(process, as_started()).first->second;
}

void StreamTracker::push_clone(long parent, long child, bool thread) {
  if (thread) {
    // Resolved to the process now, so process_of needs one lookup: if 100 makes thread 101 and 101
    // makes 103, both map to 100.
    process_[child] = process_of(parent);
  } else {
    tables_[child] = table(parent);
  }
}

void StreamTracker::push_dup(long tid, int from, int to) {
  auto &descriptors = table(tid);
  if (from == to) return;
  if (const auto found = descriptors.find(from); found != descriptors.end()) {
    descriptors[to] = found->second;
  } else {
    // `from` holds neither stream, so `to` loses the one it had: 7 copied onto 2 leaves 2 with
    // none.
    descriptors.erase(to);
  }
}

void StreamTracker::push_close(long tid, int fd) { table(tid).erase(fd); }

std::optional<Stream> StreamTracker::stream(long tid, int fd) const {
  const auto found = tables_.find(process_of(tid));
  // A const lookup adds no table, so a process without one is read from the starting table.
  const auto &descriptors = found != tables_.end() ? found->second : as_started();
  const auto stream = descriptors.find(fd);
  if (stream == descriptors.end()) return std::nullopt;
  return stream->second;
}

}  // namespace timeline
