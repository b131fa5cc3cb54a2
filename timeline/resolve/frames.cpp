// SPDX-License-Identifier: MIT
#include "resolve/frames.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "program_headers.hpp"
#include "resolve/dwarf_file.hpp"

namespace objects {
namespace {

// The processor's registers as the DWARF numbers them, and what its call
// instruction does to the stack pointer.
struct Machine {
  unsigned sp = 0;
  unsigned fp = 0;
  std::uint64_t pushed = 0;  // bytes the call pushed (the return address, on x86-64)
};

std::optional<Machine> machine_of(Elf *elf) {
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return std::nullopt;
  constexpr unsigned rbp = 6;
  constexpr unsigned rsp = 7;
  constexpr unsigned x29 = 29;
  constexpr unsigned aarch64_sp = 31;
  if (ehdr.e_machine == EM_X86_64) return Machine{rsp, rbp, 8};
  if (ehdr.e_machine == EM_AARCH64) return Machine{aarch64_sp, x29, 0};
  return std::nullopt;
}

// A register and an offset from it: one DW_OP_bregN (or DW_OP_bregx).
struct RegisterOffset {
  unsigned reg = 0;
  std::int64_t offset = 0;
};

std::optional<RegisterOffset> register_offset(const Dwarf_Op &op) {
  if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) {
    return RegisterOffset{static_cast<unsigned>(op.atom - DW_OP_breg0),
                          static_cast<std::int64_t>(op.number)};
  }
  if (op.atom == DW_OP_bregx) {
    return RegisterOffset{static_cast<unsigned>(op.number), static_cast<std::int64_t>(op.number2)};
  }
  if (op.atom >= DW_OP_reg0 && op.atom <= DW_OP_reg31) {
    return RegisterOffset{static_cast<unsigned>(op.atom - DW_OP_reg0), 0};
  }
  return std::nullopt;
}

// What a register and offset are from, where it is the stack or frame
// pointer.
std::optional<Local::Base> base_of(unsigned reg, const Machine &machine) {
  if (reg == machine.sp) return Local::Base::stack_pointer;
  if (reg == machine.fp) return Local::Base::frame_pointer;
  return std::nullopt;
}

std::optional<Dwarf_Die> type_of(Dwarf_Die &die) {
  Dwarf_Attribute attribute;
  Dwarf_Die type;
  if (dwarf_attr_integrate(&die, DW_AT_type, &attribute) == nullptr ||
      dwarf_formref_die(&attribute, &type) == nullptr) {
    return std::nullopt;
  }
  return type;
}

std::string name_of(Dwarf_Die &die) {
  Dwarf_Attribute attribute;
  const char *name = dwarf_formstring(dwarf_attr_integrate(&die, DW_AT_name, &attribute));
  return name != nullptr ? name : "";
}

// The members of a structure, each a local of its own named by its path
// ("shared.lock"), nested structures' too. A member whose name is
// reserved (a leading underscore: a library's insides, such as
// std::mutex's) is left inside the object that holds it, and so is a
// union's (pthread_mutex_t is one).
void add_members(std::vector<Local> &locals, const Local &variable, Dwarf_Die variable_type) {
  constexpr int deepest = 4;
  struct Pending {
    Local whole;
    Dwarf_Die type;
    int depth;
  };
  std::vector<Pending> pending = {{variable, variable_type, 0}};
  while (!pending.empty()) {
    const auto [whole, type, depth] = pending.back();
    pending.pop_back();
    auto structure = underlying(type);
    if (!structure || depth > deepest ||
        (dwarf_tag(&*structure) != DW_TAG_structure_type &&
         dwarf_tag(&*structure) != DW_TAG_class_type)) {
      continue;
    }
    Dwarf_Die member;
    if (dwarf_child(&*structure, &member) != 0) continue;
    do {
      if (dwarf_tag(&member) != DW_TAG_member) continue;
      const auto name = name_of(member);
      Dwarf_Attribute attribute;
      Dwarf_Word at = 0;
      auto member_type = type_of(member);
      Dwarf_Word size = 0;
      if (name.empty() || name.front() == '_' || !member_type ||
          dwarf_attr(&member, DW_AT_data_member_location, &attribute) == nullptr ||
          dwarf_formudata(&attribute, &at) != 0 ||
          dwarf_aggregate_size(&*member_type, &size) != 0 || at + size > whole.size) {
        continue;
      }
      Local piece = whole;
      piece.name = whole.name + "." + name;
      piece.offset = whole.offset + static_cast<std::int64_t>(at);
      piece.size = size;
      piece.element = element_size(*member_type);
      locals.push_back(piece);
      pending.push_back({piece, *member_type, depth + 1});
    } while (dwarf_siblingof(&member, &member) == 0);
  }
}

// Where the function's frame base is at `pc`: its DW_AT_frame_base, the
// canonical frame address (GCC's) or a register and offset (Clang's).
std::optional<RegisterOffset> frame_base(Dwarf_Die &function, Dwarf_Addr pc, const Machine &machine,
                                         Local::Base &base) {
  Dwarf_Attribute attribute;
  Dwarf_Op *expression = nullptr;
  std::size_t length = 0;
  if (dwarf_attr_integrate(&function, DW_AT_frame_base, &attribute) == nullptr ||
      dwarf_getlocation_addr(&attribute, pc, &expression, &length, 1) != 1 || length != 1) {
    return std::nullopt;
  }
  if (expression[0].atom == DW_OP_call_frame_cfa) {
    base = Local::Base::cfa;
    return RegisterOffset{};
  }
  const auto at = register_offset(expression[0]);
  const auto from = at ? base_of(at->reg, machine) : std::nullopt;
  if (!from) return std::nullopt;
  base = *from;
  return at;
}

// A local variable (or parameter) kept in the frame at `pc`: DW_OP_fbreg,
// or an offset from the stack or frame pointer.
std::optional<Local> local_of(Dwarf_Die &die, Dwarf_Addr pc, const Machine &machine,
                              const std::optional<RegisterOffset> &frame, Local::Base frame_from) {
  Dwarf_Attribute attribute;
  Dwarf_Op *expression = nullptr;
  std::size_t length = 0;
  if (dwarf_attr_integrate(&die, DW_AT_location, &attribute) == nullptr ||
      dwarf_getlocation_addr(&attribute, pc, &expression, &length, 1) != 1 || length != 1) {
    return std::nullopt;
  }
  Local local;
  local.name = name_of(die);
  if (expression[0].atom == DW_OP_fbreg) {
    if (!frame) return std::nullopt;
    local.base = frame_from;
    local.offset = frame->offset + static_cast<std::int64_t>(expression[0].number);
  } else if (const auto at = register_offset(expression[0]);
             at && expression[0].atom != DW_OP_regx &&
             !(expression[0].atom >= DW_OP_reg0 && expression[0].atom <= DW_OP_reg31)) {
    const auto from = base_of(at->reg, machine);
    if (!from) return std::nullopt;
    local.base = *from;
    local.offset = at->offset;
  } else {
    return std::nullopt;  // in a register, at a fixed address (a static), or computed
  }
  auto type = type_of(die);
  Dwarf_Word size = 0;
  if (local.name.empty() || !type || dwarf_aggregate_size(&*type, &size) != 0 || size == 0) {
    return std::nullopt;
  }
  local.size = size;
  local.element = element_size(*type);
  return local;
}

// The loaded segments' file addresses and offsets, for a function's code
// as strace -k's frames give it (offsets in the file).
struct Segment {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::vector<Segment> segments_of(Elf *elf) {
  std::vector<Segment> loaded;
  for (const auto &load : elf_headers::of_type(elf, PT_LOAD)) {
    loaded.push_back({load.p_vaddr, load.p_filesz, load.p_offset});
  }
  return loaded;
}

// The function's code, in file offsets.
std::vector<std::pair<std::uint64_t, std::uint64_t>> code_of(Dwarf_Die &function,
                                                             const std::vector<Segment> &loaded) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> code;
  Dwarf_Addr base = 0;
  Dwarf_Addr start = 0;
  Dwarf_Addr end = 0;
  for (ptrdiff_t at = dwarf_ranges(&function, 0, &base, &start, &end); at > 0;
       at = dwarf_ranges(&function, at, &base, &start, &end)) {
    for (const auto &segment : loaded) {
      if (start >= segment.address && end <= segment.address + segment.size) {
        code.emplace_back(start - segment.address + segment.offset,
                          end - segment.address + segment.offset);
      }
    }
  }
  return code;
}

class Placer {
 public:
  Placer(const File &file, const Machine &machine)
      : file_(file), machine_(machine), loaded_(segments_of(file.elf)) {
    eh_frame_ = dwarf_getcfi_elf(file.elf);
    debug_frame_ = file.dwarf != nullptr ? dwarf_getcfi(file.dwarf) : nullptr;
  }
  ~Placer() {
    if (eh_frame_ != nullptr) dwarf_cfi_end(eh_frame_);
  }
  Placer(const Placer &) = delete;
  Placer &operator=(const Placer &) = delete;

  // The canonical frame address's rule at the file address `pc`.
  std::optional<RegisterOffset> cfa_rule(Dwarf_Addr pc) {
    if (const auto known = rules_.find(pc); known != rules_.end()) return known->second;
    std::optional<RegisterOffset> rule;
    for (Dwarf_CFI *cfi : {eh_frame_, debug_frame_}) {
      Dwarf_Frame *frame = nullptr;
      if (cfi == nullptr || dwarf_cfi_addrframe(cfi, pc, &frame) != 0) continue;
      Dwarf_Op *ops = nullptr;
      std::size_t count = 0;
      if (dwarf_frame_cfa(frame, &ops, &count) == 0 && count == 1) rule = register_offset(ops[0]);
      std::free(frame);  // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc'd frame
      if (rule && !base_of(rule->reg, machine_)) rule.reset();
      if (rule) break;
    }
    rules_.emplace(pc, rule);
    return rule;
  }

  // The scope of the program's code at the file address `pc`, in
  // `scopes`: the locals of its innermost scopes out to its function's.
  std::optional<std::size_t> scope(Dwarf_Addr pc, std::vector<Scope> &scopes) {
    if (const auto known = at_pc_.find(pc); known != at_pc_.end()) return known->second;
    const auto found = read_scope(pc, scopes);
    at_pc_.emplace(pc, found);
    return found;
  }

 private:
  std::optional<std::size_t> read_scope(Dwarf_Addr pc, std::vector<Scope> &scopes) {
    Dwarf_Die cu;
    Dwarf_Die *dies = nullptr;
    if (file_.dwarf == nullptr || !unit_at(file_.dwarf, pc, cu)) {
      return std::nullopt;
    }
    const int count = dwarf_getscopes(&cu, pc, &dies);
    if (count <= 0) return std::nullopt;
    std::optional<std::size_t> found;
    int function = -1;
    for (int k = 0; k < count && function < 0; ++k) {
      if (dwarf_tag(&dies[k]) == DW_TAG_subprogram) function = k;
    }
    const auto innermost = dwarf_dieoffset(&dies[0]);
    if (const auto same = by_die_.find(innermost); same != by_die_.end()) {
      found = same->second;
    } else if (function >= 0) {
      Scope scope;
      scope.function = name_of(dies[function]);
      scope.code = code_of(dies[function], loaded_);
      Local::Base frame_from = Local::Base::cfa;
      const auto frame = frame_base(dies[function], pc, machine_, frame_from);
      for (int k = 0; k <= function; ++k) {
        Dwarf_Die child;
        if (dwarf_child(&dies[k], &child) != 0) continue;
        do {
          const int tag = dwarf_tag(&child);
          if (tag != DW_TAG_variable && tag != DW_TAG_formal_parameter) continue;
          if (auto local = local_of(child, pc, machine_, frame, frame_from)) {
            scope.locals.push_back(*local);
            if (auto type = type_of(child)) add_members(scope.locals, *local, *type);
          }
        } while (dwarf_siblingof(&child, &child) == 0);
      }
      if (!scope.function.empty() && !scope.locals.empty()) {
        found = scopes.size();
        scopes.push_back(std::move(scope));
      }
      by_die_.emplace(innermost, found);
    }
    std::free(dies);  // NOLINT(cppcoreguidelines-no-malloc): libdw's malloc'd array
    return found;
  }

  const File &file_;
  Machine machine_;
  std::vector<Segment> loaded_;
  Dwarf_CFI *eh_frame_ = nullptr;
  Dwarf_CFI *debug_frame_ = nullptr;
  std::map<Dwarf_Addr, std::optional<RegisterOffset>> rules_;
  std::map<Dwarf_Addr, std::optional<std::size_t>> at_pc_;
  std::map<Dwarf_Off, std::optional<std::size_t>> by_die_;
};

// Whether a futex word of the trace lies outside the program's image:
// only then can a frame name one.
bool waits_outside(const Layout &layout, const strace::Trace &trace) {
  return std::any_of(trace.calls.begin(), trace.calls.end(), [&](const strace::Call &call) {
    const auto futex = strace::futex(call);
    return futex && layout.outside(futex->address);
  });
}

}  // namespace

void add_frames(Layout &layout, const strace::Trace &trace,
                const std::vector<perf::Event> &events) {
  const bool probed = std::any_of(events.begin(), events.end(), [](const perf::Event &e) {
    return e.kind == perf::Kind::call && e.sp != 0;
  });
  if (!probed || !layout.base || !waits_outside(layout, trace)) return;
  const auto *exec = strace::program_exec(trace);
  if (exec == nullptr) return;
  const File file(program_file(trace, strace::file_name(strace::exec_path(*exec))));
  const auto machine = file.elf != nullptr ? machine_of(file.elf) : std::nullopt;
  if (!machine || file.dwarf == nullptr) return;
  Placer placer(file, *machine);
  const auto base = *layout.base;
  for (std::size_t k = 0; k < events.size(); ++k) {
    const auto &e = events[k];
    if (e.kind != perf::Kind::call || e.sp == 0) continue;
    Frame frame;
    frame.event = k;
    frame.sp = e.sp + machine->pushed;
    frame.fp = e.fp;
    // The call instruction, just before the return address, in the
    // program's code.
    const bool own =
        e.caller > base && e.caller - base > layout.start && e.caller - base <= layout.end;
    const Dwarf_Addr pc = e.caller - base - 1;
    const auto rule = own ? placer.cfa_rule(pc) : std::nullopt;
    const auto scope = rule ? placer.scope(pc, layout.scopes) : std::nullopt;
    if (rule && scope) {
      const auto from = rule->reg == machine->sp ? frame.sp : frame.fp;
      frame.cfa = from + static_cast<std::uint64_t>(rule->offset);
      frame.scope = *scope;
    }
    layout.frames.push_back(frame);
  }
}

}  // namespace objects
