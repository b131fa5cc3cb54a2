// SPDX-License-Identifier: MIT
// libFuzzer target: any bytes, read as the scheduler trace that --sched
// reads, and joined with the committed strace trace of the run it came
// from into the run model, then drawn. Every input must end in a drawing
// or in the readers' one error.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "model/run.hpp"
#include "read/perf.hpp"
#include "read/strace.hpp"
#include "views/views.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const auto trace = strace::parse_file(SCHED_FUZZ_TRACE);
  try {
    const auto events = perf::parse_text(std::string(reinterpret_cast<const char *>(data), size));
    const auto run = timeline::build(trace, &events);
    (void)timeline::svg(run);
    (void)timeline::chrome_json(run);
    (void)timeline::summary(run);
  } catch (const std::exception &) {
    // A refusal: what the tool reports as its one line.
  }
  return 0;
}
