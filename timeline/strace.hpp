// SPDX-License-Identifier: MIT
// Reads what `strace -f -o FILE` writes (with or without -ttt timestamps):
// one system call of one thread a line, put back together where strace split
// it into "<unfinished ...>" and "<... name resumed>" around other threads'
// calls, and the fields of the calls that the timeline and the tests look at.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reading.hpp"

namespace strace {

using reading::ParseError;

struct Call {
  long pid = 0;
  std::int64_t start_us = -1;  // when it was entered; -1 where the trace has no times
  std::int64_t end_us = -1;    // when it returned (its resumed half), or start_us
  std::string name;
  std::string text;          // everything after "name(", both halves joined
  std::string args;          // text up to the result: "1, \"Hi\\n\", 3)"
  std::string result;        // what follows the last " = ", "?" for no return
  bool split = false;        // strace wrote it in two halves
  bool returned = true;      // false for a call that was never resumed
  std::size_t line = 0;      // where it was entered, from 1: strace writes in time order
  std::size_t end_line = 0;  // where it returned
};

// "+++ exited with N +++" or "+++ killed by SIGNAL +++": a process's end.
struct End {
  long pid = 0;
  std::int64_t us = -1;
  std::string what;  // "exited with 0", "killed by SIGKILL"
  std::size_t line = 0;
};

struct Signal {
  long pid = 0;
  std::int64_t us = -1;
  std::string name;  // "SIGSTOP"
  std::size_t line = 0;
};

struct Trace {
  std::vector<Call> calls;  // in the order they were entered
  std::vector<End> ends;
  std::vector<Signal> signals;
};

// Throws ParseError naming the first line that is not strace's, or that
// no real trace holds: a thread id beyond the kernel's range, a time later
// than the year 2286 or earlier than the line before, a line with a time
// among lines without or the other way round. The fields below read
// numbers that do not fit as no value.
Trace parse(const std::vector<std::string> &lines);
// The same for a whole file's contents; a last line without its newline
// means the trace was cut off, and is refused, and so are bytes that are
// not text. The file's errors name it.
Trace parse_text(const std::string &text);
Trace parse_file(const std::string &path);

// The fields of one call.
std::optional<long> number(const Call &call);        // a result that is a number
std::optional<std::string> error(const Call &call);  // "EAGAIN" from "-1 EAGAIN (...)"
std::optional<std::uint64_t> child_tid(
    const Call &call);                  // clone3's child_tid, clone's child_tidptr
bool creates_thread(const Call &call);  // clone or clone3 with CLONE_THREAD

struct Futex {
  std::uint64_t address = 0;
  std::string op;  // "FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME"
  long long value = 0;
};
std::optional<Futex> futex(const Call &call);
bool is_wait(const Futex &futex);  // FUTEX_WAIT or FUTEX_WAIT_BITSET, private or not

struct Write {
  int fd = -1;
  std::string data;  // the bytes, strace's escapes undone
  bool cut = false;  // strace printed only the start of it (-s)
};
std::optional<Write> write(const Call &call);  // write(2)

// The exit code of exit or exit_group.
std::optional<int> exit_code(const Call &call);

}  // namespace strace
