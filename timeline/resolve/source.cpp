// SPDX-License-Identifier: MIT
#include "resolve/source.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include "program_headers.hpp"
#include "resolve/dwarf_file.hpp"

namespace source {

struct Binary::Handle {
  int fd = -1;
  Elf *elf = nullptr;
  Dwarf *dwarf = nullptr;  // null where the file has no debug information
  std::vector<GElf_Phdr> loads;
  bool interpreted = false;  // it names a program interpreter (PT_INTERP): linked dynamically
  ~Handle() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

namespace {

using objects::unit_at;

}  // namespace

Binary::Binary(const std::string &path) : handle_(std::make_unique<Handle>()) {
  elf_version(EV_CURRENT);
  handle_->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_->fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  handle_->elf = elf_begin(handle_->fd, ELF_C_READ_MMAP, nullptr);
  if (handle_->elf == nullptr || elf_kind(handle_->elf) != ELF_K_ELF) {
    throw std::runtime_error(path + ": not an ELF file");
  }
  if (!elf_headers::readable(handle_->elf)) throw std::runtime_error(path + ": " + elf_errmsg(-1));
  handle_->loads = elf_headers::of_type(handle_->elf, PT_LOAD);
  handle_->interpreted = !elf_headers::of_type(handle_->elf, PT_INTERP).empty();
  handle_->dwarf = dwarf_begin_elf(handle_->elf, DWARF_C_READ, nullptr);
}

Binary::~Binary() = default;

bool Binary::is_static() const { return !handle_->interpreted; }

bool Binary::has_symbols() const {
  Elf_Scn *section = nullptr;
  while ((section = elf_nextscn(handle_->elf, section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) != nullptr && header.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

bool Binary::has_lines() const {
  if (handle_->dwarf == nullptr) return false;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(handle_->dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    Dwarf_Lines *lines = nullptr;
    std::size_t n = 0;
    if (dwarf_offdie(handle_->dwarf, offset + header, &cu) != nullptr &&
        dwarf_getsrclines(&cu, &lines, &n) == 0 && n > 0) {
      return true;
    }
    offset = next;
  }
  return false;
}

std::optional<Location> Binary::at(std::uint64_t file_offset, bool returns) const {
  if (handle_->dwarf == nullptr) return {};
  // The loaded segment that holds the offset gives its address.
  std::optional<Dwarf_Addr> address;
  for (const auto &load : handle_->loads) {
    if (file_offset >= load.p_offset && file_offset < load.p_offset + load.p_filesz) {
      address = file_offset - load.p_offset + load.p_vaddr;
    }
  }
  if (!address || (returns && *address == 0)) return {};
  if (returns) --*address;
  Dwarf_Die cu;
  if (!unit_at(handle_->dwarf, *address, cu)) return {};
  // Where code was inlined (printf's fortified wrapper, say), the line
  // table names the inlined function's own line: the line of the function
  // that was compiled is the outermost inlining's call site.
  Dwarf_Die *scopes = nullptr;
  const int count = dwarf_getscopes(&cu, *address, &scopes);
  std::optional<Location> call_site;
  Dwarf_Files *files = nullptr;
  if (count > 0 && dwarf_getsrcfiles(&cu, &files, nullptr) == 0) {
    for (int k = 0; k < count; ++k) {
      if (dwarf_tag(&scopes[k]) != DW_TAG_inlined_subroutine) continue;
      Dwarf_Attribute attribute;
      Dwarf_Word file = 0;
      Dwarf_Word line = 0;
      if (dwarf_formudata(dwarf_attr(&scopes[k], DW_AT_call_file, &attribute), &file) != 0 ||
          dwarf_formudata(dwarf_attr(&scopes[k], DW_AT_call_line, &attribute), &line) != 0) {
        continue;
      }
      const char *name = dwarf_filesrc(files, file, nullptr, nullptr);
      if (name != nullptr && line > 0) call_site = Location{name, static_cast<int>(line)};
    }
  }
  std::free(scopes);  // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc'd array
  if (call_site) return call_site;
  Dwarf_Line *line = dwarf_getsrc_die(&cu, *address);
  if (line == nullptr) return {};
  int number = 0;
  const char *file = dwarf_linesrc(line, nullptr, nullptr);
  if (file == nullptr || dwarf_lineno(line, &number) != 0 || number < 1) return {};
  return Location{file, number};
}

std::string relative(const std::string &path, const std::string &top) {
  if (top.empty()) return path;
  const auto normal = std::filesystem::path(path).lexically_normal();
  const auto base = std::filesystem::path(top).lexically_normal();
  const auto inside = normal.lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return path;
  return inside.string();
}

std::vector<std::string> resolve(strace::Trace &trace, const std::string &module,
                                 const std::string &top) {
  std::vector<std::string> said;
  std::optional<Binary> binary;
  try {
    binary.emplace(module);
  } catch (const std::exception &error) {
    said.push_back("no source lines: " + std::string(error.what()));
    return said;
  }
  if (!binary->has_lines()) {
    said.push_back("no source lines: " + module + " has no line information (build it with -g); " +
                   (binary->has_symbols()
                        ? "frames show their functions"
                        : "it is stripped of its symbols too: its frames show as file+offset"));
  }
  struct stat built {};
  stat(module.c_str(), &built);
  std::set<std::string> checked;
  auto resolve_frame = [&](strace::Frame &frame, bool return_address) {
    if (frame.module != module || frame.resolved) return;
    frame.resolved = true;
    const auto found = binary->at(frame.address, return_address);
    if (!found) return;
    frame.file = relative(found->file, top);
    frame.line = found->line;
    if (checked.insert(found->file).second) {
      // One that cannot be read, the page says when it reads the sources.
      struct stat st {};
      if (stat(found->file.c_str(), &st) == 0 && st.st_mtim.tv_sec > built.st_mtim.tv_sec) {
        said.push_back("source " + frame.file + " changed since " + module +
                       " was built: its lines may not match");
      }
    }
  };
  // Each frame is a return address, or (a raw system call's innermost)
  // the instruction after the call: one byte back lies in the call. A
  // signal's innermost frame is where it arrived: a fault's own
  // instruction.
  for (auto &call : trace.calls) {
    for (auto &frame : call.stack) resolve_frame(frame, true);
  }
  for (auto &signal : trace.signals) {
    for (auto &frame : signal.stack) resolve_frame(frame, &frame != signal.stack.data());
  }
  // Linked statically, the C library is part of the program, and strace's
  // unwinder stops inside some of its functions (those without unwind
  // tables: the futex waits, the writes), short of any frame of the
  // program's own source. Said once, with how many calls it left so.
  if (binary->has_lines() && binary->is_static()) {
    std::size_t stopped = 0;
    for (const auto &call : trace.calls) {
      const auto &stack = call.stack;
      if (!stack.empty() && std::all_of(stack.begin(), stack.end(), [&](const auto &frame) {
            return frame.module == module && frame.line == 0;
          })) {
        ++stopped;
      }
    }
    if (stopped > 0) {
      said.push_back("no source lines for " + std::to_string(stopped) + " of " +
                     std::to_string(trace.calls.size()) + " calls: " + module +
                     " is linked statically, and strace's unwinder stops inside the C library "
                     "linked into it (link it dynamically for their lines)");
    }
  }
  return said;
}

}  // namespace source
