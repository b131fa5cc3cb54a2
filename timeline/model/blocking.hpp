// SPDX-License-Identifier: MIT
// Every thread's blocking calls, each by the call the program made, the
// object it waited on and the line it waited at, and who woke whom: a
// futex wait and the other thread's wake on the same word, a join and its
// thread's exit, a read of a pipe and the write to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

// One blocking call of one thread: it slept in the kernel from start to end.
struct Block {
  long tid = 0;
  std::int64_t start = 0;  // run time, µs, as every time in Run
  std::int64_t end = 0;
  std::string call;           // the function the program called: "pthread_cond_wait"; the system
                              // call's name where no frame says
  std::string syscall;        // "futex", "clock_nanosleep", "read", "wait4"
  std::string object;         // "gate", "lock", "thread 3", "fd 3", "child 1234", empty for a sleep
  bool object_named = false;  // object is a variable's (or thread's) name, not an address
  std::uint64_t address = 0;  // the futex word's, 0 where none
  enum class Ended { woken, timed_out, signal, did_not_sleep, no_waker, unfinished };
  Ended ended = Ended::no_waker;
  Origin from;  // the caller's line in the program's own source
  // The main thread's join of a worker, which Run::joins tells (and the
  // views draw) as they always have.
  bool join = false;
};

// What ended a wait: another thread's call.
struct Wake {
  long tid = 0;         // the waker
  std::int64_t at = 0;  // its call's start
  std::string call;     // "pthread_cond_broadcast", "pthread_mutex_unlock", "exit" (a thread's
                        // end wakes its join)
  std::string object;
  Origin from;
  std::size_t block = 0;  // index in Run::blocks of the wait it ended
};

}  // namespace timeline
