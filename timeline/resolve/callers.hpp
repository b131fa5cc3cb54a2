// SPDX-License-Identifier: MIT
// The program's lines that called the thread library's functions, as the
// uprobes saw them: each call's return address, less where the program was
// loaded (its entry's probe), is an address of the program's file, and so
// a line.
#pragma once

#include <string>

#include "read/traces.hpp"

namespace resolve {

// Each probed call made from the program's own code gets its caller's
// source line (a file under `top` named relative to it), and its printed
// line says it, as --save-sched keeps it; a call of a run read back
// already has it.
void callers(reading::Traces &traces, const std::string &top);

}  // namespace resolve
