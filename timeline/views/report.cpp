// SPDX-License-Identifier: MIT
// The run as Chrome Trace Event JSON (times in microseconds) and as a
// summary for the terminal.
#include <algorithm>
#include <cstdio>
#include <map>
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

// What a call was made on, as its arguments read: "&gate", "worker 2".
std::string on(const std::string &object, const Block &block) {
  if (object.empty()) return "";
  const bool variable = block.syscall == "futex" && block.object_named && block.thread == 0;
  return variable ? "&" + object : object;
}

}  // namespace

std::string waited_on(const Block &block) {
  return block.call + "(" + on(block.object, block) + ")";
}

std::string how_ended(const Run &run, std::size_t block) {
  const auto &b = run.blocks[block];
  switch (b.ended) {
    case Block::Ended::woken:
      for (const auto &wake : run.wakes) {
        if (wake.block != block) continue;
        const bool exit = wake.call == "exit" || wake.call == "exit_group";
        std::string by = "woken by " + run.thread_name(wake.tid) + "'s " + wake.call;
        if (!exit) by += "(" + on(wake.object, b) + ")";
        if (const auto where = place(wake.from); !where.empty()) by += " at " + where;
        return by;
      }
      return "woken";
    case Block::Ended::timed_out:
      return b.syscall == "nanosleep" || b.syscall == "clock_nanosleep" ? "slept its time"
                                                                        : "timed out";
    case Block::Ended::signal:
      return "woken by a signal";
    case Block::Ended::did_not_sleep:
      return "did not sleep";
    case Block::Ended::unfinished:
      return "still waiting when the process ended";
    case Block::Ended::no_waker:
      break;
  }
  return "no waker seen";
}

bool told(const Block &block) { return !block.join && block.ended != Block::Ended::did_not_sleep; }

namespace {

// Creation flows are numbered apart from the joins', and wakes apart from
// both.
constexpr int creation_flows = 1000;
constexpr int wake_flows = 10000000;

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
    waits();
    if (run_.sched) cpus();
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
      instant("exit(" + std::to_string(w.exit_code.value_or(0)) + ")", "exit", w.tid, *w.exited,
              with_source({{"index", w.index}}, w.exited_from));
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

  // Each wait a slice on its thread's track; each wake a small slice of
  // the waker's call and a flow from it to the wait's end, where an
  // instant of the flow's category stands for DevTools to bind it.
  void waits() {
    for (std::size_t k = 0; k < run_.blocks.size(); ++k) {
      const auto &b = run_.blocks[k];
      if (!told(b)) continue;
      json args = {{"call", b.call}, {"object", b.object}, {"ended", how_ended(run_, k)}};
      if (b.syscall != b.call) args["syscall"] = b.syscall;
      if (b.address != 0) args["address"] = hex(b.address);
      if (b.address != 0 && !b.object_named) {
        args["object_is"] =
            run_.unnamed.empty() ? "not a variable of the program" : "unnamed: " + run_.unnamed;
      }
      span(waited_on(b), "wait", run_.pid, b.tid, b.start,
           std::max<std::int64_t>(b.end - b.start, 1), with_source(args, b.from));
    }
    // One slice for each waker's call, however many waits it ended (a
    // broadcast's), with an arrow to each.
    std::map<std::pair<long, std::int64_t>, std::size_t> calls;
    for (std::size_t k = 0; k < run_.wakes.size(); ++k) {
      const auto &wake = run_.wakes[k];
      const auto &b = run_.blocks[wake.block];
      if (!told(b)) continue;
      const bool exit = wake.call == "exit" || wake.call == "exit_group";
      const std::string name = exit ? wake.call : wake.call + "(" + on(wake.object, b) + ")";
      const auto [call, first] = calls.try_emplace({wake.tid, wake.at}, events_.size());
      if (first) {
        span(name, "wake", run_.pid, wake.tid, wake.at, 1,
             with_source({{"call", wake.call}, {"object", wake.object}, {"woke", json::array()}},
                         wake.from));
      }
      events_[call->second]["args"]["woke"].push_back(run_.thread_name(b.tid));
      instant(waited_on(b) + " returns", "wake", b.tid, b.end, {{"woken_by", name}});
      const int id = wake_flows + static_cast<int>(k);
      events_.push_back({{"name", "wake"},
                         {"cat", "wake"},
                         {"ph", "s"},
                         {"id", id},
                         {"pid", run_.pid},
                         {"tid", wake.tid},
                         {"ts", wake.at}});
      events_.push_back({{"name", "wake"},
                         {"cat", "wake"},
                         {"ph", "f"},
                         {"bp", "e"},
                         {"id", id},
                         {"pid", run_.pid},
                         {"tid", b.tid},
                         {"ts", b.end}});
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
        return "exit(" + std::to_string(ending.code.value_or(0)) + ")";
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

// The waits: a line each where there are few, else counted by what was
// waited on where.
void wait_lines(std::ostringstream &out, const Run &run) {
  constexpr std::size_t few = 20;
  std::vector<std::size_t> shown;
  for (std::size_t k = 0; k < run.blocks.size(); ++k) {
    if (told(run.blocks[k])) shown.push_back(k);
  }
  if (shown.empty()) return;
  out << "waits (each call that slept)\n";
  auto where = [&run](std::size_t k) {
    const auto line = place(run.blocks[k].from);
    return waited_on(run.blocks[k]) + (line.empty() ? "" : " at " + line);
  };
  if (shown.size() <= few) {
    for (const auto k : shown) {
      const auto &b = run.blocks[k];
      out << run.thread_name(b.tid) << "  " << where(k) << "  " << at(b.end - b.start) << "  "
          << how_ended(run, k) << "\n";
    }
  } else {
    struct Count {
      std::size_t waits = 0;
      std::int64_t us = 0;
      std::vector<long> threads;
      std::string ended;  // how each ended, where all ended alike
      bool alike = true;
    };
    std::vector<std::pair<std::string, Count>> counts;
    for (const auto k : shown) {
      const auto &b = run.blocks[k];
      const auto key = where(k);
      auto found = std::find_if(counts.begin(), counts.end(),
                                [&key](const auto &c) { return c.first == key; });
      if (found == counts.end()) found = counts.insert(counts.end(), {key, {}});
      const auto ended = how_ended(run, k);
      if (found->second.waits == 0) found->second.ended = ended;
      found->second.alike = found->second.alike && ended == found->second.ended;
      ++found->second.waits;
      found->second.us += b.end - b.start;
      if (std::find(found->second.threads.begin(), found->second.threads.end(), b.tid) ==
          found->second.threads.end()) {
        found->second.threads.push_back(b.tid);
      }
    }
    for (const auto &[key, c] : counts) {
      out << key << "  " << c.waits << " waits, " << at(c.us) << " in all, by " << c.threads.size()
          << (c.threads.size() == 1 ? " thread" : " threads")
          << (c.alike ? ", each " + c.ended : "") << "\n";
    }
  }
  const bool by_address = std::any_of(shown.begin(), shown.end(), [&run](std::size_t k) {
    return run.blocks[k].address != 0 && !run.blocks[k].object_named;
  });
  if (by_address) {
    out << "objects shown by address: "
        << (run.unnamed.empty() ? "not variables of the program (on a stack or the heap)"
                                : run.unnamed)
        << "\n";
  }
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
  wait_lines(out, run);
  if (run.sched) sched_rows(out, run);
  return out.str();
}

}  // namespace timeline
