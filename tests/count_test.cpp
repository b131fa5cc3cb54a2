// SPDX-License-Identifier: MIT
// The count is really done, and done in a register: four workers each
// perform 10^9 dependent increments of a counter that never goes to memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "expect.hpp"
#include "harness.hpp"

namespace {

constexpr std::uint64_t thread_count = 4;
constexpr std::uint64_t spin_count = 1000000000;
constexpr std::uint64_t steps = thread_count * spin_count;

// CPU time, not wall time: it does not shrink with more cores, and a busy
// machine only adds to it. No processor does a dependent increment in less
// than a cycle, nor runs faster than 6 GHz.
TEST(Count, TakesAtLeastThePhysicalFloorOfCpuTime) {
  const auto result = harness::run();
  ASSERT_EQ(result.exit_code(), 0);
  EXPECT_GE(result.cpu_seconds(), static_cast<double>(steps) / 6e9)
      << "4 x 10^9 increments cannot take less CPU time; the count is missing";
}

// Cachegrind's event totals for a whole run: instructions executed (Ir),
// data reads (Dr) and data writes (Dw).
struct Events {
  std::uint64_t instructions = 0;
  std::uint64_t data_reads = 0;
  std::uint64_t data_writes = 0;
};

// Reads the "events:" and "summary:" lines of a cachegrind output file.
Events read_cachegrind(const std::vector<std::string> &lines) {
  std::vector<std::string> names;
  std::vector<std::uint64_t> totals;
  for (const auto &line : lines) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "events:") {
      for (std::string name; words >> name;) names.push_back(name);
    } else if (head == "summary:") {
      for (std::uint64_t total = 0; words >> total;) totals.push_back(total);
    }
  }
  Events events;
  for (std::size_t k = 0; k < names.size() && k < totals.size(); ++k) {
    if (names[k] == "Ir") events.instructions = totals[k];
    if (names[k] == "Dr") events.data_reads = totals[k];
    if (names[k] == "Dw") events.data_writes = totals[k];
  }
  return events;
}

// Counted, not timed: cachegrind executes the program instruction by
// instruction and reports exact totals, the same on every run and machine.
TEST(Count, DoesEveryStepWithTheCounterInARegister) {
  if (std::string(VALGRIND_PATH).empty()) GTEST_SKIP() << "valgrind is not installed";
  if (harness::emulated()) GTEST_SKIP() << "valgrind cannot run a program under the emulator";
  if (harness::address_sanitized) GTEST_SKIP() << "valgrind cannot run an AddressSanitizer build";

  const harness::ScratchFile totals("multiexample-cachegrind");
  const auto result =
      harness::run({.prefix = {VALGRIND_PATH, "--tool=cachegrind", "--cache-sim=yes",
                               "--cachegrind-out-file=" + totals.path()}});
  const Events events = read_cachegrind(totals.lines());

  ASSERT_EQ(result.exit_code(), 0) << result.err;
  ASSERT_TRUE(expect::normal_output(result.out));
  ASSERT_GT(events.instructions, 0U) << "no cachegrind totals in " << result.err;

  // Every step needs its increment, a comparison with the bound and a
  // branch: the asm hides the counter's value, so no step's test can be
  // left out or merged with the next. A shortened count falls below this.
  EXPECT_GE(events.instructions, 3 * steps) << "instructions executed: " << events.instructions;

  // The rest of the run touches memory some tens of thousands of times; a
  // counter loaded or stored each step would add billions.
  EXPECT_LT(events.data_reads + events.data_writes, steps / 100)
      << "data reads " << events.data_reads << ", data writes " << events.data_writes;
}

}  // namespace
