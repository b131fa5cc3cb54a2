// SPDX-License-Identifier: MIT
#include "model/frames.hpp"

#include <algorithm>
#include <map>

namespace timeline {

void FrameTracker::push_call(std::int64_t at, long tid, std::uint64_t sp, std::uint64_t cfa,
                             const std::string &function,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>> *code,
                             std::vector<objects::Variable> locals) {
  Event event;
  event.at = at;
  event.tid = tid;
  event.sp = sp;
  event.frame = std::numeric_limits<std::size_t>::max();
  if (cfa != 0 && !function.empty()) {
    event.frame = frames_.size();
    frames_.push_back({tid, at, std::numeric_limits<std::int64_t>::max(), cfa, function, code,
                       std::move(locals)});
    ++placed_;
  }
  events_.push_back(std::move(event));
  finished_ = false;
}

void FrameTracker::push_stack(std::int64_t at, long tid, std::vector<std::uint64_t> offsets) {
  Event event;
  event.at = at;
  event.tid = tid;
  event.kind = Event::Kind::stack;
  event.offsets = std::move(offsets);
  events_.push_back(std::move(event));
  finished_ = false;
}

void FrameTracker::push_end(long tid, std::int64_t at) {
  Event event;
  event.at = at;
  event.tid = tid;
  event.kind = Event::Kind::end;
  events_.push_back(std::move(event));
  finished_ = false;
}

void FrameTracker::finish() {
  finished_ = true;
  lived_.clear();
  auto order = events_;
  std::stable_sort(order.begin(), order.end(),
                   [](const Event &a, const Event &b) { return a.at < b.at; });
  std::map<long, std::vector<std::size_t>> open;  // each thread's live frames, in lived_
  const auto close = [&](std::vector<std::size_t> &frames, std::int64_t at, auto &&gone) {
    std::erase_if(frames, [&](std::size_t k) {
      if (!gone(lived_[k])) return false;
      lived_[k].until = at;
      return true;
    });
  };
  for (const auto &event : order) {
    auto &frames = open[event.tid];
    switch (event.kind) {
      case Event::Kind::end:
        close(frames, event.at, [](const Frame &) { return true; });
        break;
      case Event::Kind::stack: {
        // A frame whose function's code none of the stack's frames of the
        // program is in has returned (or the unwinder lost it: then too it
        // is not known). A stack with none of the program's frames, as
        // strace's unwinder leaves a clone3's, tells nothing.
        if (event.offsets.empty()) break;
        const auto holds = [&event](const Frame &f) {
          return f.code != nullptr &&
                 std::any_of(event.offsets.begin(), event.offsets.end(), [&f](std::uint64_t pc) {
                   return std::any_of(f.code->begin(), f.code->end(), [pc](const auto &range) {
                     return pc >= range.first && pc < range.second;
                   });
                 });
        };
        close(frames, event.at, [&holds](const Frame &f) { return !holds(f); });
        break;
      }
      case Event::Kind::call: {
        // A call made from above the frame's base: the frame has returned.
        close(frames, event.at, [&event](const Frame &f) { return event.sp >= f.cfa; });
        if (event.frame >= frames_.size()) break;
        const auto &placed = frames_[event.frame];
        // Another function's frame where this one was: it returned first.
        close(frames, event.at, [&placed](const Frame &f) {
          return f.cfa == placed.cfa && f.function != placed.function;
        });
        const bool known = std::any_of(frames.begin(), frames.end(), [&](std::size_t k) {
          return lived_[k].cfa == placed.cfa && lived_[k].function == placed.function;
        });
        if (!known) {
          frames.push_back(lived_.size());
          lived_.push_back(placed);
        }
        break;
      }
    }
  }
}

std::string FrameTracker::name(std::uint64_t address, std::int64_t at) {
  if (!finished_) finish();
  std::string found;
  for (const auto &frame : lived_) {
    if (at < frame.from || at >= frame.until) continue;
    // The innermost piece that holds it: a member before its structure.
    const objects::Variable *holder = nullptr;
    for (const auto &local : frame.locals) {
      if (address >= local.address && address - local.address < local.size &&
          (holder == nullptr || local.size < holder->size)) {
        holder = &local;
      }
    }
    if (holder == nullptr) continue;
    auto named = objects::element_name(*holder, address);
    if (!found.empty() && found != named) return {};
    found = std::move(named);
  }
  return found;
}

}  // namespace timeline
