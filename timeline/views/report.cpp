// SPDX-License-Identifier: MIT
// The run as Chrome Trace Event JSON (times in microseconds) and as a
// summary for the terminal.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "numbers.hpp"
#include "views/views.hpp"
#include "views/vocabulary.hpp"

namespace timeline {
namespace {

using nlohmann::json;

// An event's args, with the line of the program that made it.
json with_source(json args, const Origin &origin) {
  if (const auto where = place(origin); !where.empty()) args["source"] = where;
  return args;
}

}  // namespace

std::string library_call_text(const LibraryCall &call) {
  return call.function + "(" + hex(call.object) + ")";
}

bool drawn(const LibraryCall &call) { return call.from.line > 0; }

bool killed(const Run &run) {
  return run.interrupted && !run.signal.empty() && run.signal != "SIGKILL";
}

std::string interruption(const Run &run) {
  return killed(run) ? label(Term::killed) + " " + run.signal : label(Term::interrupted);
}

std::string milliseconds(std::int64_t us, int decimals) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(us) / 1000.0);
  return buffer;
}

std::string hex(std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

namespace {

// Creation flows are numbered apart from the joins'.
constexpr int creation_flows = 1000;

// The run's events, in the order DevTools and Perfetto read them.
class ChromeTrace {
 public:
  explicit ChromeTrace(const Run &run) : run_(run) {}

  std::string document() {
    if (!run_.traced) {
      const json nothing = {{"program", run_.name()}, {"traced", false}, {"interrupted_at", 0}};
      return json({{"traceEvents", events_}, {"displayTimeUnit", "ms"}, {"otherData", nothing}})
                 .dump(1) +
             "\n";
    }
    threads();
    for (const auto &w : run_.workers) worker(w);
    if (run_.refused) {
      instant("create " + worker_name(run_.refused->index) + " refused", "create", run_.pid,
              run_.refused->at, with_source({{"error", run_.refused->error}}, run_.refused->from));
    }
    // Each line's stream, where the run wrote to both.
    const bool streams = run_.wrote_errors();
    for (const auto &line : run_.lines) {
      json args = {{"text", line.text}};
      if (streams) args["fd"] = line.fd;
      instant(line.text, "output", line.tid, line.at, with_source(args, line.from));
    }
    for (const auto &join : run_.joins) this->join(join);
    if (run_.sched) cpus();
    library_calls();
    ending();
    json other = {{"program", run_.name()}, {"status", run_.status}};
    if (run_.interrupted) other = {{"program", run_.name()}, {"interrupted_at", run_.end}};
    if (killed(run_)) other["signal"] = run_.signal;
    const json document = {
        {"traceEvents", events_}, {"displayTimeUnit", "ms"}, {"otherData", other}};
    return document.dump(1) + "\n";
  }

 private:
  void meta(const std::string &name, long pid, long tid, json args) {
    events_.push_back({{"name", name}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", args}});
  }
  void instant(const std::string &name, const std::string &cat, long tid, std::int64_t ts,
               json args) {
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "I"},  // DevTools draws "I"; the format reads it as "i"
                       {"s", "t"},
                       {"pid", run_.pid},
                       {"tid", tid},
                       {"ts", ts},
                       {"args", args}});
  }
  void span(const std::string &name, const std::string &cat, long pid, long tid, std::int64_t ts,
            std::int64_t dur, json args) {
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "X"},
                       {"pid", pid},
                       {"tid", tid},
                       {"ts", ts},
                       {"dur", dur},
                       {"args", args}});
  }
  // A flow's two ends: "wake" from a worker's exit to its join's return,
  // "create" from a clone3 to the new thread's first event.
  void flow(const std::string &cat, int id, long from_tid, std::int64_t from, long to_tid,
            std::int64_t to) {
    const std::string name = cat == "join" ? "wake" : "create";
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "s"},
                       {"id", id},
                       {"pid", run_.pid},
                       {"tid", from_tid},
                       {"ts", from}});
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "f"},
                       {"bp", "e"},
                       {"id", id},
                       {"pid", run_.pid},
                       {"tid", to_tid},
                       {"ts", to}});
  }

  void threads() {
    meta("process_name", run_.pid, run_.pid, {{"name", run_.name()}});
    meta("thread_name", run_.pid, run_.pid, {{"name", run_.thread_name(run_.pid)}});
    meta("thread_sort_index", run_.pid, run_.pid, {{"sort_index", 0}});
    for (const auto &w : run_.workers) {
      meta("thread_name", run_.pid, w.tid, {{"name", run_.thread_name(w.tid)}});
      meta("thread_sort_index", run_.pid, w.tid, {{"sort_index", w.index + 1}});
    }
  }

  void worker(const Worker &w) {
    instant("create " + worker_name(w.index), "create", run_.pid, w.created,
            with_source({{"tid", w.tid}, {"child_tid", hex(w.tid_word)}}, w.created_from));
    // The creation's flow, from the clone3 to the new thread's first event,
    // which an instant of the same category marks for DevTools to bind it.
    if (const auto first = w.greeted ? w.greeted : w.exited) {
      instant("started by clone3", "create", w.tid, *first, {{"index", w.index}});
      flow("create", creation_flows + w.index, run_.pid, w.created, w.tid, *first);
    }
    if (w.greeted) {
      const std::int64_t until = w.exited.value_or(run_.end);
      span(label(Term::count), "count", run_.pid, w.tid, *w.greeted, until - *w.greeted,
           {{"index", w.index}, {"ended_by", w.exited ? "exit" : "exit_group"}});
    }
    if (w.exited) {
      json args = with_source({{"index", w.index}}, w.exited_from);
      if (const auto call = run_.ending(w.tid).call; !call.empty()) args["by"] = call;
      instant("exit(" + std::to_string(w.exit_code.value_or(0)) + ")", "exit", w.tid, *w.exited,
              args);
      // At every exit the kernel clears the tid word and wakes its waiter:
      // where a join's flow begins. Every worker that exits has one, so
      // that each has as many events as the others: DevTools orders a
      // process's threads by how many they have, and ties by their order
      // here.
      instant("tid word cleared", "join", w.tid, *w.exited, {{"child_tid", hex(w.tid_word)}});
    }
  }

  void join(const Join &join) {
    const std::string name = "join " + worker_name(join.index);
    if (!join.waited) {
      instant(name + ": " + label(Term::found), "join", run_.pid, join.start,
              {{"index", join.index}});
      return;
    }
    span(name, "join", run_.pid, run_.pid, join.start, join.end - join.start,
         with_source({{"index", join.index},
                      {"futex", hex(join.address)},
                      {"expected", join.value},
                      {"result", join.result},
                      {"returned", join.returned}},
                     join.from));
    // The flow from the worker's exit, which clears the word and wakes the
    // wait, to the wait's return. DevTools binds each end only to an event
    // of the same time, thread and category, so each stands on an instant
    // of the join's own: the word cleared, the join returning.
    if (const auto *w = run_.woken_by(join)) {
      instant(name + " returns", "join", run_.pid, join.end, {{"index", join.index}});
      flow("join", join.index, w->tid, *w->exited, run_.pid, join.end);
    }
  }

  // The scheduler's view: which thread ran on each CPU, a track per CPU in
  // a process of its own, numbered beyond any real pid.
  void cpus() {
    constexpr long cpus_pid = numbers::largest_tid + 1;
    meta("process_name", cpus_pid, 0, {{"name", "CPUs (scheduler)"}});
    meta("process_sort_index", cpus_pid, 0, {{"sort_index", 1}});
    // The CPU tracks, named and ordered by number.
    std::vector<int> cpus;
    for (const auto &[tid, thread] : run_.sched->threads) {
      for (const auto &slice : thread.slices) {
        if (slice.state == State::running) cpus.push_back(slice.cpu);
      }
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    for (const int cpu : cpus) {
      meta("thread_name", cpus_pid, cpu, {{"name", cpu_name(cpu)}});
      meta("thread_sort_index", cpus_pid, cpu, {{"sort_index", cpu}});
    }
    for (const auto &[tid, thread] : run_.sched->threads) {
      for (const auto &slice : thread.slices) {
        if (slice.state != State::running) continue;
        span(run_.thread_name(tid), "sched", cpus_pid, slice.cpu, slice.start,
             slice.end - slice.start, {{"tid", tid}, {"cpu", slice.cpu}});
      }
    }
  }

  // The thread library's calls that uprobes saw, from the program's lines:
  // each an instant, at its entry.
  void library_calls() {
    for (const auto &call : run_.library_calls) {
      if (!drawn(call)) continue;
      instant(call.function, "library", call.tid, call.entered,
              with_source({{"object", hex(call.object)}, {"seen_by", "uprobe"}}, call.from));
    }
  }

  void ending() {
    if (killed(run_)) {
      instant(interruption(run_), "exit", run_.pid, run_.end, {{"signal", run_.signal}});
    } else if (run_.interrupted) {
      instant(label(Term::interrupted), "exit", run_.pid, run_.end,
              {{"by", "multiexample-timeline"}});
    } else {
      instant("exit_group(" + std::to_string(run_.status) + ")", "exit",
              run_.ended_by != 0 ? run_.ended_by : run_.pid, run_.end,
              with_source({{"status", run_.status}}, run_.ended_from));
    }
  }

  const Run &run_;
  json events_ = json::array();
};

}  // namespace

std::string chrome_json(const Run &run) { return ChromeTrace(run).document(); }

namespace {

std::string at(std::int64_t us) { return milliseconds(us) + " ms"; }

// A row for each thread: when it was made, greeted and ended, and how.
void thread_rows(std::ostringstream &out, const Run &run) {
  auto row = [&out](const std::string &thread, long tid, const std::string &created,
                    const std::string &greeted, const std::string &count, const std::string &ended,
                    const std::string &how) {
    char text[256];
    std::snprintf(text, sizeof text, "%-9s %7ld %10s %10s %10s %10s  %s\n", thread.c_str(), tid,
                  created.c_str(), greeted.c_str(), count.c_str(), ended.c_str(), how.c_str());
    out << text;
  };
  out << "times from the program's execve\n"
      << "thread        tid    created    greeted      " << label(Term::count) << "      ended\n";
  auto how = [&run](long tid) -> std::string {
    const auto ending = run.ending(tid);
    switch (ending.how) {
      case Ending::How::exit:
        return (ending.call.empty() ? "" : ending.call + ": ") + "exit(" +
               std::to_string(ending.code.value_or(0)) + ")";
      case Ending::How::exit_group:
        return "exit_group(" + std::to_string(run.status) + ")" +
               (tid == run.pid ? "" : ": " + label(Term::end));
      case Ending::How::interrupted:
        return interruption(run);
      case Ending::How::with_process:
        break;
    }
    return "ended with the process";
  };
  row(run.thread_name(run.pid), run.pid, "-", "-", "-", at(run.end), how(run.pid));
  for (const auto &w : run.workers) {
    const std::int64_t until = w.exited.value_or(run.end);
    row(run.thread_name(w.tid), w.tid, at(w.created), w.greeted ? at(*w.greeted) : "-",
        w.greeted ? at(until - *w.greeted) : "-", at(until), how(w.tid));
  }
}

// A line for each join: how long it waited, or that it found its worker
// ended.
void join_lines(std::ostringstream &out, const Run &run) {
  for (const auto &join : run.joins) {
    out << "join " << join.index << ": ";
    if (!join.waited) {
      out << "found " << worker_name(join.index) << " " << label(Term::found) << " at "
          << milliseconds(join.start) << " ms: no wait\n";
      continue;
    }
    out << "waited " << milliseconds(join.end - join.start) << " ms in futex on "
        << hex(join.address) << " (expecting " << join.value << "), from "
        << milliseconds(join.start) << " to " << milliseconds(join.end) << " ms";
    if (join.returned) {
      out << "\n";
    } else if (killed(run)) {
      out << ", still waiting when " << run.signal << " ended the process\n";
    } else if (run.interrupted) {
      out << ", still waiting when the run was " << label(Term::interrupted) << "\n";
    } else {
      out << ", never returned: " + run.thread_name(run.ended_by) +
                 "'s exit_group ended the process\n";
    }
  }
}

// The scheduler's totals for each thread; where the kernel's own
// accounting was recorded, it follows each row: the same CPU time,
// counted another way.
void sched_rows(std::ostringstream &out, const Run &run) {
  out << "scheduler: aligned with strace on " << run.sched->pairs << " writes, to within "
      << milliseconds(run.sched->spread, 3) << " ms\n"
      << "thread        on CPU  switches  migrations  CPUs\n";
  auto tids = std::vector<long>{run.pid};
  for (const auto &w : run.workers) tids.push_back(w.tid);
  for (const long tid : tids) {
    const auto found = run.sched->threads.find(tid);
    const ThreadSched none;
    const auto &thread = found == run.sched->threads.end() ? none : found->second;
    std::string cpus;
    for (const int cpu : thread.cpus) {
      if (!cpus.empty()) cpus += ',';
      cpus += std::to_string(cpu);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%-9s %10s %9d %11zu  %s", run.thread_name(tid).c_str(),
                  at(thread.on_cpu).c_str(), thread.switches, thread.migrations.size(),
                  cpus.empty() ? "-" : cpus.c_str());
    out << text;
    if (run.sched->accounting) out << "  (kernel: " << at(thread.accounted) << ")";
    out << "\n";
  }
}

// How many calls of each function the uprobes saw from the program's
// lines, or in one line why none were seen.
void library_call_lines(std::ostringstream &out, const Run &run) {
  if (run.no_library_calls) {
    out << "calls that make no system call (an uncontended lock, pthread_exit, a join of an "
           "ended thread) are not seen: "
        << *run.no_library_calls << "\n";
    return;
  }
  std::vector<std::pair<std::string, int>> counts;
  for (const auto &call : run.library_calls) {
    if (!drawn(call)) continue;
    auto found = std::find_if(counts.begin(), counts.end(),
                              [&call](const auto &count) { return count.first == call.function; });
    if (found == counts.end()) {
      counts.emplace_back(call.function, 0);
      found = std::prev(counts.end());
    }
    ++found->second;
  }
  if (counts.empty()) return;
  out << "thread library calls seen by uprobes, from the program's lines:";
  for (const auto &[function, count] : counts) out << " " << function << " " << count;
  out << "\n";
}

}  // namespace

std::string summary(const Run &run) {
  std::ostringstream out;
  if (!run.traced) {
    out << label(Term::interrupted) << " before " << run.name() << " ran: " << label(Term::nothing)
        << "\n";
    return out.str();
  }
  thread_rows(out, run);
  if (run.interrupted) {
    out << interruption(run) << " at " << at(run.end) << ": each thread as it was then\n";
  }
  if (run.refused) {
    out << worker_name(run.refused->index) << ": " << label(Term::refused) << " at "
        << milliseconds(run.refused->at) << " ms (" << run.refused->error
        << "); no worker was joined\n";
  }
  join_lines(out, run);
  if (run.sched) sched_rows(out, run);
  library_call_lines(out, run);
  return out.str();
}

}  // namespace timeline
