// SPDX-License-Identifier: MIT
// Runs the program with the thread_spy preload library and reads back what
// it recorded of the program's calls into the thread library.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace spy {

struct Run {
  harness::Result result;
  std::vector<std::string> log;  // one event a line, in the order they happened

  // The recorded lines that begin with prefix, in order.
  [[nodiscard]] std::vector<std::string> events(const std::string &prefix) const;
};

// refuse: which creation (from 0) fails, and with what error number;
// options: how to run the program (which one, extra environment).
Run run(std::optional<std::pair<int, int>> refuse = {}, harness::Options options = {});

// Why the spy cannot see the program's calls in this build, if it cannot.
std::optional<std::string> unavailable();

}  // namespace spy
