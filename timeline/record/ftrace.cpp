// SPDX-License-Identifier: MIT
#include "record/ftrace.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <traceevent/event-parse.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "numbers.hpp"
#include "record/tracefs_calls.h"

namespace ftrace {
namespace {

constexpr const char *instance_prefix = "multiexample-timeline-";
// The probes' group: a system's name takes no dash.
constexpr const char *probes_prefix = "multiexample_timeline_";
// The names perf gives the events of probes it makes (perf probe -x), which
// the saved lines use: one recording's group is no other's.
constexpr const char *library_system = "probe_libc";
constexpr const char *program_system = "probe_program";
// The group's one event: every function's entry (the program's too), each
// probe appended to it with its function's index as an immediate value.
// The kernel waits for a grace period as it disables each event (some
// 70 ms): with an event a function, the instance's removal took over two
// seconds. There is no return probe: a uretprobe puts the kernel's
// trampoline in place of the return address on the stack, so that strace
// -k cannot unwind past it, and every system call inside a probed function
// (pthread_create's clone3, a join's futex) would lose the program's line;
// on x86_64 each return is also a system call of its own, which strace
// stops at.
constexpr const char *entry_event = "call";

// Lets go of the kernel's tracepoints, once the instance's recording has
// stopped: every event off, then the following of forks, then the pid
// filter. In this order the kernel takes some 0.1 s for it all, and the
// removal of the instance after it 3 ms; left to the removal (which clears
// the pid filter first, then the events), three times as long.
void disarm(tracefs_instance *instance) {
  if (instance == nullptr) return;
  tc_write(instance, "events/enable", "0");
  tc_write(instance, "options/event-fork", "0");
  tc_write(instance, "set_event_pid", "");
}

// The instance goes first: its events enabled keep the probes in use.
void destroy(tracefs_instance *instance, const std::string &group) {
  tc_destroy(instance);
  if (!group.empty()) tc_remove_uprobe_event(group.c_str(), entry_event);
}

void remove(tracefs_instance *instance, const std::string &group) {
  if (instance != nullptr) tc_tracing(instance, 0);
  disarm(instance);
  destroy(instance, group);
}

// A thread of the tool's own, which signals leave alone: they stay with
// the thread that waits for them.
template <typename Work>
std::jthread quiet_thread(Work work) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::jthread thread(std::move(work));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

// Whether the instance's own clock, the kernel's sched_clock ("local"),
// is one clock on every CPU, so that it need not be switched: where the
// kernel keeps time by the processor's invariant counter, it is. Setting
// the clock empties the buffers and waits for a grace period, some 50 ms.
bool local_clock_in_step() {
  std::ifstream file("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string source;
  file >> source;
  return source == "tsc" || source == "arch_sys_counter";
}

// Now on the wall clock, as strace's -ttt reads it, in ns.
std::int64_t wall_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

// The directory of a tracepoint's files in an instance.
std::string event_dir(const tracepoints::Tracepoint &point) {
  return "events/" + std::string(point.system) + "/" + std::string(point.name) + "/";
}

// A string the C library made, freed with it.
std::string taken(char *text) {
  if (text == nullptr) return {};
  std::string copy = text;
  std::free(text);
  return copy;
}

// What failed, with errno's words and the kernel's own where it gave them.
std::string refusal(tracefs_instance *instance, const std::string &what) {
  std::string said = what + ": " + std::strerror(errno);
  if (const auto log = taken(tc_last_error(instance)); !log.empty()) said += " (" + log + ")";
  return said;
}

// Events lost to full buffers, from each CPU's counters.
long long lost_events(tracefs_instance *instance) {
  long long lost = 0;
  for (int cpu = 0;; ++cpu) {
    const std::string file = "per_cpu/cpu" + std::to_string(cpu) + "/stats";
    char *text = tc_read(instance, file.c_str());
    if (text == nullptr) break;
    std::istringstream lines(taken(text));
    for (std::string line; std::getline(lines, line);) {
      for (const std::string_view counter : {"overrun: ", "dropped events: "}) {
        if (line.starts_with(counter)) {
          lost += numbers::to_number<long long>(std::string_view(line).substr(counter.size()))
                      .value_or(0);
        }
      }
    }
  }
  return lost;
}

// A tracepoint's fields that the timeline reads, where this kernel's
// format puts them.
struct Format {
  const tracepoints::Tracepoint *point = nullptr;
  std::vector<std::pair<tracepoints::Role, const tep_format_field *>> fields;
  // The probes' (point is nullptr): where their values are.
  const tep_format_field *ip = nullptr;  // __probe_ip
  const tep_format_field *object = nullptr;
  const tep_format_field *caller = nullptr;
  const tep_format_field *sp = nullptr;
  const tep_format_field *fp = nullptr;
  const tep_format_field *index = nullptr;  // the function's, among the probes
};

struct Reading {
  int width;  // of the longest event name, as perf script aligns them
  bool text;
  std::map<int, Format> formats;  // by the event's id
  std::vector<tracepoints::Event> events;
  std::vector<std::string> names;      // each event's, where printed
  std::string failed;                  // why the reading stopped, if it did
  std::string group;                   // the probes'
  std::vector<std::string> functions;  // by each probe's index
  std::size_t program = 0;             // the index of the program's entry
};

// The probes' event: a function's entry (which function, its `function`
// field says: the program's entry is one of them).
const Format *probe_format(Reading &reading, tep_event *event) {
  Format format;
  const std::string name = event->name;
  const auto field = [event](const char *named) { return tep_find_field(event, named); };
  format.ip = field("__probe_ip");
  format.object = field("object");
  format.caller = field("caller");
  format.sp = field("sp");
  format.fp = field("fp");
  format.index = field("function");
  if (format.ip == nullptr || format.caller == nullptr || format.index == nullptr ||
      format.object == nullptr || format.sp == nullptr || format.fp == nullptr) {
    reading.failed = "the kernel's probe " + name + " lacks a field it was made with";
    return nullptr;
  }
  return &reading.formats.emplace(event->id, std::move(format)).first->second;
}

// The fields of the event's tracepoint, found once for each; nullptr where
// the kernel's format lacks one.
const Format *format_of(Reading &reading, tep_event *event) {
  if (const auto known = reading.formats.find(event->id); known != reading.formats.end()) {
    return &known->second;
  }
  if (!reading.group.empty() && reading.group == event->system) {
    return probe_format(reading, event);
  }
  const std::string full = std::string(event->system) + ":" + event->name;
  const auto *point = tracepoints::find(full);
  if (point == nullptr) {
    reading.failed = "the tracing instance recorded " + full + ", which it was not asked for";
    return nullptr;
  }
  Format format;
  format.point = point;
  for (const auto &field : point->fields) {
    if (field.role == tracepoints::Role::none || field.role == tracepoints::Role::task_name) {
      continue;
    }
    const auto *found = tep_find_field(event, std::string(field.name).c_str());
    if (found == nullptr) {
      reading.failed = "the kernel's " + full + " has no field " + std::string(field.name);
      return nullptr;
    }
    format.fields.emplace_back(field.role, found);
  }
  return &reading.formats.emplace(event->id, std::move(format)).first->second;
}

// A number field's value (an array's first element), signed where its
// type is.
std::int64_t value_of(tep_handle *tep, const tep_format_field &field, const void *data) {
  const bool array = (field.flags & TEP_FIELD_IS_ARRAY) != 0;
  const int size = array ? static_cast<int>(field.elementsize) : field.size;
  const auto raw = tep_read_number(tep, static_cast<const char *>(data) + field.offset, size);
  constexpr int bits = 64;
  if ((field.flags & TEP_FIELD_IS_SIGNED) == 0 || size <= 0 || size * CHAR_BIT >= bits) {
    return static_cast<std::int64_t>(raw);
  }
  const int shift = bits - size * CHAR_BIT;
  return static_cast<std::int64_t>(raw << shift) >> shift;
}

// The event's fields, as perf script -F tid,cpu,time,event,trace --ns
// prints them after the event's name; head() puts the rest before them,
// once the event's time is on the wall clock.
std::string printed(tep_handle *tep, tep_record *record) {
  trace_seq fields;
  trace_seq_init(&fields);
  tep_print_event(tep, &fields, record, "%s", TEP_PRINT_INFO);
  trace_seq_terminate(&fields);
  std::string line = fields.buffer;
  trace_seq_destroy(&fields);
  return line;
}

// A probe's fields, as perf script prints the events of probes perf makes:
// "probe_libc:pthread_mutex_lock: (7f2a1c0991e0) object=0x55c4... caller=0x55c4...
// sp=0x7ffe... fp=0x7ffe...".
std::string printed_probe(const tracepoints::Event &typed) {
  char fields[224];
  if (typed.kind == tracepoints::Kind::program_entry) {
    std::snprintf(fields, sizeof fields, "(%llx)", static_cast<unsigned long long>(typed.ip));
  } else {
    std::snprintf(
        fields, sizeof fields, "(%llx) object=0x%llx caller=0x%llx sp=0x%llx fp=0x%llx",
        static_cast<unsigned long long>(typed.ip), static_cast<unsigned long long>(typed.object),
        static_cast<unsigned long long>(typed.caller), static_cast<unsigned long long>(typed.sp),
        static_cast<unsigned long long>(typed.fp));
  }
  return fields;
}

// What perf script prints before an event's fields: its task, CPU, time
// and name.
std::string head(const tracepoints::Event &typed, const std::string &name, int width) {
  constexpr unsigned long long ns_per_s = 1'000'000'000ULL;
  const auto ns = static_cast<unsigned long long>(typed.ns);
  char head[128];
  std::snprintf(head, sizeof head, "%5ld [%03d] %5llu.%09llu: %*s: ", typed.tid, typed.cpu,
                ns / ns_per_s, ns % ns_per_s, width, name.c_str());
  return head;
}

// A probe's event, typed.
void add_probe(Reading &reading, tep_handle *tep, const Format &format, tep_record *record,
               tracepoints::Event typed) {
  typed.kind = tracepoints::Kind::call;
  typed.pid = typed.tid;
  const auto unsigned_of = [&](const tep_format_field *field) {
    return field == nullptr ? 0 : static_cast<std::uint64_t>(value_of(tep, *field, record->data));
  };
  typed.ip = unsigned_of(format.ip);
  typed.object = unsigned_of(format.object);
  typed.caller = unsigned_of(format.caller);
  typed.sp = unsigned_of(format.sp);
  typed.fp = unsigned_of(format.fp);
  const auto index = unsigned_of(format.index);
  if (index >= reading.functions.size()) return;
  typed.function = reading.functions[index];
  if (index == reading.program) {
    typed.kind = tracepoints::Kind::program_entry;
    typed.object = typed.caller = typed.sp = typed.fp = 0;
  }
  if (reading.text) {
    typed.text = printed_probe(typed);
    reading.names.push_back(
        std::string(index == reading.program ? program_system : library_system) + ":" +
        typed.function);
  }
  reading.events.push_back(std::move(typed));
}

int add_event(void *context, tep_handle *tep, tep_event *event, tep_record *record, int cpu) {
  auto &reading = *static_cast<Reading *>(context);
  const auto *format = format_of(reading, event);
  if (format == nullptr) return 1;
  tracepoints::Event typed;
  typed.tid = tep_data_pid(tep, record);
  typed.cpu = cpu;
  typed.ns = static_cast<std::int64_t>(record->ts);
  if (format->point == nullptr) {
    add_probe(reading, tep, *format, record, std::move(typed));
    return 0;
  }
  typed.kind = format->point->kind;
  if (typed.kind == tracepoints::Kind::write) typed.pid = typed.tid;
  bool wanted = true;
  for (const auto &[role, field] : format->fields) {
    wanted = tracepoints::assign(typed, role, value_of(tep, *field, record->data)) && wanted;
  }
  if (!wanted) return 0;
  if (reading.text) {
    typed.text = printed(tep, record);
    reading.names.push_back(std::string(event->system) + ":" + event->name);
  }
  reading.events.push_back(std::move(typed));
  return 0;
}

}  // namespace

void Recording::define_probes(const Probes &probes) {
  try {
    if (probes.probes.empty()) return;
    group_ = probes_prefix + std::to_string(getpid());
    const auto entry = uprobes::entry_arguments();
    for (std::size_t k = 0; k < probes.probes.size(); ++k) {
      const auto &probe = probes.probes[k];
      const std::string index = " function=\\" + std::to_string(k) + ":u16";
      const auto arguments = entry + index;
      if (tc_uprobe(group_.c_str(), entry_event, probe.file.c_str(), probe.offset,
                    arguments.c_str()) != 0) {
        throw Unavailable(refusal(
            nullptr, "the kernel refused a uprobe on " + probe.function + " in " + probe.file));
      }
      probes_.push_back(probe);
    }
    const std::string dir = "events/" + group_ + "/" + entry_event + "/";
    if (!probes.filter.empty() &&
        tc_write(instance_, (dir + "filter").c_str(), probes.filter.c_str()) != 0) {
      throw Unavailable(refusal(instance_, "the kernel refused the uprobes' filter"));
    }
    if (tc_write(instance_, (dir + "enable").c_str(), "1") != 0) {
      throw Unavailable(refusal(instance_, "cannot enable the uprobes"));
    }
  } catch (const std::exception &why) {
    // What was defined goes, and the scheduler is recorded without it.
    probes_.clear();
    tc_write(instance_, ("events/" + group_ + "/enable").c_str(), "0");
    tc_remove_uprobes(group_.c_str(), nullptr);
    group_.clear();
    refused_ = why.what();
  }
}

Recording::Recording(const std::vector<Tracepoint> &tracepoints, bool text, const Probes &probes)
    : tracepoints_(tracepoints), text_(text) {
  if (tc_mounted() != 1) throw Unavailable("the tracing file system is not mounted");
  tc_remove_abandoned(instance_prefix);
  tc_remove_uprobes(nullptr, probes_prefix);
  const std::string name = instance_prefix + std::to_string(getpid());
  instance_ = tc_create(name.c_str());
  if (instance_ == nullptr) {
    throw Unavailable("cannot make a tracing instance: " + std::string(std::strerror(errno)));
  }
  try {
    // Off while it is set up. Its events' times are put on the wall clock
    // when it stops, from the marks; the clock they are read on need only
    // be one on every CPU.
    if (tc_tracing(instance_, 0) != 0 ||
        (!local_clock_in_step() && tc_write(instance_, "trace_clock", "mono") != 0)) {
      throw Unavailable(refusal(instance_, "cannot set up the tracing instance"));
    }
    // The tasks by their pids, which an exec keeps, not by the program's
    // name, which it changes; the reader keeps the run's own.
    const std::string tool = std::to_string(getpid());
    if (tc_write(instance_, "options/event-fork", "1") != 0 ||
        tc_write(instance_, "set_event_pid", tool.c_str()) != 0) {
      throw Unavailable(refusal(instance_, "cannot follow the run's tasks"));
    }
    // The filters, then every event in one write: each write waits for
    // the kernel's locks, which other tools' instances may hold for grace
    // periods. Where the kernel refuses them together, one at a time says
    // which it refuses.
    std::string all;
    for (const auto &point : tracepoints) {
      const std::string full = point.point->full_name();
      if (!point.filter.empty() && tc_write(instance_, (event_dir(*point.point) + "filter").c_str(),
                                            point.filter.c_str()) != 0) {
        throw Unavailable(refusal(instance_, "the kernel refused the filter of " + full));
      }
      all += full + "\n";
    }
    if (tc_write_words(instance_, "set_event", all.c_str()) != 0) {
      for (const auto &point : tracepoints) {
        if (tc_write(instance_, (event_dir(*point.point) + "enable").c_str(), "1") != 0) {
          throw Unavailable(refusal(instance_, "cannot enable " + point.point->full_name()));
        }
      }
    }
    define_probes(probes);
    load_formats();
    if (tc_tracing(instance_, 1) != 0)
      throw Unavailable(refusal(instance_, "cannot start tracing"));
    mark();
  } catch (...) {
    remove(instance_, group_);
    throw;
  }
}

Recording::~Recording() {
  remove(instance_, group_);
  tc_free_formats(tep_);
  if (marks_fd_ >= 0) close(marks_fd_);
}

void Recording::mark() {
  if (marks_fd_ < 0) marks_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (marks_fd_ < 0) return;
  Mark taken;
  taken.tid = gettid();
  const auto before = wall_ns();
  if (write(marks_fd_, "", 0) != 0) return;
  const auto after = wall_ns();
  taken.wall = before + (after - before) / 2;
  marks_.push_back(taken);
}

bool Recording::is_mark(const tracepoints::Event &e) const {
  return e.kind == tracepoints::Kind::write && e.fd == marks_fd_ &&
         std::any_of(marks_.begin(), marks_.end(), [&](const Mark &m) { return e.tid == m.tid; });
}

void Recording::to_wall_clock(std::vector<tracepoints::Event> &events) const {
  std::vector<std::int64_t> at;
  for (const auto &e : events) {
    if (is_mark(e)) at.push_back(e.ns);
  }
  // Both or nothing: the events stay on the instance's clock, and are
  // aligned with strace's by the program's writes alone.
  if (at.size() != 2 || marks_.size() != 2 || at[1] <= at[0]) return;
  const auto scale = static_cast<long double>(marks_[1].wall - marks_[0].wall) /
                     static_cast<long double>(at[1] - at[0]);
  for (auto &e : events) {
    e.ns = marks_[0].wall +
           static_cast<std::int64_t>(std::llround(static_cast<long double>(e.ns - at[0]) * scale));
  }
}

void Recording::load_formats() {
  std::vector<std::string> systems;
  std::vector<std::string> names;
  for (const auto &point : tracepoints_) {
    systems.emplace_back(point.point->system);
    names.emplace_back(point.point->name);
  }
  if (!probes_.empty()) {
    systems.push_back(group_);
    names.emplace_back(entry_event);
  }
  std::vector<const char *> system_names;
  std::vector<const char *> event_names;
  for (std::size_t k = 0; k < names.size(); ++k) {
    system_names.push_back(systems[k].c_str());
    event_names.push_back(names[k].c_str());
  }
  tep_ = tc_formats(system_names.data(), event_names.data(), static_cast<int>(names.size()));
  if (tep_ == nullptr) formats_error_ = errno;
}

Recording::Result Recording::stop() {
  mark();
  tc_tracing(instance_, 0);
  // The kernel lets go of the tracepoints while the buffers are read: the
  // events' formats were read before, as it would keep them from being
  // read until it has.
  auto disarming = quiet_thread([instance = instance_] { disarm(instance); });
  Result result;
  result.lost = lost_events(instance_);
  std::size_t width = 0;
  for (const auto &point : tracepoints_) width = std::max(width, point.point->full_name().size());
  std::vector<std::string> functions;
  std::size_t program = 0;
  for (const auto &probe : probes_) {
    if (probe.program) program = functions.size();
    functions.push_back(probe.function);
    const std::string shown =
        std::string(probe.program ? program_system : library_system) + ":" + probe.function;
    width = std::max(width, shown.size());
  }
  Reading reading{static_cast<int>(width), text_,  {}, {}, {}, {}, group_,
                  std::move(functions),    program};
  const bool read = tep_ != nullptr && tc_read_events(instance_, tep_, add_event, &reading) == 0;
  if (!read && reading.failed.empty()) {
    const int error = tep_ == nullptr ? formats_error_ : errno;
    reading.failed =
        "cannot read the tracing instance's buffers: " + std::string(std::strerror(error));
  }
  if (!reading.failed.empty()) throw Unavailable(reading.failed);
  to_wall_clock(reading.events);
  if (text_) {
    for (std::size_t k = 0; k < reading.events.size(); ++k) {
      auto &e = reading.events[k];
      e.text = head(e, reading.names[k], reading.width) + e.text;
    }
  }
  std::erase_if(reading.events, [this](const tracepoints::Event &e) { return is_mark(e); });
  // Each CPU's events come in order; all of them, merged, may not.
  std::stable_sort(
      reading.events.begin(), reading.events.end(),
      [](const tracepoints::Event &a, const tracepoints::Event &b) { return a.ns < b.ns; });
  result.events = std::move(reading.events);
  result.removal =
      quiet_thread([disarming = std::move(disarming), instance = std::exchange(instance_, nullptr),
                    group = std::exchange(group_, {})]() mutable {
        // Each write waits for the kernel's locks, which other tools'
        // instances may hold for grace periods: none is made twice.
        disarming.join();
        destroy(instance, group);
      });
  return result;
}

}  // namespace ftrace
