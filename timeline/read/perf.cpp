// SPDX-License-Identifier: MIT
#include "read/perf.hpp"

#include <algorithm>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>

#include "numbers.hpp"

namespace perf {
namespace {

using numbers::largest_tid;
using numbers::to_number;
using reading::fail_at;
using tracepoints::Form;
using tracepoints::Printed;
using tracepoints::Role;
using tracepoints::Tracepoint;

// The kernel's limit on CPUs (NR_CPUS at most).
constexpr int largest_cpu = 8191;
// Seconds since boot that fit many times over in nanoseconds: 31 years.
constexpr std::size_t seconds_digits = 9;

[[noreturn]] void bad_tid(std::size_t line, const std::string &digits) {
  fail_at(line, "thread id " + digits + " is out of the kernel's range");
}

[[noreturn]] void bad_cpu(std::size_t line, const std::string &digits) {
  fail_at(line, "CPU " + digits + " is out of range");
}

void check_tid(std::size_t line, long tid) {
  if (tid < 0 || tid > largest_tid) bad_tid(line, std::to_string(tid));
}

void check_cpu(std::size_t line, int cpu) {
  if (cpu < 0 || cpu > largest_cpu) bad_cpu(line, std::to_string(cpu));
}

// The event's own task (-1 where perf no longer knew it: it had just
// ended), its CPU and its time.
void check_when(const Event &event, std::int64_t &last_ns) {
  if (event.tid != -1) check_tid(event.line, event.tid);
  check_cpu(event.line, event.cpu);
  if (event.ns < last_ns) fail_at(event.line, "time runs backwards");
  last_ns = event.ns;
}

// The tasks and CPUs its fields name, in their order.
void check_fields(const Event &event) {
  if (event.kind == Kind::sched_switch) check_tid(event.line, event.prev_pid);
  if (event.kind != Kind::write) check_tid(event.line, event.pid);  // a write's is its own
  if (event.kind == Kind::migrate) {
    check_cpu(event.line, event.orig_cpu);
    check_cpu(event.line, event.dest_cpu);
  }
}

// A field's value as perf prints it, captured.
std::string value_pattern(Form form) {
  switch (form) {
    case Form::text:
      return "(.*)";
    case Form::flags:
      return R"((\S+))";
    case Form::count:
      return R"((\d+))";
    case Form::integer:
      return R"((-?\d+))";
    case Form::hex:
      return "([0-9a-f]+)";
    case Form::hex_0x:
      return "(0x[0-9a-f]+)";
    case Form::nanoseconds:
      return R"((\d{1,18}) \[ns\])";
    case Form::long_ns:
      return R"((\d+) \[ns\])";
  }
  return {};
}

// The tracepoint's fields as perf prints them, each field's value the
// group of its place: "comm=(.*) pid=(\d+) ...".
std::string fields_pattern(const Tracepoint &point) {
  std::string pattern;
  for (std::size_t k = 0; k < point.fields.size(); ++k) {
    const auto &field = point.fields[k];
    std::string printed;
    switch (point.printed) {
      case Printed::assignments:
        printed = std::string(k == 0 ? "" : field.lead) + std::string(field.name) + "=" +
                  value_pattern(field.form);
        break;
      case Printed::syscall_entry: {
        // Its number, then its six arguments: the first of them read.
        const std::string element = value_pattern(field.form);
        printed =
            k == 0 ? "NR " + element
                   : " \\(" + element + "(?:, " + element.substr(1, element.size() - 2) + "){5}\\)";
        break;
      }
      case Printed::syscall_args:
        printed = std::string(k == 0 ? "" : ", ") + std::string(field.name) + ": " +
                  value_pattern(field.form);
        break;
    }
    pattern += field.older_kernels_only ? "(?:" + printed + ")?" : printed;
  }
  return "^" + pattern + "$";
}

// Each tracepoint's pattern, in the table's order.
const std::regex &pattern_of(const Tracepoint &point) {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> made;
    for (const auto &each : tracepoints::all()) made.emplace_back(fields_pattern(each));
    return made;
  }();
  return patterns[static_cast<std::size_t>(&point - tracepoints::all().data())];
}

// One line's head: the task, CPU and time perf printed, and the event's
// name and fields, which follow.
struct Head {
  std::string name;
  std::string fields;
};

Head read_head(const std::string &line, Event &event, std::int64_t &last_ns) {
  static const std::regex head(R"(^\s*(-1|\d+)\s+\[(\d+)\]\s+(\d+)\.(\d{9}):\s+([\w:]+):\s?(.*)$)");
  std::smatch h;
  if (!std::regex_match(line, h, head)) {
    fail_at(event.line,
            std::string("not what perf script -F ") + script_fields + " --ns prints: " + line);
  }
  const auto tid = h[1] == "-1" ? -1 : to_number<long>(h[1].str());
  if (!tid || *tid > largest_tid) bad_tid(event.line, h[1]);
  event.tid = *tid;
  const auto cpu = to_number<int>(h[2].str());
  if (!cpu || *cpu > largest_cpu) bad_cpu(event.line, h[2]);
  event.cpu = *cpu;
  reading::check_seconds(event.line, h[3].str(), h[4].str(), seconds_digits);
  event.ns =
      *to_number<std::int64_t>(h[3].str()) * 1000000000 + *to_number<std::int64_t>(h[4].str());
  check_when(event, last_ns);
  return {h[5], h[6]};
}

// One field's value, as perf printed it, where the event reads it; false
// where the event is none the timeline reads. A task or a CPU out of range
// is refused here, in the words perf printed it in.
bool read_field(Event &event, Role role, const std::string &value) {
  switch (role) {
    case Role::none:
    case Role::task_name:
      return true;
    case Role::prev_state:
      event.prev_state = value;
      return true;
    case Role::pid:
    case Role::prev_pid: {
      const auto tid = to_number<long>(value);
      if (!tid || *tid > largest_tid) bad_tid(event.line, value);
      return tracepoints::assign(event, role, *tid);
    }
    case Role::orig_cpu:
    case Role::dest_cpu: {
      const auto cpu = to_number<int>(value);
      if (!cpu || *cpu > largest_cpu) bad_cpu(event.line, value);
      return tracepoints::assign(event, role, *cpu);
    }
    case Role::syscall: {
      const auto nr = to_number<long>(value);
      return nr && tracepoints::assign(event, role, *nr);
    }
    case Role::fd:
      return tracepoints::assign(event, role, to_number<std::int64_t>(value, 16).value_or(-1));
    case Role::runtime:
      return tracepoints::assign(event, role, *to_number<std::int64_t>(value));
  }
  return true;
}

// The event's fields as its tracepoint's pattern reads them; false where
// the event is none the timeline reads.
bool read_fields(Event &event, const Head &head) {
  const auto *point = tracepoints::find(head.name);
  if (point == nullptr) {
    fail_at(event.line, "event " + head.name + " is not one the timeline records");
  }
  std::smatch m;
  if (!std::regex_match(head.fields, m, pattern_of(*point))) {
    fail_at(event.line,
            "the fields of " + head.name + " are not as perf prints them: " + head.fields);
  }
  event.kind = point->kind;
  if (event.kind == Kind::write) event.pid = event.tid;
  bool wanted = true;
  for (std::size_t k = 0; k < point->fields.size(); ++k) {
    const auto &group = m[k + 1];
    if (!group.matched) continue;
    wanted = read_field(event, point->fields[k].role, group.str()) && wanted;
  }
  check_fields(event);
  return wanted;
}

// Reads every line, or (with tids) only those that name one of the tasks
// and concern it.
Concerning parse(const std::string &text, const std::vector<long> *tids) {
  reading::check_whole(text, "the scheduler trace");
  Concerning result;
  std::vector<std::string> names;  // each task's id as text, to find its lines
  if (tids != nullptr) {
    for (const long tid : *tids) names.push_back(std::to_string(tid));
  }
  std::istringstream in(text);
  std::size_t number = 0;
  std::int64_t last_ns = -1;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    if (tids != nullptr && std::none_of(names.begin(), names.end(), [&line](const auto &name) {
          return line.find(name) != std::string::npos;
        })) {
      continue;
    }
    Event event;
    event.line = number;
    const auto head = read_head(line, event, last_ns);
    if (!read_fields(event, head)) continue;
    if (tids != nullptr && !concerns(event, *tids)) continue;
    if (tids != nullptr) result.kept += line + "\n";
    event.text = std::move(line);
    result.events.push_back(std::move(event));
  }
  return result;
}

}  // namespace

bool concerns(const Event &event, const std::vector<long> &tids) {
  auto ours = [&tids](long tid) { return std::find(tids.begin(), tids.end(), tid) != tids.end(); };
  if (event.kind == Kind::sched_switch) return ours(event.prev_pid) || ours(event.pid);
  return ours(event.pid);
}

void check(const Event &event, std::int64_t &last_ns) {
  check_when(event, last_ns);
  check_fields(event);
}

std::vector<Event> parse_text(const std::string &text) { return parse(text, nullptr).events; }

Concerning parse_concerning(const std::string &text, const std::vector<long> &tids) {
  return parse(text, &tids);
}

Concerning concerning(std::vector<Event> events, const std::vector<long> &tids) {
  Concerning result;
  std::int64_t last_ns = -1;
  for (std::size_t k = 0; k < events.size(); ++k) {
    auto &event = events[k];
    event.line = k + 1;
    check(event, last_ns);
    if (!concerns(event, tids)) continue;
    if (!event.text.empty()) result.kept += event.text + "\n";
    result.events.push_back(std::move(event));
  }
  return result;
}

std::vector<Event> parse_file(const std::string &path) {
  return reading::parse_file(path, "the scheduler trace",
                             [](const std::string &text) { return parse_text(text); });
}

}  // namespace perf
