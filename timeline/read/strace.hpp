// SPDX-License-Identifier: MIT
// Reads what `strace -f -o FILE` writes (with or without -ttt timestamps):
// one system call of one thread a line, put back together where strace split
// it into "<unfinished ...>" and "<... name resumed>" around other threads'
// calls, and the fields of the calls that the timeline and the tests look at.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "read/reading.hpp"

namespace strace {

using reading::ParseError;

// One frame of a call's user-space stack, as `strace -k` prints it:
// " > /usr/lib/x86_64-linux-gnu/libc.so.6(__write+0x14) [0x10e0b4]". The
// address is an offset into the module's file. A trace the timeline tool
// saved carries each frame of the program resolved: " exit-demo/main.cpp:51"
// after it, or " ?" where the program has no line information there, and
// the function its call instruction called where that was read:
// " -> pthread_mutex_unlock"; and each library frame that was named, its
// true name: " = start_thread".
struct Frame {
  std::string module;
  std::string symbol;        // as strace named it, demangled; empty where it had none
  std::uint64_t offset = 0;  // from the symbol
  std::uint64_t address = 0;
  bool resolved = false;  // looked up in the module's debug information
  std::string file;       // where resolved and found: the source file, and its line
  int line = 0;
  // The function the frame lies in, as resolve/ named it: a library's from
  // its full symbol table (strace's symbol is the nearest one the library
  // exports, often another function's), the program's as strace named it;
  // empty where it cannot be told.
  std::string function;
  // A frame of the program's that a library frame lies inside: the function
  // its call instruction called (resolve/calls), which a tail call may have
  // left without a frame of its own; empty where it cannot be told.
  std::string called;
};

struct Call {
  long pid = 0;
  std::int64_t start_us = -1;  // when it was entered; -1 where the trace has no times
  std::int64_t end_us = -1;    // when it returned: its resumed half, or start_us + took_us
  std::int64_t took_us = -1;   // how long it took, where strace -T said; -1 where not
  std::string name;
  std::string text;          // everything after "name(", both halves joined
  std::string args;          // text up to the result: "1, \"Hi\\n\", 3)"
  std::string result;        // what follows the last " = ", "?" for no return
  bool split = false;        // strace wrote it in two halves
  bool returned = true;      // false for a call that was never resumed
  std::size_t line = 0;      // where it was entered, from 1: strace writes in time order
  std::size_t end_line = 0;  // where it returned
  std::vector<Frame> stack;  // innermost first, where strace -k printed one
};

// "+++ exited with N +++" or "+++ killed by SIGNAL +++": a process's end.
struct End {
  long pid = 0;
  std::int64_t us = -1;
  std::string what;  // "exited with 0", "killed by SIGKILL"
  std::size_t line = 0;
};

// "--- SIGSEGV {si_signo=SIGSEGV, si_code=SEGV_MAPERR, si_addr=NULL} ---":
// a signal that reached a thread, with the stack strace -k printed under
// it (where it was a fault, the faulting instruction innermost).
struct Signal {
  long pid = 0;
  std::int64_t us = -1;
  std::string name;  // "SIGSTOP"
  std::size_t line = 0;
  std::string details;       // within the braces: "si_signo=SIGSEGV, si_code=SEGV_MAPERR, ..."
  std::vector<Frame> stack;  // innermost first, where strace -k printed one
};

// What a trace the timeline tool saved keeps of the program's variables,
// so that it names the run's objects where the program's file is gone: a
// few lines of their own under the program's execve, in " > " as stack
// lines are (an older reader notes the first as no frame of strace's, and
// reads on), none a frame:
//   " > the program at 0x55d0c0a00000-0x55d0c0a05010, loaded at 0x55d0c0a00000"
//   " > the program's variable gate at 0x55d0c0a04040, 4 bytes"
//   " > the program's variables unnamed: REASON"
// Only the variables that the run's futex words lay in are kept, at their
// addresses in the run; a name ends at the last " at 0x".
struct Variable {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};
struct SavedProgram {
  std::optional<std::uint64_t> base;  // where the program was loaded, where that was known
  std::uint64_t start = 0;            // its image in the run, where base is known
  std::uint64_t end = 0;
  std::vector<Variable> variables;
  std::string unnamed;  // why nothing could be named, where nothing could
};

struct Trace {
  std::vector<Call> calls;  // in the order they were entered
  std::vector<End> ends;
  std::vector<Signal> signals;
  // The first stack line that was not strace's, or that followed no call
  // or signal:
  // stacks are drawn where they can be, and this says what was left out.
  std::optional<std::string> stack_problem;
  // Where the trace was saved by the tool with them, its program's variables.
  std::optional<SavedProgram> program;
};

// Throws ParseError naming the first line that is not strace's, or that
// no real trace holds: a thread id beyond the kernel's range, a time later
// than the year 2286 or earlier than the line before, a line with a time
// among lines without or the other way round. The fields below read
// numbers that do not fit as no value.
Trace parse(const std::vector<std::string> &lines);
// The same for a whole file's contents; a last line without its newline
// means the trace was cut off, and is refused, and so are bytes that are
// not text and a line longer than reading::longest_line.
Trace parse_text(const std::string &text);
// The same for a file, a named pipe or a pipe, opened and read once, in a
// stream (reading::each_line_of); `text`, where given, receives what was
// read. The file's errors name it.
Trace parse_file(const std::string &path, std::string *text = nullptr);

// A stack frame line, without its leading " > "; nothing where it is not one.
std::optional<Frame> frame(const std::string &line);
// The frame as a saved trace holds it, with its resolution where it has one.
std::string frame_line(const Frame &frame);
// One line of a saved program's variables, without its leading " > ", read
// into `program`; false (and `program` as it was) where it is not one.
bool program_line(const std::string &line, SavedProgram &program);
// The lines that keep `program`, each with its leading " > ".
std::vector<std::string> program_lines(const SavedProgram &program);

// The frame's name as it is shown: its function, or where that is not
// known, its module and file offset: "libc.so.6+0x891f5".
std::string frame_name(const Frame &frame);

// The fields of one call.
std::optional<long> number(const Call &call);        // a result that is a number
std::optional<std::string> error(const Call &call);  // "EAGAIN" from "-1 EAGAIN (...)"
std::optional<std::uint64_t> child_tid(
    const Call &call);                  // clone3's child_tid, clone's child_tidptr
bool creates_thread(const Call &call);  // clone or clone3 with CLONE_THREAD
// A call that made a process: fork, vfork, or clone or clone3 without
// CLONE_THREAD, that returned the child's pid (in the parent).
bool creates_process(const Call &call);
// An execve (or execveat) that replaced the caller's program.
bool replaces_program(const Call &call);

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
std::optional<Write> write(const Call &call);  // write(2), and writev(2)'s buffers in order

// One of a signal's details, as strace wrote it: "SEGV_MAPERR" for
// "si_code", "NULL" or "0x10" for "si_addr", "1234" for "si_pid".
std::optional<std::string> signal_field(const Signal &signal, const std::string &name);
// The signal a kill, tkill or tgkill call sends, and the process (kill)
// or thread it sends it to; nothing for another call.
struct Kill {
  long target = 0;
  bool thread = false;  // tkill and tgkill: a thread; kill: a process
  std::string signal;   // "SIGABRT"
};
std::optional<Kill> kill(const Call &call);

// The exit code of exit or exit_group.
std::optional<int> exit_code(const Call &call);

// The program's own execve: the first thread's last one that succeeded
// before it writes or makes a thread (a launcher such as taskset execs it);
// nullptr where there is none.
const Call *program_exec(const Trace &trace);
// The file an execve ran, as the trace names it: "/path/to/multiexample".
std::string exec_path(const Call &execve);
// "multiexample" for "/path/to/multiexample".
std::string file_name(const std::string &path);

}  // namespace strace
