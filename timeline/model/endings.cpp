// SPDX-License-Identifier: MIT
#include "model/endings.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "numbers.hpp"

namespace timeline {

// Collects what the trace says of exits, signals, kills and the process's end, and answers from it
// how the run and each thread ended. The push functions fill the records, and some refine an exit
// already stored with the call or line that led to it. The queries derive their answers afresh
// each time: signal() parses the process's end text, fatal() matches that name to a recorded
// signal or kill, and ending() puts these together for one thread. An exit_group, once recorded,
// takes precedence over the process's end in all of them.
void EndingTracker::push_exit(std::int64_t at, long tid, std::optional<int> code, Origin from,
                              bool library_exit) {
  Ending ending{Ending::How::exit, at, code, {}};
  ending.library_exit = library_exit;
  exits_[tid] = {tid, std::move(ending), std::move(from)};
  // An exit call pushed earlier is applied here, one pushed later by push_exit_call(), so the two
  // may come in either order.
  take_exit_call(exits_[tid]);
}

void EndingTracker::push_exit_group(std::int64_t at, long tid, std::optional<int> code,
                                    Origin from) {
  // Whichever thread calls it first ends the process: the main thread
  // after its joins, or a worker that ends more than itself.
  if (!group_) group_ = Exit{tid, {Ending::How::exit_group, at, code, {}}, std::move(from)};
}

void EndingTracker::push_process_end(std::int64_t at, const std::string &what) {
  process_end_ = at;
  process_end_what_ = what;
}

void EndingTracker::push_exit_call(long tid, std::string function, Origin from) {
  // A uprobe's and a stack's say the same: the first is kept.
  if (!exit_calls_.contains(tid)) exit_calls_[tid] = {std::move(function), std::move(from)};
  if (const auto found = exits_.find(tid); found != exits_.end()) take_exit_call(found->second);
}

// Copies the call's name into the exit and clears `returned`, since a thread that called out of
// its start function did not return from it. Without a recorded call the exit is left as it was.
void EndingTracker::take_exit_call(Exit &exit) const {
  const auto call = exit_calls_.find(exit.tid);
  if (call == exit_calls_.end()) return;
  const auto &[function, from] = call->second;
  exit.ending.call = function;
  exit.ending.returned = false;
  // The exit's own stack stays: the line is the call's.
  if (exit.from.line == 0 && from.line != 0) {
    exit.from.file = from.file;
    exit.from.line = from.line;
    exit.from.note = "the thread called " + function +
                     " at this line; the thread library's exit followed, with no line of the "
                     "program on its stack";
  }
}

// Run this after the exits are pushed, and after the exit calls and cancels: it marks only exits
// already stored, and takes an empty `call` to mean that the thread returned.
void EndingTracker::push_exit_watched(const std::vector<long> &signalled) {
  for (auto &[tid, exit] : exits_) {
    if (!exit.ending.library_exit || !exit.ending.call.empty() ||
        std::find(signalled.begin(), signalled.end(), tid) != signalled.end()) {
      continue;
    }
    exit.ending.returned = true;
    if (exit.from.line == 0) {
      exit.from.note =
          "the thread returned from its start function (the uprobes saw no pthread_exit of "
          "it); the thread library's exit followed, with no line of the program on its stack";
    }
  }
}

// Nothing is kept for later, unlike in push_exit_call(): the thread's exit must be stored already,
// or the cancel is dropped. It replaces any call the exit had, and undoes a `returned` set before.
void EndingTracker::push_cancel(long tid, const std::string &by, const Origin &at) {
  const auto found = exits_.find(tid);
  if (found == exits_.end() || !found->second.ending.library_exit) return;
  auto &exit = found->second;
  exit.ending.call = "cancelled by " + by;
  exit.ending.returned = false;
  if (exit.from.line == 0 && at.line != 0) {
    exit.from.file = at.file;
    exit.from.line = at.line;
    exit.from.note = "the thread was cancelled (" + by +
                     ") in its call at this line, a cancellation point; the thread library's exit "
                     "followed";
  }
}

void EndingTracker::push_refusal(int index, std::int64_t at, std::string error, Origin from) {
  refused_ = Refusal{index, at, std::move(error), std::move(from)};
}

void EndingTracker::push_signal(FatalSignal signal, bool sender_traced) {
  // A fault is the thread's own doing, whatever si_code says (a general
  // protection fault is SI_KERNEL); another signal comes from outside
  // where no task of the trace sent it: a kill(1), the terminal's Ctrl-C.
  constexpr std::string_view faults[] = {"SIGSEGV", "SIGBUS",  "SIGFPE",
                                         "SIGILL",  "SIGTRAP", "SIGSYS"};
  const bool fault =
      std::find(std::begin(faults), std::end(faults), signal.name) != std::end(faults);
  // Overwrites whatever the caller put in from_outside. A known sender decides alone, even for a
  // fault's name; with sender 0, SIGINT counts as outside, while SIGSEGV or an abort does not.
  signal.from_outside = signal.sender != 0 ? !sender_traced : !fault && !signal.abort;
  signals_.push_back(std::move(signal));
}

void EndingTracker::push_kill(std::int64_t at, long tid, long target, const std::string &signal,
                              Origin from) {
  FatalSignal sent;
  sent.name = signal;
  // With target 0 the signal is put down to the sending thread itself.
  sent.tid = target != 0 ? target : tid;
  sent.at = at;
  sent.sender = tid;
  sent.from = std::move(from);
  kills_.push_back(std::move(sent));
}

// Needs push_process_end() first, as both the name and the time limit come from it. The searches
// run from the newest record back: if SIGTERM arrived at 100 and at 900 and the process ended at
// 950, the one at 900 is taken. Arrivals go before kills, because they name the thread that was
// hit.
std::optional<FatalSignal> EndingTracker::fatal() const {
  const auto name = signal();
  if (name.empty() || group_) return std::nullopt;
  auto ended = [&](const FatalSignal &signal) {
    return signal.name == name && signal.at <= process_end_;
  };
  if (const auto it = std::find_if(signals_.rbegin(), signals_.rend(), ended);
      it != signals_.rend()) {
    return *it;
  }
  // SIGKILL arrives unseen: the program sent it itself, or it came from
  // outside.
  if (const auto it = std::find_if(kills_.rbegin(), kills_.rend(), ended); it != kills_.rend()) {
    return *it;
  }
  FatalSignal outside;
  outside.name = name;
  outside.at = process_end_;
  outside.from_outside = true;
  return outside;
}

// The order matters: a named call wins over `returned`, and only a library exit with neither is
// left undecided.
std::string left_by(const Ending &ending) {
  if (!ending.call.empty()) return ending.call;
  if (ending.returned) return "return";
  return ending.library_exit ? "return or pthread_exit" : "";
}

std::int64_t EndingTracker::end() const { return group_ ? group_->ending.at : process_end_; }

int EndingTracker::status() const {
  // Only the low eight bits reach the parent, so 256 becomes 0; an unknown code is taken as -1 and
  // gives 255.
  if (group_) return group_->ending.code.value_or(-1) & 0xff;
  constexpr std::string_view exited = "exited with ";
  if (process_end_what_.starts_with(exited)) {
    return numbers::to_number<int>(std::string_view(process_end_what_).substr(exited.size()))
        .value_or(0);
  }
  return 0;
}

std::string EndingTracker::signal() const {
  constexpr std::string_view killed = "killed by ";
  if (!process_end_what_.starts_with(killed)) return {};
  // "killed by SIGSEGV (core dumped)"
  const auto name = process_end_what_.substr(killed.size());
  // Without a space find() gives npos, and substr() then keeps the whole name.
  return name.substr(0, name.find(' '));
}

// True for any killing signal, the program's own included; ending() therefore asks fatal() before
// it relies on this.
bool EndingTracker::interrupted() const {
  return !group_ && process_end_what_.starts_with("killed by");
}

// The pointer leads into the tracker's own map: it must not outlive the tracker, and a later push
// for that thread can change what it shows.
const Ending *EndingTracker::exit_of(long tid) const {
  const auto found = exits_.find(tid);
  return found != exits_.end() ? &found->second.ending : nullptr;
}

const Origin *EndingTracker::exit_origin(long tid) const {
  const auto found = exits_.find(tid);
  return found != exits_.end() ? &found->second.from : nullptr;
}

// Goes from the most specific to the most general: the thread's own exit, its exit_group, a signal
// of the program's own, then the process's end. After an exit_group, fatal() is empty and
// interrupted() false, so the other threads end with the process at the time of that call.
Ending EndingTracker::ending(long tid) const {
  if (const auto *own = exit_of(tid)) return *own;
  if (group_ && group_->tid == tid) return group_->ending;
  // A signal of the program's own: the thread it hit ends at it, the
  // others with the process.
  if (const auto signal = fatal(); signal && !signal->from_outside) {
    if (signal->tid == tid) return {Ending::How::killed, signal->at, std::nullopt, {}};
    return {Ending::How::with_process, end(), std::nullopt, {}};
  }
  return {interrupted() ? Ending::How::interrupted : Ending::How::with_process,
          end(),
          std::nullopt,
          {}};
}

}  // namespace timeline
