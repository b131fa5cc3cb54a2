// SPDX-License-Identifier: MIT
// The tool's one error for what the user should hear: every stage throws
// it with the words to print after "multiexample-timeline: ".
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace timeline {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "WHAT: the reason errno gives".
inline std::string system_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace timeline
