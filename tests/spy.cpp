// SPDX-License-Identifier: MIT
#include "spy.hpp"

#include <utility>

namespace spy {

std::vector<std::string> Run::events(const std::string &prefix) const {
  std::vector<std::string> found;
  for (const auto &line : log) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

Run run(std::optional<std::pair<int, int>> refuse, harness::Options options) {
  const harness::ScratchFile log("thread_spy");
  const std::string preload = std::string("LD_PRELOAD=") + THREAD_SPY_PATH;
  // Under an emulator the library is for the emulated program, not for the
  // emulator itself, which passes QEMU_SET_ENV entries on to its guest.
  options.env.push_back(harness::emulated() ? "QEMU_SET_ENV=" + preload : preload);
  options.env.push_back("THREAD_SPY_LOG=" + log.path());
  if (refuse) {
    options.env.push_back("THREAD_SPY_REFUSE=" + std::to_string(refuse->first) + ":" +
                          std::to_string(refuse->second));
  }

  auto result = harness::run(options);
  return {std::move(result), log.lines()};
}

std::optional<std::string> unavailable() {
  if (harness::address_sanitized) {
    return "AddressSanitizer's own pthread_create stands before any preload library";
  }
  return {};
}

}  // namespace spy
