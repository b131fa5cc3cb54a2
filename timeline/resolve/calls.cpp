// SPDX-License-Identifier: MIT
#include "resolve/calls.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "program_headers.hpp"
#include "resolve/opened.hpp"

namespace calls {

namespace {

// Names the function a program called by decoding the machine code just before a return address. A
// Program indexes one ELF file by its PLT sections, relocated slots and defined functions.
// called_before turns a file offset into an address, decodes the call that ends there, and looks
// its target up as a slot or through function_at, which follows a PLT entry to its slot.
// name_calls runs this over a trace's stacks, sharing opened files between calls, and stores the
// names in the frames.
std::uint32_t little32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8U |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16U |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24U;
}

// An address and a signed displacement from it.
std::uint64_t displaced(std::uint64_t address, std::int64_t by) {
  return address + static_cast<std::uint64_t>(by);
}

// The sign must survive the widening: 0xfffffffb becomes -5, which displaced then adds modulo 2^64
// as a step back.
std::int64_t signed32(std::uint32_t word) {
  return static_cast<std::int64_t>(static_cast<std::int32_t>(word));
}

// The low `bits` bits of `value` as a signed number.
std::int64_t sign_extended(std::uint64_t value, unsigned bits) {
  // Flipping the sign bit and subtracting it again extends the sign: for 26 bits, 0x3ffffff
  // becomes 0x1ffffff, less 0x2000000, which is -1.
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  const std::uint64_t low = value & ((sign << 1U) - 1);
  return static_cast<std::int64_t>(low ^ sign) - static_cast<std::int64_t>(sign);
}

// A name without the _Z prefix skips the demangler, which also accepts bare type codes and would
// turn a C function called "i" into "int". A name it rejects comes back unchanged.
std::string demangled(const std::string &name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char *out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string text = status == 0 && out != nullptr ? std::string(out) : name;
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's malloc'd text
  return text;
}

// "pthread_cond_wait" for a slot's "pthread_cond_wait@GLIBC_2.3.2".
std::string unversioned(const std::string &name) { return name.substr(0, name.find('@')); }

}  // namespace

std::optional<Target> decode_call(Machine machine, std::span<const std::uint8_t> before,
                                  std::uint64_t return_address) {
  const auto n = before.size();
  if (machine == Machine::x86_64) {
    // call *disp32(%rip): the slot is relative to the next instruction,
    // which is the return address.
    if (n >= 6 && before[n - 6] == 0xff && before[n - 5] == 0x15) {
      // With return address 0x1010 and displacement 0x2ff0 the slot is 0x4000. That is where the
      // pointer lies, not the function, hence the true.
      return Target{displaced(return_address, signed32(little32(before, n - 4))), true};
    }
    if (n >= 5 && before[n - 5] == 0xe8) {
      return Target{displaced(return_address, signed32(little32(before, n - 4))), false};
    }
    return std::nullopt;
  }
  if (n < 4) return std::nullopt;
  const auto word = little32(before, n - 4);
  // The mask keeps the six opcode bits; the other 26 are a signed count of four-byte instructions.
  if ((word & 0xfc000000U) != 0x94000000U) return std::nullopt;  // bl imm26
  const auto offset = sign_extended(word & 0x03ffffffU, 26) * 4;
  // An arm64 branch counts from its own address, not from the next instruction: returning to
  // 0x1004 with an immediate of 0x10, the target is 0x1000 + 0x40 = 0x1040.
  return Target{displaced(return_address - 4, offset), false};
}

std::optional<std::uint64_t> plt_slot(Machine machine, std::span<const std::uint8_t> entry,
                                      std::uint64_t address) {
  if (machine == Machine::x86_64) {
    std::size_t at = 0;
    if (entry.size() >= 4 && entry[0] == 0xf3 && entry[1] == 0x0f && entry[2] == 0x1e &&
        entry[3] == 0xfa) {
      at = 4;  // endbr64
    }
    if (entry.size() > at && entry[at] == 0xf2) ++at;  // bnd
    if (entry.size() < at + 6 || entry[at] != 0xff || entry[at + 1] != 0x25) return std::nullopt;
    // The displacement counts from the end of the six-byte jump, so skipped prefixes must be
    // included: an entry at 0x1020 with endbr64 ends its jump at 0x102a, and 0x2fe6 more gives
    // slot 0x4010.
    return displaced(address + at + 6, signed32(little32(entry, at + 2)));
  }
  std::size_t at = 0;
  if (entry.size() >= 4 && little32(entry, 0) == 0xd503245fU) at = 4;  // bti c
  if (entry.size() < at + 8) return std::nullopt;
  const auto adrp = little32(entry, at);
  const auto ldr = little32(entry, at + 4);
  // adrp x16, page; ldr x17, [x16, #offset]
  if ((adrp & 0x9f00001fU) != 0x90000010U || (ldr & 0xffc003ffU) != 0xf9400211U) {
    return std::nullopt;
  }
  // adrp splits its 21-bit page count: the low two bits sit at bit 29, the high nineteen at bit 5.
  const std::uint64_t pages = ((adrp >> 5U) & 0x7ffffU) << 2U | ((adrp >> 29U) & 3U);
  const auto page =
      displaced((address + at) & ~std::uint64_t{0xfff}, sign_extended(pages, 21) * 4096);
  // The load's immediate counts eight-byte units: an adrp at 0x10450 with 0x10 pages gives page
  // 0x20000, and an immediate of 3 gives slot 0x20018.
  return page + std::uint64_t{(ldr >> 10U) & 0xfffU} * 8;
}

// Owns the descriptor and the libelf handle. The file span points into memory libelf holds, so it
// is valid no longer than elf is. Functions are a multimap because aliases share one address.
struct Program::Handle {
  int fd = -1;
  Elf *elf = nullptr;
  Machine machine = Machine::x86_64;
  std::span<const std::uint8_t> file;
  std::vector<GElf_Phdr> loads;
  struct Section {
    GElf_Addr address = 0;
    GElf_Xword size = 0;
  };
  std::vector<Section> plts;                        // .plt, .plt.sec, .plt.got
  std::map<GElf_Addr, std::string> slots;           // a relocated slot's symbol
  std::multimap<GElf_Addr, std::string> functions;  // every function's name, by address

  Handle() = default;
  ~Handle() {
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  // Stack frames carry file offsets while symbols and relocations use addresses. A segment with
  // offset 0x1000 and address 0x401000 maps 0x1136 to 0x401136; an offset outside the loaded
  // segments has no address.
  [[nodiscard]] std::optional<GElf_Addr> address(std::uint64_t file_offset) const {
    for (const auto &load : loads) {
      if (file_offset >= load.p_offset && file_offset < load.p_offset + load.p_filesz) {
        return file_offset - load.p_offset + load.p_vaddr;
      }
    }
    return std::nullopt;
  }
  // The file's bytes of the segment that loads `address`, from there on.
  [[nodiscard]] std::span<const std::uint8_t> bytes_at(GElf_Addr at, std::size_t count) const {
    for (const auto &load : loads) {
      // The whole run must lie in one segment's file bytes and inside the file; otherwise the span
      // is empty, never shortened.
      if (at >= load.p_vaddr && at - load.p_vaddr + count <= load.p_filesz &&
          load.p_offset + load.p_filesz <= file.size()) {
        return file.subspan(at - load.p_vaddr + load.p_offset, count);
      }
    }
    return {};
  }
};

// Builds the indexes in one pass over the sections. When it throws, the Handle is already a
// complete member, so its destructor still releases the descriptor and the libelf handle.
Program::Program(const std::string &path) : handle_(std::make_unique<Handle>()) {
  auto &h = *handle_;
  // libelf refuses to open a file until its version has been set.
  elf_version(EV_CURRENT);
  h.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd >= 0) h.elf = elf_begin(h.fd, ELF_C_READ_MMAP, nullptr);
  GElf_Ehdr ehdr;
  std::size_t names = 0;
  if (h.elf == nullptr || gelf_getehdr(h.elf, &ehdr) == nullptr || !elf_headers::readable(h.elf) ||
      elf_getshdrstrndx(h.elf, &names) != 0) {
    throw std::runtime_error(path + ": not an ELF file");
  }
  if (ehdr.e_machine == EM_X86_64) {
    h.machine = Machine::x86_64;
  } else if (ehdr.e_machine == EM_AARCH64) {
    h.machine = Machine::aarch64;
  } else {
    throw std::runtime_error(path + ": calls of this instruction set are not read");
  }
  std::size_t size = 0;
  const char *raw = elf_rawfile(h.elf, &size);
  if (raw == nullptr) throw std::runtime_error(path + ": its bytes cannot be read");
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libelf's bytes, as bytes
  h.file = {reinterpret_cast<const std::uint8_t *>(raw), size};
  h.loads = elf_headers::of_type(h.elf, PT_LOAD);
  for (Elf_Scn *section = elf_nextscn(h.elf, nullptr); section != nullptr;
       section = elf_nextscn(h.elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char *name = elf_strptr(h.elf, names, header.sh_name);
    // The prefix takes in the PLT variants, and the execute flag keeps out sections that hold no
    // code.
    if (name != nullptr && std::string(name).rfind(".plt", 0) == 0 &&
        (header.sh_flags & SHF_EXECINSTR) != 0) {
      h.plts.push_back({header.sh_addr, header.sh_size});
    }
    Elf_Data *data = elf_getdata(section, nullptr);
    // A zero entry size would divide by zero below.
    if (data == nullptr || header.sh_entsize == 0) continue;
    const auto entries = header.sh_size / header.sh_entsize;
    if (header.sh_type == SHT_SYMTAB || header.sh_type == SHT_DYNSYM) {
      for (std::size_t k = 0; k < entries; ++k) {
        GElf_Sym sym;
        // Undefined symbols are imports with no code in this file; they are named through their
        // relocations instead.
        if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr ||
            GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) {
          continue;
        }
        const char *symbol = elf_strptr(h.elf, header.sh_link, sym.st_name);
        if (symbol != nullptr && *symbol != '\0') h.functions.emplace(sym.st_value, symbol);
      }
    } else if (header.sh_type == SHT_RELA || header.sh_type == SHT_REL) {
      // A relocation's symbol is in the table its section links to.
      Elf_Scn *table = elf_getscn(h.elf, header.sh_link);
      GElf_Shdr table_header;
      Elf_Data *symbols = table != nullptr ? elf_getdata(table, nullptr) : nullptr;
      if (symbols == nullptr || gelf_getshdr(table, &table_header) == nullptr) continue;
      for (std::size_t k = 0; k < entries; ++k) {
        GElf_Rela rela;
        GElf_Rel rel;
        GElf_Addr at = 0;
        GElf_Xword info = 0;
        if (header.sh_type == SHT_RELA) {
          if (gelf_getrela(data, static_cast<int>(k), &rela) == nullptr) continue;
          at = rela.r_offset;
          info = rela.r_info;
        } else {
          if (gelf_getrel(data, static_cast<int>(k), &rel) == nullptr) continue;
          at = rel.r_offset;
          info = rel.r_info;
        }
        GElf_Sym sym;
        const auto index = GELF_R_SYM(info);
        if (index == 0 || gelf_getsym(symbols, static_cast<int>(index), &sym) == nullptr) {
          continue;  // an IRELATIVE slot, which names no symbol
        }
        const char *symbol = elf_strptr(h.elf, table_header.sh_link, sym.st_name);
        // The first symbol found for a slot stays, as emplace does not replace an entry.
        if (symbol != nullptr && *symbol != '\0') h.slots.emplace(at, unversioned(symbol));
      }
    }
  }
}

// Defined here because the unique_ptr needs the complete Handle to delete it.
Program::~Program() = default;

// PLT sections are tried first, and an address inside one gets its slot's symbol or nothing,
// without falling back to the function table.
std::optional<std::string> Program::function_at(std::uint64_t address) const {
  const auto &h = *handle_;
  for (const auto &plt : h.plts) {
    if (address < plt.address || address - plt.address >= plt.size) continue;
    // Enough for the longest forms plt_slot reads: 4 + 1 + 6 = 11 bytes on x86-64 and 4 + 8 = 12
    // on arm64.
    constexpr std::size_t entry_bytes = 16;
    const auto entry = h.bytes_at(address, entry_bytes);
    const auto slot = entry.empty() ? std::nullopt : plt_slot(h.machine, entry, address);
    const auto named = slot ? h.slots.find(*slot) : h.slots.end();
    if (named == h.slots.end()) return std::nullopt;
    return demangled(named->second);
  }
  // The match is exact: a target in the middle of a function gets no name.
  const auto found = h.functions.find(address);
  if (found == h.functions.end()) return std::nullopt;
  return demangled(unversioned(found->second));
}

std::optional<std::string> Program::called_before(std::uint64_t file_offset) const {
  const auto &h = *handle_;
  const auto address = h.address(file_offset);
  constexpr std::size_t longest = 6;  // x86-64's call *disp32(%rip)
  // Keeps the subtraction below from wrapping around. Six bytes are fetched on arm64 too, where
  // decode_call looks at the last four.
  if (!address || *address < longest) return std::nullopt;
  const auto before = h.bytes_at(*address - longest, longest);
  if (before.empty()) return std::nullopt;
  const auto target = decode_call(h.machine, before, *address);
  if (!target) return std::nullopt;
  // Here the target is the slot itself, so it is looked up directly; function_at expects the
  // address of code.
  if (target->through_slot) {
    const auto named = h.slots.find(target->address);
    if (named == h.slots.end()) return std::nullopt;
    return demangled(named->second);
  }
  return function_at(target->address);
}

// Finds the last function starting at or before the frame's address and compares the distance:
// with starts at 0x1100 and 0x1200, address 0x1136 agrees with offset 0x36 and a name of the
// function at 0x1100.
bool Program::agrees(const strace::Frame &frame) const {
  const auto &h = *handle_;
  const auto address = h.address(frame.address);
  if (frame.symbol.empty() || !address) return false;
  const auto nearest = h.functions.upper_bound(*address);
  if (nearest == h.functions.begin()) return false;
  const auto at = std::prev(nearest)->first;
  if (*address - at != frame.offset) return false;
  // Aliases share the start, so a match with one of them is enough, in its raw or its demangled
  // form.
  const auto [first, last] = h.functions.equal_range(at);
  for (auto it = first; it != last; ++it) {
    if (frame.symbol == it->second || frame.symbol == demangled(it->second)) return true;
  }
  return false;
}

void name_calls(strace::Trace &trace, const std::string &program, bool recorded) {
  if (program.empty()) return;
  std::map<std::string, std::unique_ptr<Program>> files;  // null: it cannot be read here
  for (auto &call : trace.calls) {
    auto &stack = call.stack;
    // The program's innermost frame, where a library frame lies inside it.
    std::size_t own = 0;
    while (own < stack.size() && strace::file_name(stack[own].module) != program) ++own;
    // At index 0 no library frame lies inside the program's, and at the stack's size the program
    // has no frame there; either way there is no call to name.
    if (own == 0 || own == stack.size()) continue;
    auto &frame = stack[own];
    if (!frame.called.empty()) continue;
    // The frame's library name stands for a program that is not here.
    const auto *file = resolve::opened(files, frame.module);
    // A rebuilt program may hold other instructions at the same offset, so a trace read back must
    // first agree with the file's symbols.
    if (file == nullptr || (!recorded && !file->agrees(frame))) continue;
    if (auto name = file->called_before(frame.address)) frame.called = std::move(*name);
  }
}

}  // namespace calls
