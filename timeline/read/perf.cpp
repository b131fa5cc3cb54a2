// SPDX-License-Identifier: MIT
#include "read/perf.hpp"

#include <sys/syscall.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>

#include "numbers.hpp"

namespace perf {
namespace {

using numbers::largest_tid;
using numbers::to_number;

using reading::fail_at;

// The kernel's limit on CPUs (NR_CPUS at most).
constexpr int largest_cpu = 8191;
// Seconds since boot that fit many times over in nanoseconds: 31 years.
constexpr std::size_t seconds_digits = 9;

}  // namespace

bool concerns(const Event &event, const std::vector<long> &tids) {
  auto ours = [&tids](long tid) { return std::find(tids.begin(), tids.end(), tid) != tids.end(); };
  if (event.kind == Kind::sched_switch) return ours(event.prev_pid) || ours(event.pid);
  return ours(event.pid);
}

namespace {

// Reads every line, or (with tids) only those that name one of the tasks
// and concern it.
Concerning parse(const std::string &text, const std::vector<long> *tids) {
  reading::check_whole(text, "the scheduler trace");
  static const std::regex head(R"(^\s*(-1|\d+)\s+\[(\d+)\]\s+(\d+)\.(\d{9}):\s+([\w:]+):\s?(.*)$)");
  static const std::regex sched_switch(
      R"(^prev_comm=.* prev_pid=(\d+) prev_prio=-?\d+ prev_state=(\S+) ==> next_comm=.* next_pid=(\d+) next_prio=-?\d+$)");
  static const std::regex wakeup(R"(^comm=.* pid=(\d+) prio=-?\d+ target_cpu=(\d+)$)");
  static const std::regex migrate(
      R"(^comm=.* pid=(\d+) prio=-?\d+ orig_cpu=(\d+) dest_cpu=(\d+)$)");
  static const std::regex exec(R"(^filename=.* pid=(\d+) old_pid=\d+$)");
  static const std::regex write(R"(^fd: (0x[0-9a-f]+), buf: 0x[0-9a-f]+, count: 0x[0-9a-f]+$)");
  static const std::regex syscall(R"(^NR (\d+) \(([0-9a-f]+)(?:, [0-9a-f]+){5}\)$)");
  static const std::regex runtime(
      R"(^comm=.* pid=(\d+) runtime=(\d{1,18}) \[ns\](?: vruntime=\d+ \[ns\])?$)");

  Concerning result;
  auto &events = result.events;
  std::vector<std::string> names;  // each task's id as text, to find its lines
  if (tids != nullptr) {
    for (const long tid : *tids) names.push_back(std::to_string(tid));
  }
  std::istringstream in(text);
  std::size_t number = 0;
  std::int64_t last_ns = -1;
  auto tid_at = [&number](const std::string &digits) {
    const auto tid = to_number<long>(digits);
    if (!tid || *tid > largest_tid) {
      fail_at(number, "thread id " + digits + " is out of the kernel's range");
    }
    return *tid;
  };
  auto cpu_at = [&number](const std::string &digits) {
    const auto cpu = to_number<int>(digits);
    if (!cpu || *cpu > largest_cpu) fail_at(number, "CPU " + digits + " is out of range");
    return *cpu;
  };
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    if (tids != nullptr && std::none_of(names.begin(), names.end(), [&line](const auto &name) {
          return line.find(name) != std::string::npos;
        })) {
      continue;
    }
    std::smatch h;
    if (!std::regex_match(line, h, head)) {
      fail_at(number,
              std::string("not what perf script -F ") + script_fields + " --ns prints: " + line);
    }
    Event event;
    event.line = number;
    event.text = line;
    // -1 where perf no longer knew the task (it had just ended).
    event.tid = h[1] == "-1" ? -1 : tid_at(h[1]);
    event.cpu = cpu_at(h[2]);
    reading::check_seconds(number, h[3].str(), h[4].str(), seconds_digits);
    event.ns =
        *to_number<std::int64_t>(h[3].str()) * 1000000000 + *to_number<std::int64_t>(h[4].str());
    if (event.ns < last_ns) fail_at(number, "time runs backwards");
    last_ns = event.ns;

    const std::string name = h[5];
    const std::string fields = h[6];
    std::smatch m;
    auto expect = [&](const std::regex &pattern) {
      if (!std::regex_match(fields, m, pattern)) {
        std::string what = "the fields of ";
        what += name;
        what += " are not as perf prints them: ";
        what += fields;
        fail_at(number, what);
      }
    };
    if (name == "sched:sched_switch") {
      expect(sched_switch);
      event.kind = Kind::sched_switch;
      event.prev_pid = tid_at(m[1]);
      event.prev_state = m[2];
      event.pid = tid_at(m[3]);
    } else if (name == "sched:sched_wakeup" || name == "sched:sched_wakeup_new") {
      expect(wakeup);
      event.kind = name == "sched:sched_wakeup" ? Kind::wakeup : Kind::wakeup_new;
      event.pid = tid_at(m[1]);
    } else if (name == "sched:sched_migrate_task") {
      expect(migrate);
      event.kind = Kind::migrate;
      event.pid = tid_at(m[1]);
      event.orig_cpu = cpu_at(m[2]);
      event.dest_cpu = cpu_at(m[3]);
    } else if (name == "sched:sched_process_exec") {
      expect(exec);
      event.kind = Kind::exec;
      event.pid = tid_at(m[1]);
    } else if (name == "syscalls:sys_enter_write") {
      expect(write);
      event.kind = Kind::write;
      event.pid = event.tid;
      event.fd = to_number<int>(m[1].str(), 16).value_or(-1);
    } else if (name == "raw_syscalls:sys_enter") {
      expect(syscall);
      // Recorded for its writes only: write's and writev's entries.
      constexpr long writes[] = {SYS_write, SYS_writev};
      const auto nr = to_number<long>(m[1].str());
      if (!nr || std::find(std::begin(writes), std::end(writes), *nr) == std::end(writes)) continue;
      event.kind = Kind::write;
      event.pid = event.tid;
      event.fd = to_number<int>(m[2].str(), 16).value_or(-1);
    } else if (name == "sched:sched_stat_runtime") {
      expect(runtime);
      event.kind = Kind::runtime;
      event.pid = tid_at(m[1]);
      event.runtime = *to_number<std::int64_t>(m[2].str());
    } else {
      fail_at(number, "event " + name + " is not one the timeline records");
    }
    if (tids != nullptr && !concerns(event, *tids)) continue;
    if (tids != nullptr) result.kept += line + "\n";
    events.push_back(std::move(event));
  }
  return result;
}

}  // namespace

std::vector<Event> parse_text(const std::string &text) { return parse(text, nullptr).events; }

Concerning parse_concerning(const std::string &text, const std::vector<long> &tids) {
  return parse(text, &tids);
}

std::vector<Event> parse_file(const std::string &path) {
  return reading::parse_file(path, "the scheduler trace",
                             [](const std::string &text) { return parse_text(text); });
}

}  // namespace perf
