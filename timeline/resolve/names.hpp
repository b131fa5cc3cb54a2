// SPDX-License-Identifier: MIT
// The true name of the function each library frame lies in. strace -k names
// a frame by the nearest symbol that the library's file holds, and a
// stripped library (the C library) holds only those it exports: inside it
// start_thread shows as pthread_condattr_setpshared+0x515. The library's
// full symbol table, in its debug file where that is installed (found by
// build-id under /usr/lib/debug: Debian's libc6-dbg), gives the function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "read/strace.hpp"

namespace names {

// One library file, opened once for every lookup.
class Library {
 public:
  // Throws std::runtime_error where it cannot be read as ELF.
  explicit Library(const std::string &path);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  // The function that holds the instruction before this file offset (a
  // frame's return address), by the library's full symbol table, its own or
  // its debug file's; nothing where only its exported symbols are known.
  [[nodiscard]] std::optional<std::string> function_at(std::uint64_t file_offset) const;
  // Whether strace, reading this file, names the frame as the trace does:
  // the same symbol and offset. Then this is very likely the file the
  // trace was recorded with.
  [[nodiscard]] bool agrees(const strace::Frame &frame) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Whether `a` is the better of two names of one function: a symbol table
// holds several for many of the C library's ("pthread_cond_wait@@GLIBC_2.3.2",
// "___pthread_cond_wait", "__GI___pthread_cond_wait"). The name a learner
// calls it by wins: fewer leading underscores, then a global over a weak
// over a local one, then the shorter, then the first in order. Versions
// ("@GLIBC_2.2.5") are left off before.
bool better_name(const std::string &a, int a_binding, const std::string &b, int b_binding);

// Names each frame of the trace not named yet (strace::Frame::function):
// the program's (files named `program`) by strace's own name, which is
// from the program's own symbol table; a library's by its true name.
// `recorded`: the trace was recorded just now, with these very files;
// else a library's frame is named only where the local file agrees with
// strace's name for it.
void name_frames(strace::Trace &trace, const std::string &program, bool recorded);

}  // namespace names
