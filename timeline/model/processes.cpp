// SPDX-License-Identifier: MIT
#include "model/processes.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "numbers.hpp"

namespace timeline {

// Builds up the run's processes from calls pushed in trace order. A push by a thread goes through
// owner_ from its tid to a pid, then changes that process in place. So a fork or a thread's
// creation has to be pushed before the calls of the task it made, which would otherwise find no
// process and be dropped. What comes out at the end is a copy, with the ends of processes still
// running filled in.
std::string Process::image() const {
  if (execs.empty() || execs.back().path.empty()) return program;
  const auto &path = execs.back().path;
  // "/bin/echo" gives "echo"; without a slash, npos + 1 wraps to 0 and the whole path is kept.
  return path.substr(path.rfind('/') + 1);
}

// The pointer is into the vector, so it holds only until the next process is added, which may move
// them all.
Process *ProcessTracker::find(long pid) {
  const auto found = std::find_if(processes_.begin(), processes_.end(),
                                  [pid](const Process &p) { return p.pid == pid; });
  return found == processes_.end() ? nullptr : &*found;
}

void ProcessTracker::push_start(long pid, std::string program) {
  Process first;
  first.pid = pid;
  first.program = std::move(program);
  first.threads.push_back({pid, 0, std::nullopt, std::nullopt, false});
  processes_.push_back(std::move(first));
  owner_[pid] = pid;
}

void ProcessTracker::push_fork(std::int64_t at, long tid, long child, std::string call,
                               Origin from) {
  // Read in full before the push_back below, which may leave this pointer dangling.
  const auto *parent = find(process_of(tid));
  Process made;
  made.pid = child;
  made.parent = parent != nullptr ? parent->pid : 0;
  made.forked_by = tid;
  made.forked = at;
  made.call = std::move(call);
  made.forked_from = std::move(from);
  // A child runs its parent's program until it execs one of its own.
  made.program = parent != nullptr ? parent->image() : std::string();
  made.threads.push_back({child, at, std::nullopt, std::nullopt, false});
  processes_.push_back(std::move(made));
  owner_[child] = child;
}

void ProcessTracker::push_thread(std::int64_t at, long tid, long child) {
  // The maker need not be a main thread: where 100 made 101, a thread made by 101 is still put
  // under 100.
  const long pid = process_of(tid);
  auto *process = find(pid);
  if (process == nullptr) return;
  process->threads.push_back({child, at, std::nullopt, std::nullopt, false});
  owner_[child] = pid;
}

void ProcessTracker::push_event(std::int64_t at, long tid) {
  auto *process = find(process_of(tid));
  if (process != nullptr && process->parent != 0 && !process->started) process->started = at;
}

void ProcessTracker::push_exit(std::int64_t at, long tid, std::optional<int> code) {
  auto *process = find(process_of(tid));
  if (process == nullptr) return;
  for (auto &thread : process->threads) {
    // A thread that already ended, as by another's exec, keeps that first end.
    if (thread.tid == tid && !thread.exited) {
      thread.exited = at;
      thread.exit_code = code;
    }
  }
}

void ProcessTracker::push_exit_group(std::int64_t at, long tid, std::optional<int> code,
                                     Origin from) {
  auto *process = find(process_of(tid));
  // The first end stands, whether an earlier exit_group set ended_by or the tracer's line set the
  // text.
  if (process == nullptr || process->ended_by != 0 || !process->ended.empty()) return;
  process->end = at;
  // A parent sees only the low eight bits of the code: 256 becomes 0, and -1 becomes 255.
  process->status = code.value_or(0) & 0xff;
  process->ended = "exited with " + std::to_string(process->status);
  process->ended_by = tid;
  process->ended_from = std::move(from);
}

void ProcessTracker::push_exec(std::int64_t at, long tid, std::string path, Origin from) {
  auto *process = find(process_of(tid));
  if (process == nullptr) return;
  // The kernel ends every other thread of the process at an exec; a
  // thread other than the first that calls it goes on as the first, with
  // the process's pid.
  for (auto &thread : process->threads) {
    if (thread.tid != process->pid && !thread.exited) {
      thread.exited = at;
      thread.by_exec = true;
    }
  }
  // The record keeps the caller's own tid, even where the loop above has just marked that thread
  // as ended.
  process->execs.push_back({tid, at, std::move(path), std::move(from)});
}

void ProcessTracker::push_end(std::int64_t at, long pid, const std::string &what) {
  auto *process = find(pid);
  if (process == nullptr) return;
  // An exit_group already said when and how it ended; a signal's "+++"
  // line, or an exit of its last thread, says it here.
  if (process->ended_by != 0) return;
  process->end = at;
  process->ended = what;
  constexpr std::string_view exited = "exited with ";
  constexpr std::string_view killed = "killed by ";
  if (what.starts_with(exited)) {
    // "exited with 3" leaves "3" after the prefix; text that is no number counts as 0.
    process->status =
        numbers::to_number<int>(std::string_view(what).substr(exited.size())).value_or(0);
  } else if (what.starts_with(killed)) {
    const auto name = what.substr(killed.size());
    // "SIGSEGV (core dumped)" is cut at its first space; with no space, the whole name is kept.
    process->signal = name.substr(0, name.find(' '));
  }
}

long ProcessTracker::process_of(long tid) const {
  const auto found = owner_.find(tid);
  return found == owner_.end() ? 0 : found->second;
}

std::vector<Process> ProcessTracker::processes(std::int64_t end) const {
  auto all = processes_;
  for (auto &process : all) {
    // The empty text marks a process as running, since an end of 0 could also be just the default.
    if (process.ended.empty()) process.end = end;
  }
  return all;
}

}  // namespace timeline
