// SPDX-License-Identifier: MIT
// What to record, from the command line: the tools found, the program's
// command (under taskset where --cpus asks), and which scheduler recorder
// to try.
#pragma once

#include <string>

#include "cli/options.hpp"
#include "record/record.hpp"

namespace record {

// Throws timeline::Failure where a tool cannot be found or the CPU list
// cannot be used.
Request request_for(const cli::Arguments &args, const std::string &program);

}  // namespace record
