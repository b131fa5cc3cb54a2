// SPDX-License-Identifier: MIT
// The function the program called, read from the call instruction it
// executed. The frame just inside the program's own on a stack is not
// always it: a public function that ends in a tail call to an internal one
// (pthread_mutex_unlock to __pthread_mutex_unlock_usercnt, pthread_join to
// __pthread_clockjoin_ex) leaves no frame of its own. The instruction just
// before the program's return address names it: a call to a PLT entry,
// whose relocation names the symbol, or through a GOT slot (-fno-plt),
// or to a function of the program's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "read/strace.hpp"

namespace calls {

// The instruction sets whose calls are read.
enum class Machine { x86_64, aarch64 };

// Where a call instruction went: to an address, or through the pointer in
// a slot (x86-64's `call *slot(%rip)`).
struct Target {
  std::uint64_t address = 0;
  bool through_slot = false;
};

// The call instruction that ends at `return_address`, `before` being the
// bytes just before it (its last byte the one before the return address):
// x86-64 `e8 rel32` or `ff 15 disp32`; arm64 `bl imm26`. Nothing where
// those bytes are no such call.
[[nodiscard]] std::optional<Target> decode_call(Machine machine,
                                                std::span<const std::uint8_t> before,
                                                std::uint64_t return_address);

// The GOT slot a PLT entry at `address` jumps through, from the entry's
// first bytes: x86-64 `jmp *slot(%rip)` (`ff 25`), after an endbr64 and a
// bnd prefix where the entry has them; arm64 `adrp x16` and `ldr x17,
// [x16, #off]`, after a `bti c` where it has one.
[[nodiscard]] std::optional<std::uint64_t> plt_slot(Machine machine,
                                                    std::span<const std::uint8_t> entry,
                                                    std::uint64_t address);

// One program file, read once for every lookup.
class Program {
 public:
  // Throws std::runtime_error where it cannot be read as an ELF file of an
  // instruction set above.
  explicit Program(const std::string &path);
  ~Program();
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  // The function that the call before this file offset (a frame's return
  // address) called: the symbol of the PLT entry or GOT slot it went
  // through, or the program's own function it went to.
  [[nodiscard]] std::optional<std::string> called_before(std::uint64_t file_offset) const;
  // The name of the function at an address of the file (a call's target):
  // a PLT entry's symbol, or a function's own.
  [[nodiscard]] std::optional<std::string> function_at(std::uint64_t address) const;
  // Whether the file's symbols name this frame as strace did, the same
  // symbol and offset: then it is very likely the file the trace was
  // recorded with.
  [[nodiscard]] bool agrees(const strace::Frame &frame) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Each of the program's frames (files named `program`) that a library
// frame lies inside gets the function its call instruction called
// (strace::Frame::called), each file read once. `recorded`: the trace was
// recorded just now, with these very files; else only a file that agrees
// with strace's names for its frames is read.
void name_calls(strace::Trace &trace, const std::string &program, bool recorded);

}  // namespace calls
