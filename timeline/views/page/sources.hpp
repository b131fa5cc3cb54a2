// SPDX-License-Identifier: MIT
// The source files a page shows beside the run.
#pragma once

#include <map>
#include <string>

#include "model/run.hpp"

namespace timeline {

// The source files the run's events came from, by the names their stacks
// give, read from `dir` where a name is relative; one line on standard
// error says which cannot be read (the page shows its lines by number).
std::map<std::string, std::string> sources_of(const Run &run, const std::string &dir);

}  // namespace timeline
