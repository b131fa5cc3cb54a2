// SPDX-License-Identifier: MIT
// Which of the program's variables an address of the run lies in: its
// global and static variables from the DWARF (libdw), placed where the
// loader put the program, and the local variables of the stack frames
// that the uprobes saw call the thread library (resolve/frames.hpp). The
// load address is read off the trace, never guessed: the loader makes the
// program's RELRO pages read-only with one mprotect before main runs,
// whose address less the segment's page start is the program's base. A
// trace the tool saved carries what of this its run needs
// (strace::SavedProgram), for where the file is gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "read/strace.hpp"

namespace objects {

// A variable of static storage, at its address in the file.
struct Variable {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t element = 0;  // an array's (of one dimension): the size of each element
};

// What an address of the variable names: the variable, or its element.
inline std::string element_name(const Variable &v, std::uint64_t offset) {
  if (v.element == 0) return v.name;
  return v.name + "[" + std::to_string((offset - v.address) / v.element) + "]";
}

// A local variable of a function, or a member of one ("shared.lock"),
// where its frame keeps it: `offset` bytes from the frame's base.
struct Local {
  enum class Base { cfa, frame_pointer, stack_pointer };
  std::string name;
  Base base = Base::cfa;
  std::int64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t element = 0;  // an array's: the size of each element
};

// A function at one of its instructions: the locals in scope there, and
// the function's code, as file offsets (as strace -k's frames give them).
struct Scope {
  std::string function;
  std::vector<Local> locals;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> code;  // [start, end)
};

// The frame of the program that made a probed call: its stack pointer at
// the call, and where the call frame information places it, its
// canonical frame address (the stack pointer before the call that
// entered it) and its scope.
struct Frame {
  std::size_t event = 0;  // the call's, among the scheduler's events
  std::uint64_t sp = 0;   // the caller's stack pointer, at the call
  std::uint64_t fp = 0;   // its frame pointer
  std::uint64_t cfa = 0;  // 0 where unknown
  std::size_t scope = 0;  // in Layout::scopes, where `cfa` is known
};

struct Layout {
  std::optional<std::uint64_t> base;  // where the program was loaded; 0 for a fixed one (ET_EXEC)
  std::uint64_t start = 0;            // its image, from its loaded segments, in the file's terms
  std::uint64_t end = 0;
  std::vector<Variable> variables;  // by address
  std::string unnamed;              // where nothing can be named: why
  // The probed calls' frames, where a futex word lay outside the program's
  // image and the frames could be placed.
  std::vector<Scope> scopes;
  std::vector<Frame> frames;

  // Whether the run's address is known to lie outside the program's
  // image (on a stack, the heap, in a library): no variable of it.
  [[nodiscard]] bool outside(std::uint64_t address) const {
    return base && (address < *base + start || address >= *base + end);
  }

  // The variable whose storage holds the run's address, or nullptr.
  // (`name` tells its element: "forks[2]".)
  [[nodiscard]] const Variable *at(std::uint64_t address) const {
    if (!base || address < *base) return nullptr;
    const auto offset = address - *base;
    for (const auto &v : variables) {
      if (offset >= v.address && offset - v.address < v.size) return &v;
    }
    return nullptr;
  }
  // The frame's locals, each at its address in the run.
  [[nodiscard]] std::vector<Variable> locals(const Frame &frame) const {
    std::vector<Variable> placed;
    if (frame.cfa == 0 || frame.scope >= scopes.size()) return placed;
    for (const auto &local : scopes[frame.scope].locals) {
      const auto from = local.base == Local::Base::cfa             ? frame.cfa
                        : local.base == Local::Base::frame_pointer ? frame.fp
                                                                   : frame.sp;
      placed.push_back(
          {local.name, from + static_cast<std::uint64_t>(local.offset), local.size, local.element});
    }
    return placed;
  }
  // The name of what holds the address: "gate", "forks[2]"; empty where
  // no variable does.
  [[nodiscard]] std::string name(std::uint64_t address) const {
    const auto *v = at(address);
    return v != nullptr ? element_name(*v, address - *base) : std::string();
  }
};

// The program's PT_GNU_RELRO segment, as its program headers give it,
// and where its loaded image ends (the last PT_LOAD's end), 0 unknown.
struct Relro {
  std::uint64_t vaddr = 0;
  std::uint64_t memsz = 0;
  std::uint64_t image_end = 0;
};

// The program's base, from the mprotect of its RELRO pages that its own
// thread made before main ran: one whose address less the segment's page
// start is page-aligned and whose length covers the segment's pages
// exactly, pages being `page` bytes (this machine's: a trace of a machine
// with pages of another size names no variables). Libraries' RELRO pages
// may be as long (one page each, often): where the trace holds the
// kernel's first program break (the loader's brk(NULL)), which the kernel
// places after the program's image, within 1 GiB of its end, only a base
// that puts the image there counts. Where none matches, or where matches
// disagree, there is none.
std::optional<std::uint64_t> load_base(const strace::Trace &trace, const Relro &relro,
                                       std::uint64_t page);

// The layout of the trace's program, read from its file (a frame's module,
// else the execve's path); where that names nothing and the trace was
// saved with the program's variables, theirs.
Layout layout(const strace::Trace &trace);

// What a saved trace keeps of the layout: where the program lay, why
// nothing could be named, and the variables its futex words lay in, and
// those the `also` addresses lie in (the probed calls' objects).
strace::SavedProgram saved(const Layout &layout, const strace::Trace &trace,
                           const std::vector<std::uint64_t> &also = {});
// The layout a saved trace kept.
Layout layout_of(const strace::SavedProgram &program);

}  // namespace objects
