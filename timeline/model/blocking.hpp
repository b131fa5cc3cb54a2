// SPDX-License-Identifier: MIT
// Every wait of every thread in a call that blocks (a lock, a condition
// variable, a join, a sleep, a read), with its call, object and line, and
// the calls that ended them.
#pragma once

#include <cstdint>
#include <string>

#include "model/origin.hpp"

namespace timeline {

struct Block {
  long tid = 0;
  std::int64_t start = 0;  // run time, µs, as every time in Run
  std::int64_t end = 0;
  std::string call;  // the function the program called: "pthread_cond_wait"; the system call's name
                     // where no frame says
  std::string syscall;        // "futex", "clock_nanosleep", "read", "wait4"
  std::string object;         // "gate", "lock", "thread 3", "fd 3", "child 1234", empty for a sleep
  bool object_named = false;  // object is a variable's (or thread's) name, not an address
  std::uint64_t address = 0;  // the futex word's, 0 where none
  enum class Ended { woken, timed_out, signal, did_not_sleep, no_waker, unfinished };
  Ended ended = Ended::no_waker;
  Origin from;  // the caller's line in the program's own source
};

struct Wake {
  long tid = 0;         // the waker
  std::int64_t at = 0;  // its call's start
  std::string call;     // "pthread_cond_broadcast", "pthread_mutex_unlock", "exit" (a thread's end
                        // wakes its join)
  std::string object;
  Origin from;
  std::size_t block = 0;  // index in Run::blocks of the wait it ended
};

}  // namespace timeline
