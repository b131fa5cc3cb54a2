// SPDX-License-Identifier: MIT
// Where in the program's source each frame of a traced call's stack lies:
// the module's file offset that strace -k prints, turned into an address
// through the ELF program headers and into FILE:LINE through the DWARF line
// table (elfutils' libdw).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "read/strace.hpp"

namespace source {

struct Location {
  std::string file;  // as the line table names it: absolute, or as the compiler was given it
  int line = 0;
};

// One ELF file, opened once for every lookup.
class Binary {
 public:
  // Throws std::runtime_error where it cannot be read as ELF.
  explicit Binary(const std::string &path);
  ~Binary();
  Binary(const Binary &) = delete;
  Binary &operator=(const Binary &) = delete;

  [[nodiscard]] bool has_lines() const;    // it was built with -g (or -g1)
  [[nodiscard]] bool is_static() const;    // linked statically: no program interpreter
  [[nodiscard]] bool has_symbols() const;  // not stripped: a symbol table names its functions
  // The source line of the instruction at this file offset; `returns` for
  // a return address, whose call is the instruction before it.
  [[nodiscard]] std::optional<Location> at(std::uint64_t file_offset, bool returns = true) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Resolves every frame of `module` in the trace that is not resolved yet.
// Source files under `top` are named relative to it. Returns what the user
// should hear, one line each: a binary without line information, a source
// file changed since the binary was built.
std::vector<std::string> resolve(strace::Trace &trace, const std::string &module,
                                 const std::string &top);

// The path as it is shown: relative to `top` where it lies under it.
std::string relative(const std::string &path, const std::string &top);

}  // namespace source
