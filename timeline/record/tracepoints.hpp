// SPDX-License-Identifier: MIT
// The scheduler's tracepoints that the timeline records, and the fields each
// carries, as the kernel's format names them: written once, for both
// recorders (the filters they ask the kernel for) and for the reader of
// their events, typed (the tracing file system's records) or as perf
// script prints them. The events they fill are on the kernel's monotonic
// clock (perf record -k mono), or on the wall clock (the tracing instance's,
// put on it by the tool's marks).
#pragma once

#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tracepoints {

enum class Kind {
  sched_switch,  // prev_pid left the CPU in prev_state, next_pid took it
  wakeup,        // pid became runnable
  waking,        // the task on the CPU (tid), the waker, began to wake pid
  wakeup_new,    // pid, just created, became runnable
  migrate,       // pid moved from orig_cpu to dest_cpu
  exec,          // pid's execve replaced its program
  write,         // tid entered write(2) on fd
  exit_entry,    // tid entered exit(2) or exit_group(2)
  runtime,       // the kernel accounted runtime ns of CPU time to pid
  // The uprobes of record/uprobes.hpp, which are no tracepoints: tid
  // entered a function of the thread library, or the program's own entry
  // (its main), whose address gives where the program was loaded.
  call,  // `function` entered at `ip`, its first argument `object`, called from `caller`, with
         // the stack and frame pointers `sp` and `fp`
  program_entry,  // the program's `function` entered at `ip`
};

struct Event {
  Kind kind = Kind::sched_switch;
  long tid = 0;            // the task on the CPU when it happened: a waking's waker
  int cpu = 0;             // that CPU
  std::int64_t ns = 0;     // the tracing instance's: on the wall clock, where it could be put on it
  long pid = 0;            // the task it concerns: next_pid, pid, or tid for a write
  long prev_pid = 0;       // sched_switch only
  std::string prev_state;  // "R", "R+", "S", "D", "t"...
  int orig_cpu = 0;        // migrate only
  int dest_cpu = 0;
  int fd = -1;               // write only
  std::int64_t runtime = 0;  // runtime only: nanoseconds
  std::size_t line = 0;      // from 1: its place among all the events recorded
  std::string text;          // the line as perf script prints it, where it was printed
  // The uprobes' (call, program_entry) only.
  std::string function;      // "pthread_mutex_lock", "main"
  std::uint64_t ip = 0;      // where the probe hit
  std::uint64_t object = 0;  // the call's first argument
  std::uint64_t caller = 0;  // the return address: in its caller, just after the call
  std::uint64_t sp = 0;      // the stack pointer at the entry, 0 where not recorded
  std::uint64_t fp = 0;      // the frame pointer (the caller's, unchanged by the call)
  std::string caller_file;   // the caller's source line, where it is the program's
  int caller_line = 0;
};

// What a field is to the timeline: the member of Event it fills, or
// nothing (carried, and in perf's text of the form perf prints it, but
// not read).
enum class Role {
  none,
  task_name,   // a task's name, which the kernel's filter keeps events by
  pid,         // Event::pid
  prev_pid,    // Event::prev_pid
  prev_state,  // Event::prev_state, from the kernel's state bits
  orig_cpu,    // Event::orig_cpu
  dest_cpu,    // Event::dest_cpu
  syscall,     // the system call's number: only writes are events
  fd,          // Event::fd (of an array, its first element)
  runtime,     // Event::runtime
};

// How perf script prints a field's value (the kernel's print format).
enum class Form {
  text,         // %s: a name or a path, spaces and all
  flags,        // the state letters: "R+", "S", "D|W"
  count,        // %d of what is never negative: "42"
  integer,      // %d: "-1"
  hex,          // %lx: "55a1d08372a0"
  hex_0x,       // 0x%08lx: "0x00000001"
  nanoseconds,  // %Lu [ns] that fits many times over in 64 bits
  long_ns,      // %Lu [ns], however long
};

struct Field {
  std::string_view name;  // as the kernel's format names it
  Form form = Form::count;
  Role role = Role::none;
  bool older_kernels_only = false;  // gone from the format since
  std::string_view lead = " ";      // what perf prints between it and the field before
};

// How perf script prints an event's fields, as its kernel format says.
enum class Printed {
  assignments,    // "comm=x pid=1 prio=120"
  syscall_entry,  // raw_syscalls: "NR 1 (1, 55a1d08372a0, 1d, 0, 0, 0)"
  syscall_args,   // syscalls: "fd: 0x00000001, buf: 0x55a1d08372a0, count: 0x0000001d"
};

// Which events of it the kernel keeps, for a program's name.
enum class Filter {
  none,        // every one
  task_names,  // those whose task_name fields (any of them) are the program's
  wakings,     // the same, but for those by the tracer: its wakings resume the tasks it stopped
  writes,      // the program's tasks' entries to write(2), writev(2), exit(2) and exit_group(2)
};

struct Tracepoint {
  std::string_view system;  // "sched"
  std::string_view name;    // "sched_switch"
  Kind kind;
  std::vector<Field> fields;
  Printed printed = Printed::assignments;
  Filter filter = Filter::task_names;
  bool recorded = true;  // false: read in the traces older tools recorded only
  [[nodiscard]] std::string full_name() const;  // "sched:sched_switch"
};

// Every tracepoint the reader knows, those recorded first, in the order
// they are recorded.
const std::vector<Tracepoint> &all();
// The one called "system:name", or nullptr.
const Tracepoint *find(std::string_view full_name);

// The system calls whose entries are the writes the two clocks are aligned
// on: write(2), and writev(2), which musl's stdio writes a line with.
inline constexpr long write_calls[] = {SYS_write, SYS_writev};
// The calls a thread ends itself with, which strace sees too: the clocks
// are aligned on them where the program writes nothing.
inline constexpr long exit_calls[] = {SYS_exit, SYS_exit_group};

// The kernel's filter of the tracepoint's events for a program of this
// name traced by a tracer of that name (strace's), each already cut as the
// kernel cuts a task's name; an empty name: every task's, every tracer's.
std::string filter(const Tracepoint &point, const std::string &comm, const std::string &tracer);

// Sets what the field of this role carries, from its value; false where
// the event is none the timeline reads (the entry of a call that writes
// nothing). A thread id or a CPU out of range is kept as it is, for the
// reader's checks to refuse.
bool assign(Event &event, Role role, std::int64_t value);

// The kernel's prev_state bits as its sched_switch format prints them.
std::string state_letters(std::uint64_t state);

// What perf script -F prints of each event, the fields the reader reads.
inline constexpr const char *script_fields = "tid,cpu,time,event,trace";

}  // namespace tracepoints
