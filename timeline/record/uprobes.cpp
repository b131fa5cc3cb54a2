// SPDX-License-Identifier: MIT
#include "record/uprobes.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "program_headers.hpp"

namespace uprobes {
namespace {

// One ELF file, open for reading, closed with this object.
class ElfFile {
 public:
  // Whatever fails here leaves elf_ null, which good() reports; nothing is thrown. elf_version has
  // to come first, as libelf refuses elf_begin until the version is agreed.
  explicit ElfFile(const std::string &path) {
    elf_version(EV_CURRENT);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    // elf_begin also gives a handle for files that are not ELF, such as a libc.so that is a linker
    // script in plain text, so the kind is checked before the handle counts as good.
    if (elf_ != nullptr && elf_kind(elf_) != ELF_K_ELF) {
      elf_end(elf_);
      elf_ = nullptr;
    }
  }
  // The handle goes before the descriptor, because libelf may still read through the descriptor
  // while the handle lives.
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  // A copy would end the same handle and close the same descriptor a second time.
  ElfFile(const ElfFile &) = delete;
  ElfFile &operator=(const ElfFile &) = delete;

  [[nodiscard]] bool good() const { return elf_ != nullptr; }
  [[nodiscard]] ::Elf *get() const { return elf_; }

  [[nodiscard]] std::optional<GElf_Ehdr> header() const {
    GElf_Ehdr header;
    if (gelf_getehdr(elf_, &header) == nullptr) return std::nullopt;
    return header;
  }

  // The first section of this type.
  [[nodiscard]] Elf_Scn *section(GElf_Word type) const {
    // Passing nullptr starts the walk just after the reserved section 0; a section whose header
    // cannot be read is passed over.
    for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
      GElf_Shdr shdr;
      if (gelf_getshdr(scn, &shdr) != nullptr && shdr.sh_type == type) return scn;
    }
    return nullptr;
  }

  // Symbols give addresses but a uprobe is placed by file offset, so the address is carried over
  // through the PT_LOAD segment that holds it. With p_vaddr 0x2000 and p_offset 0x1000, address
  // 0x2340 becomes 0x1340. The bound is p_filesz, not p_memsz: the zeroed memory past it has no
  // bytes in the file.
  [[nodiscard]] std::optional<std::uint64_t> offset_of(std::uint64_t address) const {
    for (const auto &load : elf_headers::of_type(elf_, PT_LOAD)) {
      if (address >= load.p_vaddr && address < load.p_vaddr + load.p_filesz) {
        return address - load.p_vaddr + load.p_offset;
      }
    }
    return std::nullopt;
  }

  // The program's interpreter (PT_INTERP), empty for a static program.
  [[nodiscard]] std::string interpreter() const {
    for (const auto &phdr : elf_headers::of_type(elf_, PT_INTERP)) {
      std::size_t size = 0;
      const char *image = elf_rawfile(elf_, &size);
      if (image == nullptr || phdr.p_offset + phdr.p_filesz > size) return {};
      // The segment's size counts the closing NUL, which strnlen leaves out; it also keeps the
      // read inside the segment where there is no NUL. The string is a copy, so it outlives the
      // ELF handle.
      return {image + phdr.p_offset, strnlen(image + phdr.p_offset, phdr.p_filesz)};
    }
    return {};
  }

 private:
  int fd_ = -1;
  ::Elf *elf_ = nullptr;
};

// What the dynamic section says of the libraries the file needs.
struct Dynamic {
  std::vector<std::string> needed;
  std::vector<std::string> rpath;  // DT_RPATH's directories, read only where there is no RUNPATH
  std::vector<std::string> runpath;
};

// Splits a colon-separated list, putting `origin` for the first of each $ORIGIN form in an entry
// and dropping empty entries. With origin /srv/app/bin, "$ORIGIN/../lib::/opt/lib" gives
// /srv/app/bin/../lib and /opt/lib.
std::vector<std::string> directories(const std::string &list, const std::string &origin) {
  std::vector<std::string> dirs;
  std::istringstream in(list);
  for (std::string dir; std::getline(in, dir, ':');) {
    for (const std::string token : {"$ORIGIN", "${ORIGIN}"}) {
      if (const auto at = dir.find(token); at != std::string::npos) {
        dir.replace(at, token.size(), origin);
      }
    }
    if (!dir.empty()) dirs.push_back(dir);
  }
  return dirs;
}

// Anything unreadable gives an empty or partial result instead of an error. `origin` is the
// directory of the file itself, since $ORIGIN is relative to whichever file carries the path.
Dynamic dynamic_of(const ElfFile &elf, const std::string &origin) {
  Dynamic dynamic;
  Elf_Scn *scn = elf.section(SHT_DYNAMIC);
  if (scn == nullptr) return dynamic;
  GElf_Shdr shdr;
  Elf_Data *data = elf_getdata(scn, nullptr);
  if (gelf_getshdr(scn, &shdr) == nullptr || data == nullptr || shdr.sh_entsize == 0) {
    return dynamic;
  }
  for (std::size_t k = 0; k < shdr.sh_size / shdr.sh_entsize; ++k) {
    GElf_Dyn dyn;
    if (gelf_getdyn(data, static_cast<int>(k), &dyn) == nullptr) break;
    // Only these tags hold an offset into the string table (the section sh_link names); for others
    // d_val may be an address or a size, so they are skipped before elf_strptr.
    if (dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_RPATH && dyn.d_tag != DT_RUNPATH) continue;
    const char *text = elf_strptr(elf.get(), shdr.sh_link, dyn.d_un.d_val);
    if (text == nullptr) continue;
    if (dyn.d_tag == DT_NEEDED) dynamic.needed.emplace_back(text);
    if (dyn.d_tag == DT_RPATH) dynamic.rpath = directories(text, origin);
    if (dyn.d_tag == DT_RUNPATH) dynamic.runpath = directories(text, origin);
  }
  // Done after the loop because the tags may come in either order: the loader ignores DT_RPATH
  // wherever DT_RUNPATH is present.
  if (!dynamic.runpath.empty()) dynamic.rpath.clear();
  return dynamic;
}

// The paths ld.so.cache gives for a library's name, in its order
// (glibc's format "glibc-ld.so.cache1.1", alone or after the old one):
// its entries' names and paths are offsets from its header.
std::vector<std::string> cached(const std::string &name) {
  // Where the cache cannot be opened the string stays empty, the magic is not found, and no paths
  // are returned.
  std::ifstream in("/etc/ld.so.cache", std::ios::binary);
  const std::string cache{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view magic = "glibc-ld.so.cache1.1";
  const auto header = cache.find(magic);
  std::vector<std::string> paths;
  constexpr std::size_t header_size = 48;  // magic, count, strings' length, flags, extension
  constexpr std::size_t entry_size = 24;   // flags, key, value, os version, hwcap
  if (header == std::string::npos || cache.size() < header + header_size) return paths;
  // Copied byte by byte because the header may start at any offset in the string, aligned or not;
  // a read past the end gives 0.
  auto u32 = [&cache](std::size_t at) {
    std::uint32_t value = 0;
    if (at + sizeof value <= cache.size()) std::memcpy(&value, cache.data() + at, sizeof value);
    return value;
  };
  auto text = [&cache, header](std::uint32_t offset) {
    const std::size_t at = header + offset;
    if (at >= cache.size()) return std::string();
    return std::string(cache.c_str() + at, strnlen(cache.c_str() + at, cache.size() - at));
  };
  // The count follows the 20 bytes of the magic, at header + 20.
  const std::uint32_t count = u32(header + magic.size());
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t entry = header + header_size + std::size_t{k} * entry_size;
    // The count comes from the file, so the file's real size ends the loop where the count claims
    // more entries than fit.
    if (entry + entry_size > cache.size()) break;
    // The key is at byte 4 of an entry and the path at byte 8. One name may have several entries,
    // for example for 32-bit and 64-bit builds; all are kept, and find_library picks by machine
    // and class.
    if (text(u32(entry + 4)) == name) paths.push_back(text(u32(entry + 8)));
  }
  return paths;
}

// The library as the loader finds it for a program of this machine and
// class: DT_RPATH, LD_LIBRARY_PATH, DT_RUNPATH, ld.so.cache, then the
// usual directories.
std::string find_library(const std::string &name, const Dynamic &dynamic, const GElf_Ehdr &of) {
  // The order of filling is the order of preference, as the first candidate that fits is returned.
  std::vector<std::string> candidates;
  auto in = [&candidates, &name](const std::vector<std::string> &dirs) {
    for (const auto &dir : dirs) {
      std::string path = dir;
      path += '/';
      path += name;
      candidates.push_back(std::move(path));
    }
  };
  in(dynamic.rpath);
  // This is the variable in the tool's own environment.
  if (const char *path = std::getenv("LD_LIBRARY_PATH")) in(directories(path, ""));
  in(dynamic.runpath);
  for (auto &path : cached(name)) candidates.push_back(std::move(path));
  // Directories of both processors can be listed together, since a library for the wrong one fails
  // the header check below.
  in({"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
      "/usr/lib/aarch64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib"});
  for (const auto &candidate : candidates) {
    const ElfFile elf(candidate);
    const auto header = elf.good() ? elf.header() : std::nullopt;
    // A missing file has no header and is skipped; a 32-bit library found first for a 64-bit
    // program is skipped by its class, as the loader would.
    if (header && header->e_machine == of.e_machine &&
        header->e_ident[EI_CLASS] == of.e_ident[EI_CLASS]) {
      return candidate;
    }
  }
  return {};
}

// A defined function's address in the file: of its default version where
// the library keeps older ones too (pthread_cond_wait@@GLIBC_2.3.2 beside
// pthread_cond_wait@GLIBC_2.2.5, whose version entry is hidden).
std::optional<std::uint64_t> function_address(const ElfFile &elf, Elf_Scn *symbols,
                                              std::string_view function) {
  GElf_Shdr shdr;
  Elf_Data *data = elf_getdata(symbols, nullptr);
  if (gelf_getshdr(symbols, &shdr) == nullptr || data == nullptr || shdr.sh_entsize == 0) {
    return std::nullopt;
  }
  // The version table runs parallel to the dynamic symbol table, entry k of one describing symbol
  // k of the other, so it is of no use with SHT_SYMTAB.
  Elf_Data *versions = nullptr;
  if (shdr.sh_type == SHT_DYNSYM) {
    if (Elf_Scn *scn = elf.section(SHT_GNU_versym)) versions = elf_getdata(scn, nullptr);
  }
  std::optional<std::uint64_t> found;
  for (std::size_t k = 0; k < shdr.sh_size / shdr.sh_entsize; ++k) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) break;
    const int type = GELF_ST_TYPE(sym.st_info);
    // An undefined symbol is one the file takes from another, so it has no address here.
    if (sym.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_GNU_IFUNC)) continue;
    const char *name = elf_strptr(elf.get(), shdr.sh_link, sym.st_name);
    if (name == nullptr || function != name) continue;
    GElf_Versym version = 0;
    // The top bit of a version entry marks it hidden: 0x8003 is version 3, hidden, and 0x0003 is
    // version 3 as the default.
    const bool hidden = versions != nullptr &&
                        gelf_getversym(versions, static_cast<int>(k), &version) != nullptr &&
                        (version & 0x8000) != 0;
    if (!hidden) return sym.st_value;
    // Only the first hidden version is remembered, and returned only if the loop ends without
    // meeting a default one.
    if (!found) found = sym.st_value;
  }
  return found;
}

constexpr std::string_view musl_loader = "ld-musl-";

// The names of the functions a file takes from others: its dynamic
// symbol table's undefined ones.
std::set<std::string, std::less<>> imported(const ElfFile &elf) {
  // The transparent comparison lets plan() look up a string_view without building a string.
  std::set<std::string, std::less<>> names;
  Elf_Scn *symbols = elf.section(SHT_DYNSYM);
  GElf_Shdr shdr;
  Elf_Data *data = symbols != nullptr ? elf_getdata(symbols, nullptr) : nullptr;
  if (data == nullptr || gelf_getshdr(symbols, &shdr) == nullptr || shdr.sh_entsize == 0) {
    return names;
  }
  for (std::size_t k = 0; k < shdr.sh_size / shdr.sh_entsize; ++k) {
    GElf_Sym sym;
    if (gelf_getsym(data, static_cast<int>(k), &sym) == nullptr) break;
    // The type is not checked, so variables and the empty name of symbol 0 get in too; they do no
    // harm, as the set is only asked for names from functions().
    if (sym.st_shndx != SHN_UNDEF) continue;
    if (const char *name = elf_strptr(elf.get(), shdr.sh_link, sym.st_name)) names.emplace(name);
  }
  return names;
}

}  // namespace

// plan() goes through these names in this order, so it is also the order of the probes after the
// program's entry.
const std::vector<std::string_view> &functions() {
  static const std::vector<std::string_view> names = {"pthread_mutex_lock",
                                                      "pthread_mutex_unlock",
                                                      "pthread_mutex_trylock",
                                                      "pthread_cond_wait",
                                                      "pthread_cond_timedwait",
                                                      "pthread_cond_signal",
                                                      "pthread_cond_broadcast",
                                                      "pthread_barrier_wait",
                                                      "pthread_join",
                                                      "pthread_exit",
                                                      "pthread_create",
                                                      "sem_wait",
                                                      "sem_post",
                                                      "pthread_rwlock_rdlock",
                                                      "pthread_rwlock_wrlock",
                                                      "pthread_rwlock_unlock"};
  return names;
}

// The registers are read as they stand at a function's first instruction, before its prologue
// changes them, so these arguments hold only for a probe placed exactly at the entry.
std::string entry_arguments() {
#if defined(__x86_64__)
  // The call has just pushed the return address, so it is at the top of the stack; the first
  // argument is in rdi, and rbp is still the caller's.
  return "object=%di:x64 caller=+0(%sp):x64 sp=%sp:x64 fp=%bp:x64";
#elif defined(__aarch64__)
  // Here the call leaves the return address in the link register x30, not on the stack.
  return "object=%x0:x64 caller=%x30:x64 sp=%sp:x64 fp=%x29:x64";
#else
  throw Unavailable("the probes' arguments are not written for this processor");
#endif
}

Probe program_entry(const std::string &program) {
  const ElfFile elf(program);
  const auto header = elf.good() ? elf.header() : std::nullopt;
  if (!header) throw Unavailable(program + " is not an ELF file");
  // Starts from the ELF header's entry address, which stays in place if neither symbol table has a
  // main.
  Probe entry{"main", program, 0, header->e_entry, true};
  // The full symbol table comes first; a stripped program has lost it, and its dynamic table holds
  // main only if it was exported.
  for (const GElf_Word type : {GElf_Word{SHT_SYMTAB}, GElf_Word{SHT_DYNSYM}}) {
    if (Elf_Scn *symbols = elf.section(type)) {
      if (const auto main = function_address(elf, symbols, "main")) {
        entry.address = *main;
        break;
      }
    }
  }
  // An unchanged address means main was not found, so the probe is named for the startup code it
  // really hits.
  if (entry.address == header->e_entry) entry.function = "_start";
  const auto entry_offset = elf.offset_of(entry.address);
  if (!entry_offset) throw Unavailable("cannot find the entry of " + program + " in its file");
  entry.offset = *entry_offset;
  return entry;
}

// Whether a needed library's name is the thread library's: libpthread's,
// where an older glibc keeps the functions there, or the C library's
// (musl's is its loader).
bool thread_library(const std::string &name) {
  return name == "libpthread.so.0" || name == "libc.so.6" || name == "libc.so";
}

// What the program (its dynamic section `dynamic`), and each library it
// loads (as the loader finds them, and theirs in turn), takes from other
// files: only the thread library's functions among them are probed, as
// each probe is a breakpoint in every process that maps the library, the
// machine over. A library opened with dlopen is not seen.
std::set<std::string, std::less<>> called(const ElfFile &program, const Dynamic &dynamic,
                                          const GElf_Ehdr &header) {
  auto names = imported(program);
  // Holds paths already queued, so libraries that need each other do not keep the loop below going
  // for ever.
  std::set<std::string> seen;
  std::vector<std::string> pending;
  const auto need = [&](const Dynamic &of) {
    for (const auto &name : of.needed) {
      if (thread_library(name) || name.starts_with("ld-linux") || name.starts_with(musl_loader)) {
        continue;
      }
      // Searched with the paths of the file that needs it, but always matched to the program's
      // machine and class.
      auto path = find_library(name, of, header);
      if (!path.empty() && seen.insert(path).second) pending.push_back(std::move(path));
    }
  };
  need(dynamic);
  while (!pending.empty()) {
    // Moved out before the pop, as need() below may add to `pending`.
    const auto path = std::move(pending.back());
    pending.pop_back();
    const ElfFile library(path);
    if (!library.good()) continue;
    names.merge(imported(library));
    need(dynamic_of(library, std::filesystem::path(path).parent_path().string()));
  }
  return names;
}

// The first probe is always the program's entry; after it comes at most one for each of
// functions(). The call to entry_arguments is made for its exception alone, so an unsupported
// processor is refused before any file is read. Unavailable is also thrown where the program is no
// ELF file or is static, or where no thread function can be probed.
std::vector<Probe> plan(const std::string &program) {
  (void)entry_arguments();
  const ElfFile elf(program);
  const auto header = elf.good() ? elf.header() : std::nullopt;
  if (!header) throw Unavailable(program + " is not an ELF file");
  const std::string interpreter = elf.interpreter();
  if (interpreter.empty()) {
    throw Unavailable("a static program: there is no shared thread library to probe");
  }
  std::vector<Probe> probes{program_entry(program)};

  // A bare name such as "prog" has no parent path, so "." stands for its directory and $ORIGIN/lib
  // becomes ./lib.
  const auto origin = std::filesystem::path(program).parent_path().string();
  const auto dynamic = dynamic_of(elf, origin.empty() ? "." : origin);
  std::vector<std::string> libraries;
  for (const auto &name : dynamic.needed) {
    if (!thread_library(name)) continue;
    const bool musl =
        std::filesystem::path(interpreter).filename().string().starts_with(musl_loader);
    // With musl the interpreter is itself the C library, so its path is the file the process
    // really maps; a probe on another copy would never be hit.
    auto path = name == "libc.so" && musl ? interpreter : find_library(name, dynamic, *header);
    if (!path.empty()) libraries.push_back(std::move(path));
  }
  if (libraries.empty()) throw Unavailable("the program loads no thread library that was found");
  // pthread_exit is always probed: a thread that ends without calling it
  // is told it returned, which holds only where it was watched for.
  const auto calls = called(elf, dynamic, *header);
  // Each library read once, for all of the functions.
  std::vector<std::unique_ptr<ElfFile>> opened;
  // Held by pointer because an ElfFile can be neither copied nor moved. opened[k] is the file of
  // libraries[k], which the loop below relies on.
  opened.reserve(libraries.size());
  for (const auto &library : libraries) opened.push_back(std::make_unique<ElfFile>(library));
  for (const auto function : functions()) {
    // A program whose files import only pthread_create and pthread_join gets probes on those two
    // and on pthread_exit.
    if (function != "pthread_exit" && !calls.contains(function)) continue;
    for (std::size_t k = 0; k < libraries.size(); ++k) {
      const ElfFile &lib = *opened[k];
      Elf_Scn *symbols = lib.good() ? lib.section(SHT_DYNSYM) : nullptr;
      const auto address =
          symbols != nullptr ? function_address(lib, symbols, function) : std::nullopt;
      const auto offset = address ? lib.offset_of(*address) : std::nullopt;
      // Not defined in this library, or not backed by its file: the next library is tried.
      if (!offset) continue;
      probes.push_back({std::string(function), libraries[k], *offset, *address, false});
      // The first library that defines the function wins, in the order the program needs them.
      // Both libpthread.so.0 and libc.so.6 of an older glibc may define pthread_mutex_lock, and
      // only one gets the probe.
      break;
    }
  }
  // A single probe is the program's entry alone, so no library function was found.
  if (probes.size() == 1) {
    throw Unavailable(libraries.front() + " defines none of the thread library's functions");
  }
  return probes;
}

// Keeps only numbers, so the result stays valid after the file is closed. An unreadable file gives
// an empty list, for which file_offset finds nothing.
std::vector<Segment> segments(const std::string &path) {
  const ElfFile elf(path);
  std::vector<Segment> loaded;
  if (!elf.good()) return loaded;
  for (const auto &load : elf_headers::of_type(elf.get(), PT_LOAD)) {
    loaded.push_back({load.p_vaddr, load.p_filesz, load.p_offset});
  }
  return loaded;
}

// The same translation as ElfFile::offset_of, over segments read earlier, so the file need not be
// opened for each address.
std::optional<std::uint64_t> file_offset(const std::vector<Segment> &segments,
                                         std::uint64_t address) {
  for (const auto &segment : segments) {
    // Subtracting after the first test cannot wrap, where adding the size to the start could. For
    // a segment at 0x1000 of size 0x500 and offset 0x400, 0x1234 gives 0x634, while 0x1500 is just
    // past the end and gives nothing.
    if (address >= segment.address && address - segment.address < segment.size) {
      return address - segment.address + segment.offset;
    }
  }
  return std::nullopt;
}

}  // namespace uprobes
