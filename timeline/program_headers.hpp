// SPDX-License-Identifier: MIT
// An ELF file's program headers of one type, which the readers of the
// program's and the libraries' files each look through (PT_LOAD: where
// each segment of the file is loaded; PT_INTERP, PT_GNU_RELRO).
#pragma once

#include <gelf.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace elf_headers {

// Whether the file's program headers can be read at all.
inline bool readable(Elf *elf) {
  std::size_t count = 0;
  return elf != nullptr && elf_getphdrnum(elf, &count) == 0;
}

// Each header of the type, in the file's order; none where they cannot be
// read.
inline std::vector<GElf_Phdr> of_type(Elf *elf, std::uint32_t type) {
  std::vector<GElf_Phdr> headers;
  std::size_t count = 0;
  if (elf == nullptr || elf_getphdrnum(elf, &count) != 0) return headers;
  for (std::size_t k = 0; k < count; ++k) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(k), &phdr) != nullptr && phdr.p_type == type) {
      headers.push_back(phdr);
    }
  }
  return headers;
}

}  // namespace elf_headers
