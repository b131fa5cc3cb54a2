// SPDX-License-Identifier: MIT
#include "record/tracepoints.hpp"

#include <algorithm>
#include <climits>
#include <iterator>
#include <span>

namespace tracepoints {
namespace {

// A woken task's fields, for sched_waking, sched_wakeup and
// sched_wakeup_new alike.
std::vector<Field> woken() {
  return {{"comm", Form::text, Role::task_name},
          {"pid", Form::count, Role::pid},
          {"prio", Form::integer},
          {"target_cpu", Form::count}};
}

}  // namespace

const std::vector<Tracepoint> &all() {
  static const std::vector<Tracepoint> points = {
      {"sched",
       "sched_switch",
       Kind::sched_switch,
       {{"prev_comm", Form::text, Role::task_name},
        {"prev_pid", Form::count, Role::prev_pid},
        {"prev_prio", Form::integer},
        {"prev_state", Form::flags, Role::prev_state},
        {"next_comm", Form::text, Role::task_name, false, " ==> "},
        {"next_pid", Form::count, Role::pid},
        {"next_prio", Form::integer}}},
      {"sched", "sched_wakeup", Kind::wakeup, woken()},
      {"sched", "sched_wakeup_new", Kind::wakeup_new, woken()},
      // Fired in the waker's own context, where sched_wakeup may fire on
      // the woken task's CPU: its task is the thread that woke it.
      {"sched", "sched_waking", Kind::waking, woken(), Printed::assignments, Filter::wakings},
      {"sched",
       "sched_migrate_task",
       Kind::migrate,
       {{"comm", Form::text, Role::task_name},
        {"pid", Form::count, Role::pid},
        {"prio", Form::integer},
        {"orig_cpu", Form::count, Role::orig_cpu},
        {"dest_cpu", Form::count, Role::dest_cpu}}},
      // Unfiltered: the task that execs still has its launcher's name.
      {"sched",
       "sched_process_exec",
       Kind::exec,
       {{"filename", Form::text}, {"pid", Form::count, Role::pid}, {"old_pid", Form::count}},
       Printed::assignments,
       Filter::none},
      // Every write's entry, as raw_syscalls sees it: the syscalls:sys_enter_write
      // of newer kernels carries the bytes written, newlines and all, which
      // perf script cannot print a line to an event.
      {"raw_syscalls",
       "sys_enter",
       Kind::write,
       {{"id", Form::count, Role::syscall}, {"args", Form::hex, Role::fd}},
       Printed::syscall_entry,
       Filter::writes},
      {"sched",
       "sched_stat_runtime",
       Kind::runtime,
       {{"comm", Form::text, Role::task_name},
        {"pid", Form::count, Role::pid},
        {"runtime", Form::nanoseconds, Role::runtime},
        {"vruntime", Form::long_ns, Role::none, true}}},
      // What the committed traces of older tools hold.
      {"syscalls",
       "sys_enter_write",
       Kind::write,
       {{"fd", Form::hex_0x, Role::fd}, {"buf", Form::hex_0x}, {"count", Form::hex_0x}},
       Printed::syscall_args,
       Filter::none,
       false},
  };
  return points;
}

std::string Tracepoint::full_name() const { return std::string(system) + ":" + std::string(name); }

const Tracepoint *find(std::string_view full_name) {
  const auto &points = all();
  const auto found = std::find_if(points.begin(), points.end(), [&](const Tracepoint &point) {
    return full_name.size() == point.system.size() + 1 + point.name.size() &&
           full_name.starts_with(point.system) && full_name[point.system.size()] == ':' &&
           full_name.ends_with(point.name);
  });
  return found == points.end() ? nullptr : &*found;
}

std::string filter(const Tracepoint &point, const std::string &comm, const std::string &tracer) {
  const auto named = [&point](Role role) {
    std::vector<std::string_view> names;
    for (const auto &field : point.fields) {
      if (field.role == role) names.push_back(field.name);
    }
    return names;
  };
  auto any_of = [](const std::vector<std::string_view> &names, const std::string &value) {
    std::string said;
    for (const auto name : names) {
      if (!said.empty()) said += " || ";
      said += std::string(name) + " == " + value;
    }
    return said;
  };
  const std::string quoted = "\"" + comm + "\"";
  switch (point.filter) {
    case Filter::none:
      return {};
    case Filter::task_names:
      return comm.empty() ? std::string() : any_of(named(Role::task_name), quoted);
    case Filter::wakings: {
      // Under strace every call of the run stops twice, and each stop's
      // end is a waking by strace, of no use and the most of them. COMM
      // is the kernel's name for the running task's name, where the
      // event's own comm is the woken task's.
      // Appended piece by piece: GCC 12 at -O3 warns of overlapping copies
      // in a chain of concatenations it cannot follow.
      std::string said;
      if (!comm.empty()) {
        said += '(';
        said += any_of(named(Role::task_name), quoted);
        said += ')';
      }
      if (tracer.empty()) return said;
      if (!said.empty()) said += " && ";
      said += "COMM != \"";
      said += tracer;
      said += '"';
      return said;
    }
    case Filter::writes: {
      std::string calls;
      for (const auto &set :
           {std::span<const long>(write_calls), std::span<const long>(exit_calls)}) {
        for (const long call : set) {
          calls += std::string(calls.empty() ? "" : " || ") +
                   std::string(named(Role::syscall).at(0)) + " == " + std::to_string(call);
        }
      }
      // The running task's name, which the kernel's filters call comm.
      return "(" + calls + ")" + (comm.empty() ? "" : " && comm == " + quoted);
    }
  }
  return {};
}

bool assign(Event &event, Role role, std::int64_t value) {
  switch (role) {
    case Role::none:
    case Role::task_name:
      break;
    case Role::pid:
      event.pid = static_cast<long>(value);
      break;
    case Role::prev_pid:
      event.prev_pid = static_cast<long>(value);
      break;
    case Role::prev_state:
      event.prev_state = state_letters(static_cast<std::uint64_t>(value));
      break;
    case Role::orig_cpu:
      event.orig_cpu = static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
      break;
    case Role::dest_cpu:
      event.dest_cpu = static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
      break;
    case Role::syscall:
      if (std::find(std::begin(exit_calls), std::end(exit_calls), value) != std::end(exit_calls)) {
        event.kind = Kind::exit_entry;
        return true;
      }
      return std::find(std::begin(write_calls), std::end(write_calls), value) !=
             std::end(write_calls);
    case Role::fd:
      // As perf's hexadecimal reads: no fd where it does not fit one.
      event.fd = value >= 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
      break;
    case Role::runtime:
      event.runtime = value;
      break;
  }
  return true;
}

std::string state_letters(std::uint64_t state) {
  // The kernel's TASK_REPORT states, bit by bit, and the bit past them
  // that says the task was preempted while still runnable (kernel 4.14 on).
  constexpr std::string_view letters[] = {"S", "D", "T", "t", "X", "Z", "P", "I"};
  constexpr std::uint64_t reported = (1U << std::size(letters)) - 1;
  const bool preempted = (state & (reported + 1)) != 0;
  if ((state & reported) == 0) return preempted ? "R+" : "R";
  std::string said;
  for (std::size_t bit = 0; bit < std::size(letters); ++bit) {
    if ((state & (1U << bit)) == 0) continue;
    if (!said.empty()) said += '|';
    said += letters[bit];
  }
  if (preempted) said += '+';
  return said;
}

}  // namespace tracepoints
