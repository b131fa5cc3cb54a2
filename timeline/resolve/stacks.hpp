// SPDX-License-Identifier: MIT
// The program's frames in a trace, turned into source lines, and the trace
// as --save-trace keeps it.
#pragma once

#include <string>

#include "read/strace.hpp"

namespace resolve {

// Each frame of the program's own, turned into its source line where the
// trace does not hold it yet; what cannot be, one line each says on
// standard error. Source files under `top` are named relative to it. Each
// frame is named (names::name_frames); `recorded`: the trace was recorded
// just now, with the libraries that are here.
void stacks(strace::Trace &trace, const std::string &top, bool recorded);

// The trace as --save-trace keeps it: strace's lines, each frame of the
// program with its source line (and the function its call called, where
// that was read), each library frame that was named with its true name,
// paths under `top` relative to it, and under the program's execve what
// its drawing needs of the program's variables (in place of any the trace
// held), so that a trace recorded on one machine reads the same on any.
std::string saved_trace(const std::string &raw, const strace::Trace &trace, const std::string &top,
                        const strace::SavedProgram &saved_program);

// Where the tool runs; empty where that cannot be told.
std::string current_directory();

}  // namespace resolve
