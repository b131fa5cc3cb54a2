// SPDX-License-Identifier: MIT
#include "resolve/objects.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "numbers.hpp"
#include "program_headers.hpp"
#include "resolve/dwarf_file.hpp"

namespace objects {

// The first stack frame whose module has the program's file name gives the path, as the trace
// spelled it. Failing that, the path its exec call was given is taken, and an empty string where
// the trace holds no such exec.
std::string program_file(const strace::Trace &trace, const std::string &program) {
  for (const auto &call : trace.calls) {
    for (const auto &frame : call.stack) {
      if (strace::file_name(frame.module) == program) return frame.module;
    }
  }
  const auto *exec = strace::program_exec(trace);
  return exec != nullptr ? strace::exec_path(*exec) : std::string();
}

// dwarf_addrdie looks the address up in the file's .debug_aranges index, which Clang does not
// write by default. So a miss there is followed by a walk over the units, testing each one's own
// ranges. The caller may use cu only on true: after a failed walk it can hold the last unit tried.
bool unit_at(Dwarf *dwarf, Dwarf_Addr address, Dwarf_Die &cu) {
  if (dwarf_addrdie(dwarf, address, &cu) != nullptr) return true;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header = 0;
  // dwarf_nextcu returns 0 for a unit, 1 past the last and -1 on an error, so either of the latter
  // ends the walk. The unit's DIE lies just after its header, at offset + header.
  while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr && dwarf_haspc(&cu, address) == 1) {
      return true;
    }
    offset = next;
  }
  return false;
}

// Follows DW_AT_type through typedefs, const and volatile to the first DIE of another kind. The
// DIE is taken by value, so the caller's own stays as it was.
std::optional<Dwarf_Die> underlying(Dwarf_Die type) {
  for (int tag = dwarf_tag(&type);
       tag == DW_TAG_typedef || tag == DW_TAG_const_type || tag == DW_TAG_volatile_type;
       tag = dwarf_tag(&type)) {
    Dwarf_Attribute attribute;
    // A qualifier without a type is how DWARF writes const void: there is nothing beneath it to
    // return.
    if (dwarf_attr(&type, DW_AT_type, &attribute) == nullptr ||
        dwarf_formref_die(&attribute, &type) == nullptr) {
      return std::nullopt;
    }
  }
  return type;
}

// The size of one element of a one-dimensional array, and 0 for whatever else: int a[4] gives 4,
// while int a[2][3] and a plain int give 0.
Dwarf_Word element_size(Dwarf_Die type) {
  auto under = underlying(type);
  if (!under || dwarf_tag(&*under) != DW_TAG_array_type) return 0;
  type = *under;
  int dimensions = 0;
  Dwarf_Die child;
  if (dwarf_child(&type, &child) == 0) {
    do {
      // DWARF describes int a[2][3] as one array DIE with a subrange child for each dimension, so
      // counting these children tells the dimensions.
      if (dwarf_tag(&child) == DW_TAG_subrange_type) ++dimensions;
    } while (dwarf_siblingof(&child, &child) == 0);
  }
  Dwarf_Attribute attribute;
  Dwarf_Die element;
  Dwarf_Word size = 0;
  if (dimensions != 1 || dwarf_attr(&type, DW_AT_type, &attribute) == nullptr ||
      dwarf_formref_die(&attribute, &element) == nullptr ||
      dwarf_aggregate_size(&element, &size) != 0) {
    return 0;
  }
  return size;
}

namespace {

// The address and length of "mprotect(0x55ae569e7000, 4096, PROT_READ) = 0".
struct Protect {
  std::uint64_t address = 0;
  std::uint64_t length = 0;
};

std::optional<Protect> read_only(const strace::Call &call) {
  // A call that failed left the pages' protection as it was, so it says nothing of where the
  // segment lies.
  if (call.name != "mprotect" || call.result != "0") return std::nullopt;
  const std::string_view args = call.args;
  const auto comma = args.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  // The arguments keep their closing parenthesis, so comparing with "PROT_READ)" also turns away
  // PROT_READ|PROT_WRITE. In the example above the commas are at 14 and 20, and the length is the
  // 20 - 14 - 2 = 4 characters from 16 on.
  const auto second = args.find(", ", comma + 2);
  if (second == std::string_view::npos || args.substr(second + 2) != "PROT_READ)") {
    return std::nullopt;
  }
  const auto address = numbers::to_number<std::uint64_t>(args.substr(0, comma), 16);
  const auto length = numbers::to_number<std::uint64_t>(args.substr(comma + 2, second - comma - 2));
  if (!address || !length) return std::nullopt;
  return Protect{*address, *length};
}

// Whether the call was made by the program's own code: main, or a
// constructor, has begun.
bool program_runs(const strace::Call &call, const std::string &program) {
  // A frame in _start does not count: it also lies beneath the C library's start-up work, before
  // main is called.
  return std::any_of(call.stack.begin(), call.stack.end(), [&](const strace::Frame &f) {
    return strace::file_name(f.module) == program && f.symbol != "_start";
  });
}

// A location of one operation that is a fixed address: DW_OP_addr, or
// DWARF 5's DW_OP_addrx (Clang's), an index into the unit's address table.
std::optional<Dwarf_Addr> fixed_address(Dwarf_Attribute &attribute) {
  Dwarf_Op *expression = nullptr;
  std::size_t length = 0;
  // A thread-local variable's location takes more than one operation, an offset and then the
  // thread's block, so it ends here: it has no single address in the image.
  if (dwarf_getlocation(&attribute, &expression, &length) != 0 || length != 1) return std::nullopt;
  if (expression[0].atom == DW_OP_addr) return expression[0].number;
  if (expression[0].atom != DW_OP_addrx && expression[0].atom != DW_OP_GNU_addr_index) {
    return std::nullopt;
  }
  Dwarf_Attribute entry;
  Dwarf_Addr address = 0;
  if (dwarf_getlocation_attr(&attribute, expression, &entry) != 0 ||
      dwarf_formaddr(&entry, &address) != 0) {
    return std::nullopt;
  }
  return address;
}

// The variable's storage where it has a fixed address, and its type's
// size (arrays too): 0 where the type is only declared there, as Clang
// leaves a library's class (std::condition_variable) it does not define.
std::optional<Variable> variable(Dwarf_Die &die) {
  Dwarf_Attribute attribute;
  if (dwarf_attr(&die, DW_AT_location, &attribute) == nullptr) return std::nullopt;
  const auto address = fixed_address(attribute);
  if (!address) return std::nullopt;
  const char *name = dwarf_diename(&die);
  Dwarf_Attribute type_attribute;
  Dwarf_Die type;
  // The definition of a class's static member refers to its declaration for the type. The
  // integrating lookup follows that reference, where dwarf_attr would see the definition's DIE
  // alone.
  if (name == nullptr || dwarf_attr_integrate(&die, DW_AT_type, &type_attribute) == nullptr ||
      dwarf_formref_die(&type_attribute, &type) == nullptr) {
    return std::nullopt;
  }
  Dwarf_Word size = 0;
  // Size 0 marks the variable for size_unsized, which replaces it once the whole list is read.
  if (dwarf_aggregate_size(&type, &size) != 0) return Variable{name, *address, 0, 0};
  return Variable{name, *address, size, element_size(type)};
}

// Each sized object's size in the file's symbol table, by its address: a
// variable's whose type the DWARF does not size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> object_sizes(Elf *elf) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  Elf_Scn *section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    // An entry size of 0 would make the count below divide by zero.
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB ||
        header.sh_entsize == 0) {
      continue;
    }
    Elf_Data *data = elf_getdata(section, nullptr);
    const auto count = header.sh_size / header.sh_entsize;
    for (std::size_t k = 0; data != nullptr && k < count; ++k) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(k), &symbol) != nullptr &&
          GELF_ST_TYPE(symbol.st_info) == STT_OBJECT && symbol.st_size > 0) {
        sizes.emplace_back(symbol.st_value, symbol.st_size);
      }
    }
  }
  // size_unsized searches this by halves, so it must be in order of address, and of size among
  // equal addresses.
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// The sizes the DWARF left unknown, from the symbol table; a variable
// found in neither is named at its own address alone.
void size_unsized(std::vector<Variable> &variables, Elf *elf) {
  if (std::none_of(variables.begin(), variables.end(),
                   [](const Variable &v) { return v.size == 0; })) {
    return;
  }
  const auto sizes = object_sizes(elf);
  for (auto &v : variables) {
    if (v.size != 0) continue;
    // Paired with size 0, the key sorts before the entries at the same address, whose sizes are
    // above 0. The search thus lands on the smallest object there: 8 for entries of 8 and 48 bytes
    // at 0x4010.
    const auto at =
        std::lower_bound(sizes.begin(), sizes.end(), std::pair{v.address, std::uint64_t{0}});
    v.size = at != sizes.end() && at->first == v.address ? at->second : 1;
  }
}

// Every variable of static storage in the file's DWARF: at the top of its
// units or a namespace, and a function's static ones, walked without
// recursion.
std::vector<Variable> variables(Dwarf *dwarf) {
  std::vector<Variable> found;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    std::vector<Dwarf_Die> pending;
    Dwarf_Die child;
    if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr && dwarf_child(&cu, &child) == 0) {
      pending.push_back(child);
    }
    while (!pending.empty()) {
      Dwarf_Die die = pending.back();
      pending.pop_back();
      Dwarf_Die sibling;
      // The sibling is pushed before the child, so the child's subtree is finished first, and the
      // stack holds at most one waiting sibling for each level.
      if (dwarf_siblingof(&die, &sibling) == 0) pending.push_back(sibling);
      const int tag = dwarf_tag(&die);
      if (tag == DW_TAG_variable) {
        if (auto v = variable(die)) found.push_back(std::move(*v));
      } else if ((tag == DW_TAG_subprogram || tag == DW_TAG_lexical_block ||
                  tag == DW_TAG_namespace) &&
                 dwarf_child(&die, &child) == 0) {
        pending.push_back(child);
      }
    }
    offset = next;
  }
  std::sort(found.begin(), found.end(),
            [](const Variable &a, const Variable &b) { return a.address < b.address; });
  return found;
}

std::optional<Relro> relro_of(Elf *elf) {
  const auto relros = elf_headers::of_type(elf, PT_GNU_RELRO);
  if (relros.empty()) return std::nullopt;
  // The last, as the loader takes it.
  Relro relro{relros.back().p_vaddr, relros.back().p_memsz};
  for (const auto &load : elf_headers::of_type(elf, PT_LOAD)) {
    relro.image_end = std::max<std::uint64_t>(relro.image_end, load.p_vaddr + load.p_memsz);
  }
  return relro;
}

// The lowest and the highest address of the program's loaded segments.
std::optional<std::pair<std::uint64_t, std::uint64_t>> image_of(Elf *elf) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> image;
  for (const auto &phdr : elf_headers::of_type(elf, PT_LOAD)) {
    // The loader maps whole pages, so the start is rounded down to the segment's alignment: 0x3db0
    // with 0x1000 gives 0x3000. An alignment of 0 or 1 means none, and 0 would spoil the mask.
    const auto begin = phdr.p_align > 1 ? phdr.p_vaddr & ~(phdr.p_align - 1) : phdr.p_vaddr;
    const auto end = phdr.p_vaddr + phdr.p_memsz;
    if (!image) image = {begin, end};
    image->first = std::min(image->first, begin);
    image->second = std::max(image->second, end);
  }
  return image;
}

// The layout as the program's file tells it.
Layout read_layout(const strace::Trace &trace) {
  Layout layout;
  const auto *exec = strace::program_exec(trace);
  if (exec == nullptr) return layout;
  const auto program = strace::file_name(strace::exec_path(*exec));
  const auto path = program_file(trace, program);
  const File file(path);
  if (file.elf == nullptr || elf_kind(file.elf) != ELF_K_ELF) {
    layout.unnamed = "the program's file " + path + " cannot be read";
    return layout;
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(file.elf, &ehdr) == nullptr) {
    layout.unnamed = path + " has no ELF header";
    return layout;
  }
  // An ET_EXEC file runs at the addresses it was linked for, so its base is 0. Another kind is
  // placed at run time, and its base must be worked out from the trace.
  if (ehdr.e_type == ET_EXEC) {
    layout.base = 0;
  } else if (const auto relro = relro_of(file.elf)) {
    layout.base = load_base(trace, *relro, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  }
  const auto image = image_of(file.elf);
  if (!layout.base || !image) {
    // An image without loadable segments may still have a base. It is cleared so that saved()
    // takes no range from this layout.
    layout.base.reset();
    layout.unnamed = "where " + program + " was loaded is not in the trace";
    return layout;
  }
  layout.start = image->first;
  layout.end = image->second;
  // The base and the range are set by now, so a program without debug information still has its
  // place in memory known, though no variable's name.
  if (file.dwarf == nullptr) {
    layout.unnamed = program + " has no debug information (build it with -g)";
    return layout;
  }
  layout.variables = variables(file.dwarf);
  size_unsized(layout.variables, file.elf);
  return layout;
}

}  // namespace

// The loader makes the RELRO segment read-only after relocation, and that mprotect call betrays
// the base. With vaddr 0x3db0, memsz 0x250 and 4096-byte pages the segment spans 0x3000 to 0x4000,
// so mprotect(0x55ae569e7000, 4096, PROT_READ) gives 0x55ae569e4000. A library's segment of equal
// length matches too, so the candidates are then held against the program break.
std::optional<std::uint64_t> load_base(const strace::Trace &trace, const Relro &relro,
                                       std::uint64_t page) {
  const auto *exec = strace::program_exec(trace);
  if (exec == nullptr || page == 0 || (page & (page - 1)) != 0) return std::nullopt;
  const auto program = strace::file_name(strace::exec_path(*exec));
  const auto start = relro.vaddr & ~(page - 1);
  const auto end = (relro.vaddr + relro.memsz + page - 1) & ~(page - 1);
  std::set<std::uint64_t> bases;
  std::optional<std::uint64_t> first_break;
  // The exec must point into trace.calls, as its distance from the start serves as its index.
  // Earlier calls belong to the image it replaced.
  for (auto k = static_cast<std::size_t>(exec - trace.calls.data()) + 1; k < trace.calls.size();
       ++k) {
    const auto &call = trace.calls[k];
    if (call.pid != exec->pid) continue;
    // From here on an mprotect may be the program's own, so the search ends.
    if (program_runs(call, program) || strace::creates_thread(call)) break;
    if (call.name == "brk" && call.args.rfind("NULL)", 0) == 0 && !first_break) {
      first_break = numbers::to_number<std::uint64_t>(call.result, 16);
    }
    const auto protect = read_only(call);
    // The first test keeps the unsigned subtraction from wrapping below zero.
    if (protect && protect->address >= start && (protect->address - start) % page == 0 &&
        protect->length == end - start) {
      bases.insert(protect->address - start);
    }
  }
  // The kernel randomises the break up to 1 GiB past the image (32 MiB
  // for a 32-bit task).
  constexpr std::uint64_t break_range = std::uint64_t{1} << 30;
  // Without a break or an image end there is nothing to compare with, and the candidates all stay.
  if (first_break && relro.image_end != 0) {
    for (auto b = bases.begin(); b != bases.end();) {
      const auto image_end = *b + relro.image_end;
      // A library mapped above the break fails the first comparison, which also keeps the
      // subtraction from wrapping. The extra page allows for rounding.
      const bool after =
          *first_break >= image_end && *first_break - image_end <= break_range + page;
      b = after ? std::next(b) : bases.erase(b);
    }
  }
  // Two candidates left would be a guess, and a wrong base would give wrong names, so only a
  // single one is returned.
  if (bases.size() == 1) return *bases.begin();
  return std::nullopt;
}

Layout layout(const strace::Trace &trace) {
  auto layout = read_layout(trace);
  // The program's file could not give the names here, so what was saved within the trace stands in
  // for it.
  if (!layout.unnamed.empty() && trace.program) return layout_of(*trace.program);
  return layout;
}

// Keeps only the variables that the trace's futex calls or the addresses in `also` fall in, each
// once, and turns the file's addresses into those of the run.
strace::SavedProgram saved(const Layout &layout, const strace::Trace &trace,
                           const std::vector<std::uint64_t> &also) {
  strace::SavedProgram program;
  program.unnamed = layout.unnamed;
  if (!layout.base) return program;
  program.base = layout.base;
  program.start = *layout.base + layout.start;
  program.end = *layout.base + layout.end;
  const auto keep = [&](std::uint64_t address) {
    const auto *v = layout.at(address);
    if (v == nullptr ||
        std::any_of(program.variables.begin(), program.variables.end(),
                    [&v](const strace::Variable &kept) { return kept.address == v->address; })) {
      return;
    }
    program.variables.push_back({v->name, v->address, v->size});
  };
  for (const auto &call : trace.calls) {
    if (const auto futex = strace::futex(call)) keep(futex->address);
  }
  for (const auto address : also) keep(address);
  std::sort(
      program.variables.begin(), program.variables.end(),
      [](const strace::Variable &a, const strace::Variable &b) { return a.address < b.address; });
  // The base is added only after the last keep, which compares the kept addresses with the
  // layout's, still without it.
  for (auto &v : program.variables) v.address += *layout.base;
  return program;
}

// The reverse of saved(): with base 0x55ae569e4000, a variable saved at 0x55ae569e8010 is again at
// 0x4010. Element sizes are not saved, so they keep their default here.
Layout layout_of(const strace::SavedProgram &program) {
  Layout layout;
  layout.unnamed = program.unnamed;
  if (!program.base) return layout;
  layout.base = program.base;
  layout.start = program.start - *program.base;
  layout.end = program.end - *program.base;
  for (const auto &v : program.variables) {
    // An address below the base would wrap round to a huge offset when the base is taken off.
    if (v.address < *program.base) continue;
    layout.variables.push_back({v.name, v.address - *program.base, v.size});
  }
  std::sort(layout.variables.begin(), layout.variables.end(),
            [](const Variable &a, const Variable &b) { return a.address < b.address; });
  return layout;
}

}  // namespace objects
