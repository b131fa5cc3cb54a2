// SPDX-License-Identifier: MIT
#include "views/waits.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "views/vocabulary.hpp"

namespace timeline {
namespace {

// A variable of the program, as a C expression names it: "gate",
// "pool.lock", "locks[2]". Not "thread 3", "fd 3" or an address.
bool is_variable(const std::string &object) {
  if (object.empty()) return false;
  const auto first = static_cast<unsigned char>(object.front());
  if (std::isalpha(first) == 0 && first != '_') return false;
  return std::all_of(object.begin(), object.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '.' || c == '[' || c == ']' || c == '-' ||
           c == '>';
  });
}

// An object as the program's call passes it: "&gate", "thread 3".
std::string argument(const std::string &object, bool named) {
  return (named && is_variable(object) ? "&" : "") + object;
}

std::string in_call(const std::string &call, const std::string &object, bool named) {
  if (object.empty()) return call;
  return call + "(" + argument(object, named) + ")";
}

// A call whose futex word is its own object, or lies in it: the thread
// library's locks, condition variables, barriers, semaphores, joins and
// once controls (C11's too), a futex the program makes itself, and a C++
// function, whose object may be the one it is a member of. pthread_exit
// and pthread_create take none.
bool takes_its_object(const std::string &call) {
  if (call == "pthread_exit" || call == "pthread_create") return false;
  constexpr std::string_view own[] = {"pthread_", "sem_",      "mtx_",    "cnd_",
                                      "thrd_",    "call_once", "syscall", "futex"};
  return call.find("::") != std::string::npos ||
         std::any_of(std::begin(own), std::end(own),
                     [&call](std::string_view prefix) { return call.starts_with(prefix); });
}

// The C library's own steps of taking a lock, which a lock's user calls.
bool locking_step(const std::string &function) {
  constexpr std::string_view steps[] = {"__lll_",          "lll_",
                                        "__futex",         "futex_",
                                        "__GI___lll",      "pthread_mutex_lock",
                                        "__pthread_mutex", "___pthread_mutex",
                                        "__rtld_lock",     "__libc_lock",
                                        "_IO_flockfile"};
  return std::any_of(std::begin(steps), std::end(steps),
                     [&function](std::string_view step) { return function.starts_with(step); });
}

// The file whose code took the lock that the call waited on or released:
// the innermost frame past the locking steps, where it is a library's.
std::string lock_taker(const std::string &call, const std::string &syscall, bool named,
                       const Origin &from) {
  if (syscall != "futex" || named || call == syscall || takes_its_object(call)) return {};
  for (const auto &frame : from.stack) {
    if (locking_step(frame.function)) continue;
    // A frame of the program's own (only its frames have source lines):
    // no library code took the lock.
    if (!frame.called.empty() || !frame.file.empty()) return {};
    return frame.module;
  }
  return {};
}

}  // namespace

bool drawn_as_join(const Run &run, const Block &block) {
  if (block.join) return true;
  // And a wait in a join that Run::joins holds, the main thread's or
  // another's, which the joins' drawing shows whatever the wait says of
  // itself.
  return std::any_of(run.joins.begin(), run.joins.end(), [&](const Join &join) {
    const bool same_call =
        block.call == "pthread_join" || (block.address != 0 && block.address == join.address);
    return join.waited && run.joiner(join) == block.tid && same_call && block.start <= join.end &&
           join.start <= block.end;
  });
}

std::vector<std::size_t> drawn_blocks(const Run &run) {
  std::vector<std::size_t> drawn;
  for (std::size_t k = 0; k < run.blocks.size(); ++k) {
    if (!drawn_as_join(run, run.blocks[k])) drawn.push_back(k);
  }
  return drawn;
}

std::vector<std::size_t> drawn_wakes(const Run &run) {
  std::vector<std::size_t> drawn;
  for (std::size_t k = 0; k < run.wakes.size(); ++k) {
    const auto block = run.wakes[k].block;
    if (block < run.blocks.size() && !drawn_as_join(run, run.blocks[block])) drawn.push_back(k);
  }
  return drawn;
}

bool is_sleep(const Block &block) { return block.object.empty(); }

std::string inner_lock(const Block &block) {
  if (block.relocking || block.thread != 0 || block.address == 0) return {};
  return lock_taker(block.call, block.syscall, block.object_named, block.from);
}

std::string inner_lock(const Wake &wake) {
  if (wake.object.rfind("0x", 0) != 0) return {};
  return lock_taker(wake.call, "futex", false, wake.from);
}

std::string inner_lock_name(const std::string &library, const std::string &address) {
  return library + "'s lock (" + address + ")";
}

std::string inner_lock_is(const std::string &library, const std::string &call) {
  return "a lock that " + library + " took inside " + call +
         ": not a variable of the program, nor the call's argument";
}

std::string wait_call(const Block &block) {
  if (const auto library = inner_lock(block); !library.empty()) {
    return block.call + "(), waiting on " + inner_lock_name(library, block.object);
  }
  if (block.relocking) {
    // "pthread_cond_wait(&gate) re-locking &lock": the call as the program
    // wrote it, and the mutex it waits for.
    return in_call(block.call, block.call_object, block.call_object_named) + " re-locking " +
           argument(block.object, block.object_named);
  }
  return in_call(block.call, block.object, block.object_named);
}

std::string wake_call(const Wake &wake) {
  // A thread's end names no object of the program's: "exit", not
  // "exit(thread 3)".
  if (!inner_lock(wake).empty()) return wake.call + "()";
  const bool shown = is_variable(wake.object) || wake.object.rfind("0x", 0) == 0;
  return in_call(wake.call, shown ? wake.object : std::string(), true);
}

const Wake *waker_of(const Run &run, std::size_t block) {
  const auto at = std::find_if(run.wakes.begin(), run.wakes.end(),
                               [&](const Wake &wake) { return wake.block == block; });
  return at == run.wakes.end() ? nullptr : &*at;
}

std::string ended_words(const Run &run, std::size_t block) {
  switch (run.blocks[block].ended) {
    case Block::Ended::woken:
      if (const auto *wake = waker_of(run, block)) {
        return "until " + run.thread_name(wake->tid) + "'s " + wake_call(*wake) + " woke it" +
               scheduler_words(run, *wake);
      }
      return "until it was woken";
    case Block::Ended::timed_out:
      return "until its time ran out";
    case Block::Ended::signal:
      return "until a signal interrupted it";
    case Block::Ended::did_not_sleep:
      return "without sleeping: what it waited for had come";
    case Block::Ended::no_waker:
      return "until it was woken, by no call the trace shows";
    case Block::Ended::unfinished:
      return "and was still waiting when the run ended";
  }
  return {};
}

std::string scheduler_words(const Run &run, const Wake &wake) {
  switch (wake.scheduler) {
    case Wake::Seen::unchecked:
      break;
    case Wake::Seen::confirmed:
      return ", " + std::string(wake_confirmed);
    case Wake::Seen::corrected:
      return ", " + std::string(wake_corrected) + " " + run.thread_name(wake.paired) + " " +
             std::string(wake_paired);
    case Wake::Seen::found:
      return ", " + std::string(wake_found);
  }
  return {};
}

std::string seen_id(Wake::Seen seen) {
  switch (seen) {
    case Wake::Seen::unchecked:
      break;
    case Wake::Seen::confirmed:
      return "confirmed";
    case Wake::Seen::corrected:
      return "corrected";
    case Wake::Seen::found:
      return "found";
  }
  return {};
}

std::string ended_id(Block::Ended ended) {
  switch (ended) {
    case Block::Ended::woken:
      return "woken";
    case Block::Ended::timed_out:
      return "timed_out";
    case Block::Ended::signal:
      return "signal";
    case Block::Ended::did_not_sleep:
      return "did_not_sleep";
    case Block::Ended::no_waker:
      return "no_waker";
    case Block::Ended::unfinished:
      return "unfinished";
  }
  return {};
}

}  // namespace timeline
