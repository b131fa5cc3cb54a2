// SPDX-License-Identifier: MIT
#include "model/library_calls.hpp"

#include <utility>

namespace timeline {

void LibraryCallTracker::push_entry(std::int64_t at, long tid, const std::string &function,
                                    std::uint64_t object, std::uint64_t caller, Origin from) {
  open_[tid].push_back({calls_.size(), caller});
  calls_.push_back({tid, function, object, at, std::nullopt, std::nullopt, std::move(from)});
}

void LibraryCallTracker::push_return(std::int64_t at, long tid, const std::string &function,
                                     std::uint64_t caller, std::uint64_t value) {
  auto &open = open_[tid];
  // Innermost first; those inside it that never returned (a longjmp out of
  // them) are left without a return.
  for (auto k = open.size(); k-- > 0;) {
    auto &call = calls_[open[k].call];
    if (call.function != function || open[k].caller != caller) continue;
    call.returned = at;
    call.value = value;
    open.resize(k);
    return;
  }
}

const LibraryCall *LibraryCallTracker::first(long tid, const std::string &function) const {
  for (const auto &call : calls_) {
    if (call.tid == tid && call.function == function && call.from.line > 0) return &call;
  }
  return nullptr;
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
