// SPDX-License-Identifier: MIT
#include "model/library_calls.hpp"

#include <utility>

namespace timeline {

// Appends calls to one vector and answers lookups by scanning it from the front, so the earliest
// match comes first only if entries are pushed in time order. Calls without a caller's line stay
// listed, but both lookups skip them. Returned pointers point into the vector: a later push may
// reallocate it and leave them dangling.
void LibraryCallTracker::push_entry(std::int64_t at, long tid, const std::string &function,
                                    std::uint64_t object, Origin from) {
  calls_.push_back({tid, function, object, {}, at, std::move(from)});
}

const LibraryCall *LibraryCallTracker::first(long tid, const std::string &function) const {
  for (const auto &call : calls_) {
    if (call.tid == tid && call.function == function && call.from.line > 0) return &call;
  }
  return nullptr;
}

std::vector<const LibraryCall *> LibraryCallTracker::on(long tid, const std::string &function,
                                                        std::uint64_t object,
                                                        std::uint64_t size) const {
  std::vector<const LibraryCall *> found;
  for (const auto &call : calls_) {
    // The object may lie up to size - 1 bytes below the address asked for. The lower bound is
    // tested first because the unsigned difference would wrap for an object above it.
    if (call.tid == tid && call.function == function && call.from.line > 0 &&
        object >= call.object && object - call.object < size) {
      found.push_back(&call);
    }
  }
  return found;
}

Origin caller_origin(const std::string &file, int line) {
  Origin origin;
  if (line > 0) {
    origin.file = file;
    origin.line = line;
    origin.note = "seen by a uprobe on the thread library: strace sees system calls only";
  } else {
    origin.note =
        "called from outside the program's own code: the C library's own use of the function";
  }
  return origin;
}

}  // namespace timeline
