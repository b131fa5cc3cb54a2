#include "spy.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace spy {

std::vector<std::string> Run::events(const std::string &prefix) const {
  std::vector<std::string> found;
  for (const auto &line : log) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

Run run(std::optional<std::pair<int, int>> refuse) {
  char path[] = "/tmp/thread_spy.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);

  harness::Options options;
  const std::string preload = std::string("LD_PRELOAD=") + THREAD_SPY_PATH;
  // Under an emulator the library is for the emulated program, not for the
  // emulator itself, which passes QEMU_SET_ENV entries on to its guest.
  options.env.push_back(harness::emulated() ? "QEMU_SET_ENV=" + preload : preload);
  options.env.push_back(std::string("THREAD_SPY_LOG=") + path);
  if (refuse) {
    options.env.push_back("THREAD_SPY_REFUSE=" + std::to_string(refuse->first) + ":" +
                          std::to_string(refuse->second));
  }

  Run spied{harness::run(options), {}};
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) spied.log.push_back(line);
  std::remove(path);
  return spied;
}

std::optional<std::string> unavailable() {
  if (harness::address_sanitized) {
    return "AddressSanitizer's own pthread_create stands before any preload library";
  }
  return {};
}

}  // namespace spy
