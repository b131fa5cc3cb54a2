// SPDX-License-Identifier: MIT
#include "record/ftrace.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

#include "numbers.hpp"
#include "record/tracefs_calls.h"

namespace ftrace {
namespace {

constexpr const char *instance_prefix = "multiexample-timeline-";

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

struct Line {
  unsigned long long ns;
  std::string text;
};

struct Reading {
  int width;  // of the longest event name, as perf script aligns them
  std::vector<Line> lines;
};

void add_line(void *context, int pid, int cpu, unsigned long long ns, const char *system,
              const char *name, const char *fields) {
  auto &reading = *static_cast<Reading *>(context);
  constexpr unsigned long long ns_per_s = 1'000'000'000ULL;
  const std::string event = std::string(system) + ":" + name;
  char head[128];
  std::snprintf(head, sizeof head, "%5d [%03d] %5llu.%09llu: %*s: ", pid, cpu, ns / ns_per_s,
                ns % ns_per_s, reading.width, event.c_str());
  reading.lines.push_back({ns, head + std::string(fields) + "\n"});
}

}  // namespace

Recording::Recording(const std::vector<Tracepoint> &tracepoints) : tracepoints_(tracepoints) {
  if (tc_mounted() != 1) throw Unavailable("the tracing file system is not mounted");
  tc_remove_abandoned(instance_prefix);
  const std::string name = instance_prefix + std::to_string(getpid());
  instance_ = tc_create(name.c_str());
  if (instance_ == nullptr) {
    throw Unavailable("cannot make a tracing instance: " + std::string(std::strerror(errno)));
  }
  try {
    // Off while it is set up; on the clock perf -k mono reads, which a
    // change of clock empties the buffers for.
    if (tc_tracing(instance_, 0) != 0 || tc_write(instance_, "trace_clock", "mono") != 0) {
      throw Unavailable(refusal(instance_, "cannot set up the tracing instance"));
    }
    for (const auto &point : tracepoints) {
      const std::string full = point.system + ":" + point.name;
      const std::string dir = "events/" + point.system + "/" + point.name + "/";
      if (!point.filter.empty() &&
          tc_write(instance_, (dir + "filter").c_str(), point.filter.c_str()) != 0) {
        throw Unavailable(refusal(instance_, "the kernel refused the filter of " + full));
      }
      if (tc_write(instance_, (dir + "enable").c_str(), "1") != 0) {
        throw Unavailable(refusal(instance_, "cannot enable " + full));
      }
    }
    if (tc_tracing(instance_, 1) != 0)
      throw Unavailable(refusal(instance_, "cannot start tracing"));
  } catch (...) {
    tc_destroy(instance_);
    throw;
  }
}

Recording::~Recording() { tc_destroy(instance_); }

Recording::Result Recording::stop() {
  tc_tracing(instance_, 0);
  Result result;
  result.lost = lost_events(instance_);
  std::vector<const char *> systems;
  std::vector<const char *> names;
  std::size_t width = 0;
  for (const auto &point : tracepoints_) {
    systems.push_back(point.system.c_str());
    names.push_back(point.name.c_str());
    width = std::max(width, point.system.size() + 1 + point.name.size());
  }
  Reading reading{static_cast<int>(width), {}};
  if (tc_read_events(instance_, systems.data(), names.data(), static_cast<int>(names.size()),
                     add_line, &reading) != 0) {
    throw Unavailable("cannot read the tracing instance's buffers: " +
                      std::string(std::strerror(errno)));
  }
  // Each CPU's events come in order; all of them, merged, may not.
  std::stable_sort(reading.lines.begin(), reading.lines.end(),
                   [](const Line &a, const Line &b) { return a.ns < b.ns; });
  for (const auto &line : reading.lines) result.text += line.text;
  // Signals stay with the thread that waits for them.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  result.removal =
      std::jthread([instance = std::exchange(instance_, nullptr)] { tc_destroy(instance); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

}  // namespace ftrace
