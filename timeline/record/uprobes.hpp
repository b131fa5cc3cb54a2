// SPDX-License-Identifier: MIT
// Where to put uprobes on the thread library's functions that a program
// calls: strace sees only system calls, and an uncontended lock, a
// pthread_exit or a join of a thread already ended make none. The library
// is the one the program loads (its DT_NEEDED, found as the loader finds
// it), each function at its file offset (its default version, from the
// library's .dynsym), with one more probe on the program's own entry, whose
// address tells where the program was loaded: a caller's return address
// minus that is an address of the program's file, and so a line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace uprobes {

// Why no probe can be put here, in a few words.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Probe {
  std::string function;       // "pthread_mutex_lock"; the program's "main"
  std::string file;           // the library's path, or the program's
  std::uint64_t offset = 0;   // the function's file offset
  std::uint64_t address = 0;  // its address in the file's own terms (st_value)
  bool program = false;       // the program's entry: no return probe, no arguments
};

// The thread library's functions the timeline probes.
const std::vector<std::string_view> &functions();

// The probes for a run of `program`: its entry, then each function the
// library defines that the program or a library it loads calls (and
// pthread_exit, always). Throws Unavailable where there is nothing to probe: a
// static program, no thread library, a processor whose registers the
// probes' arguments are not written for.
std::vector<Probe> plan(const std::string &program);

// The probe on the program's own entry: main where it has the symbol, else
// its ELF entry point. Throws Unavailable where the file is no ELF program.
Probe program_entry(const std::string &program);

// What each probe fetches, for this processor: the first argument, the
// return address, and the stack and frame pointers at the entry, from
// which the caller's frame, and so its local variables, can be placed.
std::string entry_arguments();

// The segments the ELF file at `path` loads (none where it is no ELF file),
// and the file offset of one of its addresses, where a segment holds it.
struct Segment {
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // in the file
  std::uint64_t offset = 0;
};
std::vector<Segment> segments(const std::string &path);
std::optional<std::uint64_t> file_offset(const std::vector<Segment> &segments,
                                         std::uint64_t address);

}  // namespace uprobes
