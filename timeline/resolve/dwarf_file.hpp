// SPDX-License-Identifier: MIT
// The program's file, opened for its ELF and its DWARF, and what the
// readers of its variables share: resolve/objects.cpp (its globals) and
// resolve/frames.cpp (the locals of its stack frames).
#pragma once

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "read/strace.hpp"

namespace objects {

// One ELF file's handles, let go together.
struct File {
  int fd = -1;
  Elf *elf = nullptr;
  Dwarf *dwarf = nullptr;
  explicit File(const std::string &path) {
    elf_version(EV_CURRENT);
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf != nullptr && elf_kind(elf) == ELF_K_ELF) {
      dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    }
  }
  ~File() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
};

// The program's file: a frame's module where the stacks name it, else the
// path its execve ran.
std::string program_file(const strace::Trace &trace, const std::string &program);

// The compilation unit whose code holds the address. Clang's
// -gline-tables-only and its DWARF 5 write no .debug_aranges, which
// dwarf_addrdie reads: then each unit's own range is asked.
bool unit_at(Dwarf *dwarf, Dwarf_Addr address, Dwarf_Die &cu);

// The type under its typedefs and qualifiers; none where one of them
// names no type.
std::optional<Dwarf_Die> underlying(Dwarf_Die type);

// The size of each element of an array of one dimension, through its
// typedefs and qualifiers; 0 for anything else.
Dwarf_Word element_size(Dwarf_Die type);

}  // namespace objects
