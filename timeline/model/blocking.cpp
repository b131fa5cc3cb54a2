// SPDX-License-Identifier: MIT
#include "model/blocking.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace timeline {

namespace {

// How a blocking call came back, from its result.
std::optional<Block::Ended> ended_by(const BlockingTracker::Call &call) {
  if (!call.returned || call.result.empty() || call.result.front() == '?') {
    // "? ERESTARTSYS": a signal came and the call is to be made again.
    if (call.result.find("ERESTART") != std::string::npos) return Block::Ended::signal;
    return Block::Ended::unfinished;
  }
  if (call.result.find("ETIMEDOUT") != std::string::npos) return Block::Ended::timed_out;
  if (call.result.find("EINTR") != std::string::npos ||
      call.result.find("ERESTART") != std::string::npos) {
    return Block::Ended::signal;
  }
  if (call.result.front() == '-') return std::nullopt;  // EAGAIN and the like: no sleep
  return Block::Ended::no_waker;
}

// A result's number: "3" -> 3, "3 (...)" -> 3.
std::optional<long> count(const std::string &result) {
  std::size_t used = 0;
  try {
    const long n = std::stol(result, &used);
    return n;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// The futex operation without its flags: "FUTEX_WAIT_BITSET_PRIVATE|
// FUTEX_CLOCK_REALTIME" -> "FUTEX_WAIT_BITSET".
std::string operation(const std::string &op) {
  std::string base = op.substr(0, op.find('|'));
  constexpr std::string_view private_flag = "_PRIVATE";
  if (base.size() > private_flag.size() &&
      base.compare(base.size() - private_flag.size(), private_flag.size(), private_flag) == 0) {
    base.erase(base.size() - private_flag.size());
  }
  return base;
}

bool waits(const std::string &base) {
  return base == "FUTEX_WAIT" || base == "FUTEX_WAIT_BITSET" || base == "FUTEX_LOCK_PI" ||
         base == "FUTEX_LOCK_PI2" || base == "FUTEX_WAIT_REQUEUE_PI";
}

bool wakes(const std::string &base) {
  return base == "FUTEX_WAKE" || base == "FUTEX_WAKE_BITSET" || base == "FUTEX_WAKE_OP" ||
         base == "FUTEX_REQUEUE" || base == "FUTEX_CMP_REQUEUE" || base == "FUTEX_CMP_REQUEUE_PI" ||
         base == "FUTEX_UNLOCK_PI";
}

// Whether a futex wait was made re-locking a condition variable's mutex:
// glibc's pthread_cond_wait takes its mutex again through a function of
// its own, on the stack where the library's frames are named.
bool relocking(const Origin &from) {
  return std::any_of(from.stack.begin(), from.stack.end(), [](const Frame &f) {
    return f.function.rfind("__pthread_mutex_cond_lock", 0) == 0;
  });
}

// How many bytes a write wrote: its count, where it came back with one.
long bytes_of(const BlockingTracker::Call &call) {
  if (const auto n = count(call.result); n && *n >= 0) return *n;
  return 0;
}

// A pipe's size where nothing set it: the kernel's 16 pages.
long default_pipe_size() {
  constexpr long pages = 16;
  const long page = sysconf(_SC_PAGESIZE);
  return pages * (page > 0 ? page : 4096);
}

Block block_of(const BlockingTracker::Call &call, Block::Ended ended) {
  Block b;
  b.tid = call.tid;
  b.start = call.start;
  b.end = call.end;
  b.call = call.call;
  b.syscall = call.syscall;
  b.ended = ended;
  b.from = call.from;
  return b;
}

Wake wake_of(const BlockingTracker::Call &call, std::string object, std::size_t block) {
  Wake wake;
  wake.tid = call.tid;
  wake.at = call.start;
  wake.call = call.call;
  wake.object = std::move(object);
  wake.from = call.from;
  wake.block = block;
  return wake;
}

}  // namespace

namespace {

// The name without what ends it between `open` and `close` (its
// parameters, or a function template's arguments), matched from its last
// character; as it is where that is not `close` or has no match.
std::string without_last(const std::string &name, char open, char close) {
  if (name.empty() || name.back() != close) return name;
  int depth = 0;
  for (auto k = name.size(); k-- > 0;) {
    if (name[k] == close) ++depth;
    if (name[k] == open && --depth == 0) return k == 0 ? name : name.substr(0, k);
  }
  return name;
}

// The name after the return type that a function template's name begins
// with ("void std::condition_variable::wait"): after its last blank outside
// brackets, but for an operator's own ("operator new").
std::string without_return_type(const std::string &name) {
  int depth = 0;
  std::size_t after = 0;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0 && !name.substr(0, k).ends_with("operator")) after = k + 1;
  }
  return name.substr(after);
}

// A C++ function's name as a call names it: "std::condition_variable::wait",
// not "std::condition_variable::wait(std::unique_lock<std::mutex>&)", nor
// with the return type and arguments of the template it was made from
// ("void std::condition_variable::wait<main::{lambda()#1}>(...)", for a
// predicate); a class template's arguments stay
// ("std::counting_semaphore<4l>::acquire"). A C function's as it is.
std::string without_parameters(const std::string &name) {
  const auto close = name.rfind(')');
  if (close == std::string::npos ||
      name.find_first_not_of(" constvolatile&", close + 1) != std::string::npos) {
    return name;
  }
  const auto called = without_return_type(without_last(name.substr(0, close + 1), '(', ')'));
  // An operator's name may end in a '>' of its own ("operator->",
  // "operator<=>"), which has no '<' to match or one of the operator's.
  const auto bare = without_last(called, '<', '>');
  return bare.ends_with("operator") ? called : bare;
}

}  // namespace

std::string library_call(const Origin &from, const std::string &program,
                         const std::string &syscall) {
  using Frames = std::vector<Frame>;
  // What the frame at `at` called, empty where it cannot be told: its call
  // instruction's target, where it was read, over the frame inside it,
  // which a tail call leaves to an internal function.
  const auto called = [&](Frames::const_iterator at) -> std::string {
    if (at == from.stack.begin()) return {};
    if (!at->called.empty()) return without_parameters(at->called);
    const auto &inner = *(at - 1);
    // A versioned name, "pthread_cond_wait@@GLIBC_2.3.2", is the function's.
    return without_parameters(inner.function.substr(0, inner.function.find('@')));
  };
  // _start, the C library's startup code linked into every program, is
  // no call of the program's: a process that returned from main exits
  // from inside it.
  const auto mine = [&](const Frame &f) { return f.module == program && f.function != "_start"; };
  const auto own = std::find_if(from.stack.begin(), from.stack.end(), mine);
  if (own == from.stack.end()) return syscall;
  auto call = called(own);
  // The system's headers' code compiled into the program that makes its
  // futex calls through the C library's syscall() (C++'s semaphores,
  // latches and atomic waits) is no call of the program's: the frame of
  // its own source says which of theirs it called.
  if (call == "syscall" && system_header(own->file)) {
    const auto source = std::find_if(own, from.stack.end(), [&](const Frame &f) {
      return mine(f) && f.line > 0 && !system_header(f.file);
    });
    if (source != from.stack.end()) call = called(source);
  }
  return call.empty() ? syscall : call;
}

void BlockingTracker::push_thread(long parent, long tid, std::uint64_t tid_word, bool worker) {
  if (!in_process(parent)) return;
  threads_.push_back(tid);
  if (tid_word != 0) tid_words_.push_back({tid_word, {tid, worker}});
}

void BlockingTracker::push_exit(Call call) { exits_.push_back(std::move(call)); }

void BlockingTracker::push_futex(Call call, const std::string &op, std::uint64_t address,
                                 Object object) {
  const auto base = operation(op);
  if (!waits(base) && !wakes(base)) return;
  Futex f{std::move(call), address, std::move(object), waits(base), 0, -1};
  if (f.wait) {
    for (auto k = tid_words_.size(); k-- > 0;) {
      if (tid_words_[k].first == address) {
        f.tid_word = static_cast<int>(k);
        break;
      }
    }
  } else {
    // An unlock hands a PI lock to one waiter and returns 0; the others
    // return how many they woke (and requeued).
    const auto n = count(f.call.result);
    f.wakes = base == "FUTEX_UNLOCK_PI" ? (n && *n == 0 ? 1 : 0) : n.value_or(0);
    if (f.wakes < 1) return;
  }
  futexes_.push_back(std::move(f));
}

void BlockingTracker::push_sleep(Call call) { sleeps_.push_back(std::move(call)); }

void BlockingTracker::push_signal_wait(Call call, std::string set) {
  signal_waits_.emplace_back(std::move(call), std::move(set));
}

void BlockingTracker::push_pipe(long tid, int read_fd, int write_fd) {
  if (!in_process(tid)) return;
  push_close(tid, read_fd);
  push_close(tid, write_fd);
  pipes_.push_back({{write_fd}, 0});
  read_ends_.emplace_back(read_fd, static_cast<int>(pipes_.size()) - 1);
  write_ends_.emplace_back(write_fd, static_cast<int>(pipes_.size()) - 1);
}

void BlockingTracker::push_dup(long tid, int from, int to) {
  // A copy of a writing end, in any process, may write to the pipe.
  for (auto &pipe : pipes_) {
    if (std::find(pipe.writers.begin(), pipe.writers.end(), from) != pipe.writers.end()) {
      pipe.writers.push_back(to);
    }
  }
  if (!in_process(tid)) return;
  push_close(tid, to);
  for (auto *ends : {&read_ends_, &write_ends_}) {
    const auto end =
        std::find_if(ends->begin(), ends->end(), [from](const auto &r) { return r.first == from; });
    if (end != ends->end()) ends->emplace_back(to, end->second);
  }
}

void BlockingTracker::push_close(long tid, int fd) {
  if (!in_process(tid)) return;
  for (auto *ends : {&read_ends_, &write_ends_}) {
    ends->erase(
        std::remove_if(ends->begin(), ends->end(), [fd](const auto &r) { return r.first == fd; }),
        ends->end());
  }
}

void BlockingTracker::push_pipe_size(long tid, int fd, long size) {
  if (!in_process(tid) || size <= 0) return;
  for (const auto *ends : {&read_ends_, &write_ends_}) {
    const auto end =
        std::find_if(ends->begin(), ends->end(), [fd](const auto &r) { return r.first == fd; });
    if (end != ends->end()) pipes_[static_cast<std::size_t>(end->second)].size = size;
  }
}

void BlockingTracker::push_read(Call call, int fd) {
  int pipe = -1;
  if (in_process(call.tid)) {
    const auto end = std::find_if(read_ends_.begin(), read_ends_.end(),
                                  [fd](const auto &r) { return r.first == fd; });
    if (end != read_ends_.end()) pipe = end->second;
  }
  if (pipe >= 0) reads_.push_back({std::move(call), fd, pipe});
}

void BlockingTracker::push_write(Call call, int fd) {
  if (pipes_.empty()) return;
  int pipe = -1;
  if (in_process(call.tid)) {
    const auto end = std::find_if(write_ends_.begin(), write_ends_.end(),
                                  [fd](const auto &r) { return r.first == fd; });
    if (end != write_ends_.end()) pipe = end->second;
  }
  writes_.push_back({std::move(call), fd, pipe});
}

void BlockingTracker::push_wait_child(Call call, long child) {
  child_waits_.emplace_back(std::move(call), child);
}

bool BlockingTracker::in_process(long tid) const {
  return tid == pid_ || std::find(threads_.begin(), threads_.end(), tid) != threads_.end();
}

// Futex waits, and the wakes that ended them: each wait that came back
// woken is paired, in the order the waits came back, with the latest
// other thread's wake on its word entered before it came back (after it
// was entered, where one was) that has not woken as many as it said.
// A wait on a thread's tid word is a join, which its thread's exit ends.
void BlockingTracker::futexes(Waits &waits,
                              const std::function<std::string(long)> &thread_name) const {
  std::vector<long> left;
  left.reserve(futexes_.size());
  for (const auto &f : futexes_) left.push_back(f.wakes);
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < futexes_.size(); ++k) {
    if (futexes_[k].wait) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return futexes_[a].call.end < futexes_[b].call.end;
  });
  // The wakes on each word, for a run of many waits.
  std::map<std::uint64_t, std::vector<std::size_t>> wakes_on;
  for (std::size_t j = 0; j < futexes_.size(); ++j) {
    if (!futexes_[j].wait) wakes_on[futexes_[j].address].push_back(j);
  }
  const std::vector<std::size_t> none;
  std::map<std::size_t, Block> blocks;
  std::map<std::size_t, std::pair<std::size_t, Wake>> woken;  // by the wait's place
  for (const auto k : order) {
    const auto &wait = futexes_[k];
    const auto ended = ended_by(wait.call);
    if (!ended) continue;
    Block b = block_of(wait.call, *ended);
    b.address = wait.address;
    b.object = wait.object.name;
    b.object_named = wait.object.named;
    if (relocking(wait.call.from)) {
      b.relocking = true;
      // The condition variable: the latest wait of the thread's before,
      // in the same call at the same line, on another word.
      for (auto j = k; j-- > 0;) {
        const auto &before = futexes_[j];
        if (before.wait && before.call.tid == wait.call.tid && before.call.call == wait.call.call &&
            before.address != wait.address && before.call.from.file == wait.call.from.file &&
            before.call.from.line == wait.call.from.line && !relocking(before.call.from)) {
          b.call_object = before.object.name;
          b.call_object_named = before.object.named;
          b.call_address = before.address;
          break;
        }
      }
    }
    if (wait.tid_word >= 0) {
      const auto &thread = tid_words_[static_cast<std::size_t>(wait.tid_word)].second;
      if (b.call == b.syscall) b.call = "pthread_join";
      b.object = thread_name(thread.tid);
      b.object_named = true;
      b.join = wait.call.tid == pid_ && thread.worker;
      b.thread = thread.tid;
      const auto exit = std::find_if(exits_.begin(), exits_.end(), [&](const Call &e) {
        return e.tid == thread.tid && e.syscall == "exit";
      });
      if (*ended == Block::Ended::no_waker && exit != exits_.end() &&
          exit->start <= wait.call.end) {
        b.ended = Block::Ended::woken;
        woken[k] = {k, wake_of(*exit, b.object, 0)};
      }
      blocks[k] = std::move(b);
      continue;
    }
    if (*ended == Block::Ended::no_waker) {
      std::optional<std::size_t> best;
      const auto on = wakes_on.find(wait.address);
      for (const auto j : on != wakes_on.end() ? on->second : none) {
        const auto &wake = futexes_[j];
        if (left[j] < 1 || wake.call.tid == wait.call.tid || wake.call.start > wait.call.end) {
          continue;
        }
        const bool after = wake.call.start >= wait.call.start;
        const bool best_after = best && futexes_[*best].call.start >= wait.call.start;
        if (!best || (after && !best_after) ||
            (after == best_after && wake.call.start >= futexes_[*best].call.start)) {
          best = j;
        }
      }
      if (best) {
        --left[*best];
        b.ended = Block::Ended::woken;
        woken[k] = {k, wake_of(futexes_[*best].call, futexes_[*best].object.name, 0)};
        woken[k].second.address = futexes_[*best].address;
      }
    }
    blocks[k] = std::move(b);
  }
  // In the order they were entered.
  for (auto &[k, b] : blocks) {
    if (const auto w = woken.find(k); w != woken.end()) {
      w->second.second.block = waits.blocks.size();
      waits.wakes.push_back(std::move(w->second.second));
    }
    waits.blocks.push_back(std::move(b));
  }
}

void BlockingTracker::sleeps(Waits &waits) const {
  for (const auto &call : sleeps_) {
    const auto ended = ended_by(call);
    if (!ended) continue;
    // A sleep that came back of itself slept its time.
    waits.blocks.push_back(
        block_of(call, *ended == Block::Ended::no_waker ? Block::Ended::timed_out : *ended));
  }
}

// A wait for a signal ends when one comes: sigwait's with the signal's
// number, pause's and sigsuspend's interrupted; a sigtimedwait may time
// out (EAGAIN). The thread that sent it, where one of the run's did, is
// its waker (Run's signal wakes).
void BlockingTracker::signal_waits(Waits &waits) const {
  for (const auto &[call, set] : signal_waits_) {
    auto ended = ended_by(call);
    if (call.returned && call.result.find("EAGAIN") != std::string::npos) {
      ended = Block::Ended::timed_out;
    } else if (ended == Block::Ended::no_waker) {
      ended = Block::Ended::signal;  // it returned the signal it waited for
    }
    if (!ended) continue;
    auto b = block_of(call, *ended);
    b.object = set;
    waits.blocks.push_back(std::move(b));
  }
}

// A read of a pipe slept where the pipe was empty when it was entered, by
// every write and read the trace holds (every write that may have gone
// to it entered before, counted in full, against the reads of it that
// had come back), and the data it came back with was written by another
// thread after.
void BlockingTracker::reads(Waits &waits) const {
  auto writes_to = [this](const Io &write, int pipe) {
    const auto &writers = pipes_[static_cast<std::size_t>(pipe)].writers;
    return std::find(writers.begin(), writers.end(), write.fd) != writers.end();
  };
  for (const auto &read : reads_) {
    long written = 0;
    long taken = 0;
    for (const auto &write : writes_) {
      if (writes_to(write, read.pipe) && write.call.start < read.call.start) {
        written += std::max(0L, count(write.call.result).value_or(0));
      }
    }
    for (const auto &other : reads_) {
      if (other.pipe == read.pipe && other.call.returned && other.call.end < read.call.start) {
        taken += std::max(0L, count(other.call.result).value_or(0));
      }
    }
    if (written > taken) continue;
    const auto ended = ended_by(read.call);
    if (!ended) continue;
    const Io *by = nullptr;
    for (const auto &write : writes_) {
      if (writes_to(write, read.pipe) && write.call.tid != read.call.tid &&
          write.call.start >= read.call.start && write.call.start <= read.call.end &&
          count(write.call.result).value_or(0) > 0) {
        by = &write;
        break;
      }
    }
    // A read that came back with data no write gave, or with none (the
    // pipe's end), is not told as a wait.
    if (*ended == Block::Ended::no_waker && by == nullptr) continue;
    Block b = block_of(read.call, by != nullptr ? Block::Ended::woken : *ended);
    b.object = "fd " + std::to_string(read.fd);
    b.object_named = true;
    if (by != nullptr)
      waits.wakes.push_back(wake_of(by->call, "fd " + std::to_string(by->fd), waits.blocks.size()));
    waits.blocks.push_back(std::move(b));
  }
}

// A write to a pipe slept where it could not fit when it was entered: the
// bytes the process's writes to it that had come back put in it, less
// every byte the process's reads of it entered before took, and its own
// (a byte, where it never came back) are more than the pipe holds. (Those
// are the fewest it can have held: a pipe holds its bytes in pages, so a
// write may wait for less.) The read of it by another thread, entered
// while it waited, woke it; one with no such read (a reader in another
// process) is not told as a wait.
void BlockingTracker::writes(Waits &waits) const {
  for (const auto &write : writes_) {
    if (write.pipe < 0) continue;
    // One that never came back wrote at least a byte, or waited to.
    const bool came_back =
        write.call.returned && !write.call.result.empty() && write.call.result.front() != '?';
    const long own = came_back ? bytes_of(write.call) : 1;
    if (own <= 0) continue;
    long held = 0;
    for (const auto &other : writes_) {
      if (&other != &write && other.pipe == write.pipe && other.call.returned &&
          other.call.start < write.call.start && other.call.end <= write.call.start) {
        held += bytes_of(other.call);
      }
    }
    for (const auto &read : reads_) {
      if (read.pipe == write.pipe && read.call.start < write.call.start) {
        held -= std::max(0L, count(read.call.result).value_or(0));
      }
    }
    const auto &pipe = pipes_[static_cast<std::size_t>(write.pipe)];
    if (held + own <= (pipe.size > 0 ? pipe.size : default_pipe_size())) continue;
    const auto ended = ended_by(write.call);
    if (!ended) continue;
    const Io *by = nullptr;
    for (const auto &read : reads_) {
      if (read.pipe == write.pipe && read.call.tid != write.call.tid &&
          read.call.start >= write.call.start && read.call.start <= write.call.end &&
          count(read.call.result).value_or(0) > 0) {
        by = &read;
        break;
      }
    }
    if (*ended == Block::Ended::no_waker && by == nullptr) continue;
    Block b = block_of(write.call, by != nullptr ? Block::Ended::woken : *ended);
    b.object = "fd " + std::to_string(write.fd);
    b.object_named = true;
    if (by != nullptr)
      waits.wakes.push_back(wake_of(by->call, "fd " + std::to_string(by->fd), waits.blocks.size()));
    waits.blocks.push_back(std::move(b));
  }
}

// A wait for a child slept where the child ended after it was entered;
// its end woke it.
void BlockingTracker::children(Waits &waits) const {
  for (const auto &[call, child] : child_waits_) {
    const auto ended = ended_by(call);
    if (!ended) continue;
    const auto exit = std::find_if(exits_.begin(), exits_.end(), [child = child](const Call &e) {
      return e.tid == child && e.syscall == "exit_group";
    });
    if (exit != exits_.end() && exit->start < call.start) continue;  // it had ended: no sleep
    Block b = block_of(call, *ended);
    b.object = child > 0 ? "child " + std::to_string(child) : "a child";
    b.object_named = true;
    if (*ended == Block::Ended::no_waker && exit != exits_.end()) {
      b.ended = Block::Ended::woken;
      waits.wakes.push_back(wake_of(*exit, b.object, waits.blocks.size()));
    }
    waits.blocks.push_back(std::move(b));
  }
}

BlockingTracker::Waits BlockingTracker::finish(
    const std::function<std::string(long)> &thread_name) const {
  Waits found;
  futexes(found, thread_name);
  sleeps(found);
  signal_waits(found);
  reads(found);
  writes(found);
  children(found);
  // In the order they were entered, the wakes following their waits.
  std::vector<std::size_t> order(found.blocks.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&found](std::size_t a, std::size_t b) {
    return found.blocks[a].start < found.blocks[b].start;
  });
  std::vector<std::size_t> place(order.size());
  Waits sorted;
  sorted.blocks.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    place[order[k]] = k;
    sorted.blocks.push_back(std::move(found.blocks[order[k]]));
  }
  for (auto &wake : found.wakes) wake.block = place[wake.block];
  std::stable_sort(found.wakes.begin(), found.wakes.end(),
                   [](const Wake &a, const Wake &b) { return a.block < b.block; });
  sorted.wakes = std::move(found.wakes);
  return sorted;
}

}  // namespace timeline
