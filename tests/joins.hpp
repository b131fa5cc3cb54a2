// SPDX-License-Identifier: MIT
// Why each join returns, checked on a trace: the main thread's pthread_join
// sleeps in futex on the word that clone3 was given as child_tid for that
// worker, expecting the worker's tid there, in index order, and is woken
// only after the worker's exit has made the kernel clear that word.
#pragma once

#include <string>
#include <vector>

#include "read/strace.hpp"

namespace joins {

// What is wrong with the joins in this trace (of clone3, exit and futex
// at least, with -ttt times); empty when nothing is.
std::vector<std::string> faults(const strace::Trace &trace);

}  // namespace joins
