// SPDX-License-Identifier: MIT
#include "resolve/names.hpp"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "program_headers.hpp"
#include "resolve/opened.hpp"

namespace names {

namespace {

// The debug files are found by build-id, or by debug link, under
// /usr/lib/debug, where Debian's -dbg packages install them.
const Dwfl_Callbacks &callbacks() {
  static char debug_path[] = "/usr/lib/debug";
  static char *path = debug_path;
  static const Dwfl_Callbacks with = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                      dwfl_offline_section_address, &path};
  return with;
}

// The library reported to libdwfl, its debug file found where there is one.
struct Session {
  Dwfl *dwfl = nullptr;
  Dwfl_Module *module = nullptr;
  explicit Session(const std::string &path) : dwfl(dwfl_begin(&callbacks())) {
    if (dwfl == nullptr) throw std::runtime_error(path + ": " + dwfl_errmsg(-1));
    dwfl_report_begin(dwfl);
    module = dwfl_report_elf(dwfl, path.c_str(), path.c_str(), -1, 0, false);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (module == nullptr) {
      const std::string why = dwfl_errmsg(-1);
      dwfl_end(dwfl);
      throw std::runtime_error(path + ": " + why);
    }
  }
  ~Session() { dwfl_end(dwfl); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
};

bool has_symbol_table(Elf *elf) {
  for (Elf_Scn *section = elf != nullptr ? elf_nextscn(elf, nullptr) : nullptr; section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) != nullptr && header.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

// Whether the debug file that libdwfl found for the module holds a full
// symbol table: its section headers alone, read again.
bool debug_file_has_symbol_table(Dwfl_Module *module) {
  const char *debug_file = nullptr;
  dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debug_file);
  if (debug_file == nullptr) return false;
  const int fd = open(debug_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  const bool has = has_symbol_table(elf);
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return has;
}

std::string demangled(const std::string &name) {
  if (name.rfind("_Z", 0) != 0) return name;
  int status = 0;
  char *out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string text = status == 0 && out != nullptr ? std::string(out) : name;
  std::free(out);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's malloc'd text
  return text;
}

// "pthread_cond_wait" for "pthread_cond_wait@@GLIBC_2.3.2", and
// "__close_nocancel" for glibc's internal alias "__GI___close_nocancel",
// which the dynamic linker's table holds alone.
std::string unversioned(const std::string &name) {
  auto plain = name.substr(0, name.find('@'));
  if (plain.rfind("__GI_", 0) == 0 && plain.size() > 5) plain.erase(0, 5);
  return plain;
}

int binding_rank(int binding) {
  switch (binding) {
    case STB_GLOBAL:
      return 0;
    case STB_WEAK:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

bool better_name(const std::string &a, int a_binding, const std::string &b, int b_binding) {
  const auto x = unversioned(a);
  const auto y = unversioned(b);
  const auto ax = x.find_first_not_of('_');
  const auto by = y.find_first_not_of('_');
  if (ax != by) return ax < by;
  if (binding_rank(a_binding) != binding_rank(b_binding)) {
    return binding_rank(a_binding) < binding_rank(b_binding);
  }
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

struct Library::Handle {
  Session full;
  // The functions of the file's own tables (.symtab, .dynsym) by address,
  // as libunwind reads them for strace: it names an address by the nearest
  // function at or below it, whatever its size.
  std::multimap<GElf_Addr, std::string> own;
  std::vector<GElf_Phdr> loads;
  Dwarf_Addr bias = 0;
  bool true_names = false;  // a full symbol table, not only the exported symbols
  struct Name {
    std::string text;
    int binding = STB_LOCAL;
  };
  std::map<GElf_Addr, Name> names;  // the best name at each function's address
  explicit Handle(const std::string &path) : full(path) {}

  // The address of a file offset, through the segment that loads it.
  [[nodiscard]] std::optional<GElf_Addr> address(std::uint64_t file_offset) const {
    for (const auto &load : loads) {
      if (file_offset >= load.p_offset && file_offset < load.p_offset + load.p_filesz) {
        return file_offset - load.p_offset + load.p_vaddr + bias;
      }
    }
    return {};
  }
};

Library::Library(const std::string &path) : handle_(std::make_unique<Handle>(path)) {
  auto &h = *handle_;
  Elf *elf = dwfl_module_getelf(h.full.module, &h.bias);
  if (!elf_headers::readable(elf)) throw std::runtime_error(path + ": not an ELF file");
  h.loads = elf_headers::of_type(elf, PT_LOAD);
  for (Elf_Scn *section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr ||
        (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM) || header.sh_entsize == 0) {
      continue;
    }
    Elf_Data *data = elf_getdata(section, nullptr);
    for (std::size_t k = 0; data != nullptr && k < header.sh_size / header.sh_entsize; ++k) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr ||
          GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      const char *name = elf_strptr(elf, header.sh_link, sym.st_name);
      if (name != nullptr && *name != '\0') h.own.emplace(sym.st_value + h.bias, name);
    }
  }
  // The file's own table where it was not stripped, else the debug file's.
  // Only the tables are read: the debug file's DWARF, compressed, took
  // the C library's 30 ms and 16 MiB to inflate, for nothing of it used.
  const int symbols = dwfl_module_getsymtab(h.full.module);
  h.true_names = has_symbol_table(elf) || debug_file_has_symbol_table(h.full.module);
  if (!h.true_names) return;
  for (int k = 1; k < symbols; ++k) {
    GElf_Sym sym;
    GElf_Addr at = 0;
    const char *name =
        dwfl_module_getsym_info(h.full.module, k, &sym, &at, nullptr, nullptr, nullptr);
    const int type = GELF_ST_TYPE(sym.st_info);
    if (name == nullptr || *name == '\0' || (type != STT_FUNC && type != STT_GNU_IFUNC)) continue;
    const int binding = GELF_ST_BIND(sym.st_info);
    const auto known = h.names.find(at);
    if (known == h.names.end()) {
      h.names.emplace(at, Handle::Name{name, binding});
    } else if (better_name(name, binding, known->second.text, known->second.binding)) {
      known->second = {name, binding};
    }
  }
}

Library::~Library() = default;

std::optional<std::string> Library::function_at(std::uint64_t file_offset) const {
  const auto &h = *handle_;
  const auto address = h.address(file_offset);
  if (!h.true_names || !address || *address == 0) return {};
  // One byte back lies in the call that the return address follows.
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char *name =
      dwfl_module_addrinfo(h.full.module, *address - 1, &offset, &sym, nullptr, nullptr, nullptr);
  // libdwfl gives the nearest symbol below where none holds the address:
  // only one that holds it is the function, or an assembler's label
  // without a size (the dynamic linker's _start).
  if (name == nullptr || (sym.st_size > 0 && offset >= sym.st_size)) return {};
  const auto best = h.names.find(*address - 1 - offset);
  return demangled(unversioned(best != h.names.end() ? best->second.text : std::string(name)));
}

bool Library::agrees(const strace::Frame &frame) const {
  const auto &h = *handle_;
  const auto address = h.address(frame.address);
  if (frame.symbol.empty() || !address) return false;
  auto nearest = h.own.upper_bound(*address);
  if (nearest == h.own.begin()) return false;
  const auto at = std::prev(nearest)->first;
  if (*address - at != frame.offset) return false;
  // Any of the names at that address is the one strace may have taken.
  const auto [first, last] = h.own.equal_range(at);
  return std::any_of(first, last, [&](const auto &entry) {
    return frame.symbol == entry.second || frame.symbol == demangled(entry.second);
  });
}

void name_frames(strace::Trace &trace, const std::string &program, bool recorded) {
  std::map<std::string, std::unique_ptr<Library>> libraries;  // null: it cannot be read here
  for (auto &call : trace.calls) {
    for (auto &frame : call.stack) {
      if (!frame.function.empty()) continue;
      if (!program.empty() && strace::file_name(frame.module) == program) {
        frame.function = frame.symbol;
        continue;
      }
      // Drawn as module+offset: a library that is not here (a trace from
      // another machine) or a mapping that is no file ([vdso]).
      const auto *library = resolve::opened(libraries, frame.module);
      if (library == nullptr || (!recorded && !library->agrees(frame))) continue;
      if (auto name = library->function_at(frame.address)) frame.function = std::move(*name);
    }
  }
}

}  // namespace names
