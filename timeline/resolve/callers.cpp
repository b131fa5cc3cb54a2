// SPDX-License-Identifier: MIT
#include "resolve/callers.hpp"

#include <algorithm>
#include <optional>

#include "record/uprobes.hpp"
#include "resolve/source.hpp"

namespace resolve {

// Turns the return addresses of probed calls into source lines: the entry event gives the load
// base, subtracting it gives a file address, the segments turn that into a file offset, and the
// program's line records are asked for it. Without scheduler events, a program entry or an exec,
// the traces stay as they are.
void callers(reading::Traces &traces, const std::string &top) {
  if (!traces.sched) return;
  auto &events = *traces.sched;
  const auto entry = std::find_if(events.begin(), events.end(), [](const perf::Event &e) {
    return e.kind == perf::Kind::program_entry;
  });
  const auto *exec = strace::program_exec(traces.trace);
  if (entry == events.end() || exec == nullptr) return;
  const std::string program = strace::exec_path(*exec);
  std::optional<source::Binary> binary;
  std::uint64_t base = 0;
  try {
    const auto probe = uprobes::program_entry(program);
    base = entry->ip - probe.address;
    binary.emplace(program);
  } catch (const std::exception &) {
    return;  // the program is gone or unreadable: its calls keep no line
  }
  const auto loaded = uprobes::segments(program);
  for (auto &event : events) {
    // A caller below the base would wrap around in the subtraction. A line already set is kept, so
    // a second run appends no second source.
    if (event.kind != perf::Kind::call || event.caller_line > 0 || event.caller < base) continue;
    const auto offset = uprobes::file_offset(loaded, event.caller - base);
    const auto found = offset ? binary->at(*offset, true) : std::nullopt;
    if (!found || found->line <= 0) continue;
    event.caller_file = source::relative(found->file, top);
    event.caller_line = found->line;
    if (!event.text.empty()) {
      event.text += " source=" + event.caller_file + ":" + std::to_string(event.caller_line);
    }
  }
}

}  // namespace resolve
