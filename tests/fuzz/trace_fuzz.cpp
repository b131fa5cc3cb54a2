// SPDX-License-Identifier: MIT
// libFuzzer target: any bytes, read as a trace the way the timeline tool's
// --trace reads a file (stacks of strace -k included), and drawn. Every input must end in a drawing
// or in the readers' one error; the sanitizers catch everything else.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "model/run.hpp"
#include "read/strace.hpp"
#include "resolve/objects.hpp"
#include "views/views.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  try {
    const auto trace = strace::parse_text(std::string(reinterpret_cast<const char *>(data), size));
    // Every field reader on every call, as the tool and the tests use them.
    for (const auto &call : trace.calls) {
      (void)strace::number(call);
      (void)strace::error(call);
      (void)strace::child_tid(call);
      (void)strace::creates_thread(call);
      if (const auto futex = strace::futex(call)) (void)strace::is_wait(*futex);
      (void)strace::write(call);
      (void)strace::exit_code(call);
      for (const auto &frame : call.stack) (void)strace::frame(strace::frame_line(frame).substr(3));
    }
    // The program's variables a saved trace keeps, read back as written.
    const auto layout = trace.program ? objects::layout_of(*trace.program) : objects::Layout{};
    if (trace.program) {
      for (const auto &line : strace::program_lines(*trace.program)) {
        strace::SavedProgram again;
        (void)strace::program_line(line.substr(3), again);
      }
    }
    const auto run = timeline::build(trace, nullptr, &layout);
    (void)timeline::svg(run);
    (void)timeline::chrome_json(run);
    (void)timeline::summary(run);
    (void)timeline::page(run, {});
  } catch (const std::exception &) {
    // A refusal: what the tool reports as its one line.
  }
  return 0;
}
