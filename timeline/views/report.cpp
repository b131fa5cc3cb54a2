// SPDX-License-Identifier: MIT
// The run as Chrome Trace Event JSON (times in microseconds) and as a
// summary for the terminal.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "numbers.hpp"
#include "views/lanes.hpp"
#include "views/views.hpp"
#include "views/vocabulary.hpp"
#include "views/waits.hpp"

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
  return call.function + "(" +
         (call.object_name.empty() ? hex(call.object) : "&" + call.object_name) + ")";
}

std::string pairs_text(const Sched &sched) {
  const std::string what = sched.on_exits ? "exit" : "write";
  return std::to_string(sched.pairs) + " " + what + (sched.pairs == 1 ? "" : "s") +
         (sched.on_exits    ? " (the program wrote nothing)"
          : sched.on_errors ? " to standard error (the program wrote nothing to its output)"
                            : "");
}

std::string library_call_object(const LibraryCall &call) {
  return call.object_name.empty() ? hex(call.object) : call.object_name;
}

bool drawn(const LibraryCall &call) { return call.from.line > 0; }

bool killed(const Run &run) {
  if (!run.interrupted || run.signal.empty() || run.stopped_by != 0) return false;
  if (run.signal != "SIGKILL") return true;
  // SIGKILL is how the tool stops a run: a saved trace cannot tell that
  // from a kill -9 from outside, a recording can.
  return run.fatal && (!run.fatal->from_outside || run.recorded_now);
}

namespace {

// What ended a process that did not end itself, as a wait still going
// then is told: "SIGTERM ended the process", "the run was interrupted";
// empty where it ended itself.
std::string stopped(const Run &run) {
  if (killed(run)) return run.signal + " ended the process";
  if (run.interrupted) return "the run was " + label(Term::interrupted);
  return {};
}

}  // namespace

std::string interruption(const Run &run) {
  if (!killed(run)) return label(Term::interrupted);
  const bool outside = run.signal == "SIGKILL" && run.fatal && run.fatal->from_outside;
  return label(Term::killed) + " " + run.signal + (outside ? " " + std::string(from_outside) : "");
}

const FatalSignal *own_signal(const Run &run) {
  return killed(run) && run.fatal && !run.fatal->from_outside ? &*run.fatal : nullptr;
}

std::string signal_cause(const FatalSignal &signal) {
  std::string why;
  const auto address = numbers::to_number<std::uint64_t>(
      signal.address.starts_with("0x") ? std::string_view(signal.address).substr(2) : "", 16);
  if (signal.name == "SIGSEGV" && (signal.address == "NULL" || (address && *address < 4096))) {
    why = std::string(null_pointer) + (signal.address == "NULL" ? "" : " + " + signal.address);
  } else if (signal.abort) {
    why = by_abort;
  } else {
    for (const auto &cause : signal_causes) {
      if (cause.signal == signal.name && cause.code == signal.code) why = cause.words;
    }
    if (!why.empty() && !signal.address.empty() && signal.address != "NULL" &&
        signal.name != "SIGFPE") {
      why += " " + signal.address;
    }
  }
  if (why.empty() && signal.sender != 0) {
    why = signal.from_outside
              ? "sent by pid " + std::to_string(signal.sender) + " " + std::string(from_outside)
              : std::string(sent_inside);
  } else if (why.empty() && signal.from_outside) {
    why = from_outside;
  }
  if (!signal.code.empty()) why += (why.empty() ? "" : ", ") + signal.code;
  return why;
}

std::string killing(const Run &run, const FatalSignal &signal) {
  const auto why = signal_cause(signal);
  const auto where = place(signal.from);
  return (signal.tid != 0 ? run.thread_name(signal.tid) + " " : "") + label(Term::killed) + " " +
         signal.name + (why.empty() ? "" : " (" + why + ")") +
         (where.empty() ? "" : " at " + where);
}

std::string join_name(const Run &run, const Join &join) {
  if (run.demonstration()) return "join of " + worker_name(join.index);
  // The function the program called, where its wait's stack says:
  // thrd_join, std::thread::join; pthread_join where no wait was made.
  const auto call = library_call(join.from, run.program, "pthread_join");
  return (call == "futex" ? "pthread_join" : call) + "(" + run.made_name(join.index) + ")";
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
  // A lock the C library took inside the call: as the other views say it.
  if (!inner_lock(block).empty()) return wait_call(block);
  if (block.relocking) {
    // Signalled, the call waits for its mutex: "pthread_cond_wait(&gate)
    // re-locking &lock", as every view says it.
    const std::string own =
        block.call_object.empty()
            ? block.call
            : block.call + "(" + (block.call_object_named ? "&" : "") + block.call_object + ")";
    return own + " re-locking " + on(block.object, block);
  }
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
        if (!exit) by += "(" + (inner_lock(wake).empty() ? on(wake.object, b) : "") + ")";
        if (const auto where = place(wake.from); !where.empty()) by += " at " + where;
        return by;
      }
      return "woken";
    case Block::Ended::timed_out:
      return b.syscall == "nanosleep" || b.syscall == "clock_nanosleep" ? "slept its time"
                                                                        : "timed out";
    case Block::Ended::signal:
      // By a thread of the run, where one sent it: "woken by a signal
      // (SIGRTMIN) from main's pthread_cancel at cancel.c:16".
      for (const auto &wake : run.wakes) {
        if (wake.block != block || wake.signal.empty()) continue;
        std::string by = "woken by a signal (" + wake.signal + ") from " +
                         run.thread_name(wake.tid) + "'s " + wake.call;
        if (const auto where = place(wake.from); !where.empty()) by += " at " + where;
        return by;
      }
      return "woken by a signal";
    case Block::Ended::did_not_sleep:
      return "did not sleep";
    case Block::Ended::unfinished:
      // As a join's: a signal's end, or the tool's stopping of the run.
      if (const auto by = stopped(run); !by.empty()) return "still waiting when " + by;
      return "still waiting when the process ended";
    case Block::Ended::no_waker:
      break;
  }
  return "no waker seen";
}

bool told(const Run &run, const Block &block) {
  return !drawn_as_join(run, block) && block.ended != Block::Ended::did_not_sleep;
}

namespace {

// Creation flows are numbered apart from the joins', which take the
// workers' indices: from 1000, or from the next power of ten above a
// larger run's count. Forks' flows are numbered apart from both, and wakes'
// apart from all three.
int creation_flows(const Run &run) {
  int base = 1000;
  while (static_cast<std::size_t>(base) <= run.workers.size() + 1) base *= 10;
  return base;
}
constexpr int fork_flows = 1000000;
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
      instant("create " + run_.made_name(run_.refused->index) + " refused", "create", run_.pid,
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
    processes();
    waits();
    if (run_.sched) cpus();
    library_calls();
    ending();
    json other = {{"program", run_.name()}, {"status", run_.status}};
    if (run_.interrupted) other = {{"program", run_.name()}, {"interrupted_at", run_.end}};
    if (killed(run_)) other["signal"] = run_.signal;
    if (const auto *signal = own_signal(run_)) {
      other = signal_json(*signal);
      other["program"] = run_.name();
      other["killed_at"] = signal->at;
    }
    if (const auto told = processes_data(); !told.empty()) other["processes"] = told;
    const json document = {
        {"traceEvents", events_}, {"displayTimeUnit", "ms"}, {"otherData", other}};
    return document.dump(1) + "\n";
  }

 private:
  void meta(const std::string &name, long pid, long tid, json args) {
    events_.push_back({{"name", name}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", args}});
  }
  // The process a thread's events are of: a forked child's own pid.
  [[nodiscard]] long pid_of(long tid) const {
    const auto *process = run_.process_of(tid);
    return process != nullptr ? process->pid : run_.pid;
  }
  void instant(const std::string &name, const std::string &cat, long tid, std::int64_t ts,
               json args) {
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "I"},  // DevTools draws "I"; the format reads it as "i"
                       {"s", "t"},
                       {"pid", pid_of(tid)},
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
  // "create" from a clone3 to the new thread's first event, "fork" from a
  // fork to the child's first.
  void flow(const std::string &cat, int id, long from_tid, std::int64_t from, long to_tid,
            std::int64_t to) {
    const std::string name = cat == "join" ? "wake" : cat == "fork" ? "fork" : "create";
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "s"},
                       {"id", id},
                       {"pid", pid_of(from_tid)},
                       {"tid", from_tid},
                       {"ts", from}});
    events_.push_back({{"name", name},
                       {"cat", cat},
                       {"ph", "f"},
                       {"bp", "e"},
                       {"id", id},
                       {"pid", pid_of(to_tid)},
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

  // A creation stands on its creator's track: the main thread's, or the
  // thread's that made it.
  void worker(const Worker &w) {
    const long creator = run_.creator(w);
    json made = {{"tid", w.tid}, {"child_tid", hex(w.tid_word)}};
    if (creator != run_.pid) made["by"] = run_.thread_name(creator);
    instant("create " + run_.thread_name(w.tid), "create", creator, w.created,
            with_source(made, w.created_from));
    // The creation's flow, from the clone3 to the new thread's first event,
    // which an instant of the same category marks for DevTools to bind it.
    if (const auto first = w.greeted ? w.greeted : w.exited) {
      instant("started by clone3", "create", w.tid, *first, {{"index", w.index}});
      flow("create", creation_flows(run_) + w.index, creator, w.created, w.tid, *first);
    }
    if (w.greeted && run_.demonstration()) {
      const std::int64_t until = run_.end_of(w.tid);
      const bool hit = run_.ending(w.tid).how == Ending::How::killed;
      span(label(Term::count), "count", run_.pid, w.tid, *w.greeted, until - *w.greeted,
           {{"index", w.index},
            {"ended_by", w.exited ? "exit"
                         : hit    ? run_.signal
                                  : "exit_group"}});
    }
    if (w.exited) {
      json args = with_source({{"index", w.index}}, w.exited_from);
      if (const auto by = left_by(run_.ending(w.tid)); !by.empty()) args["by"] = by;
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

  // A join stands on its joiner's track: the main thread's, or the
  // thread's that joined.
  void join(const Join &join) {
    const std::string name =
        run_.demonstration() ? "join " + worker_name(join.index) : join_name(run_, join);
    const long joiner = run_.joiner(join);
    if (!join.waited) {
      instant(name + ": " + label(Term::found), "join", joiner, join.start,
              {{"index", join.index}});
      return;
    }
    span(name, "join", run_.pid, joiner, join.start, join.end - join.start,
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
      instant(name + " returns", "join", joiner, join.end, {{"index", join.index}});
      flow("join", join.index, w->tid, *w->exited, joiner, join.end);
    }
  }

  // The children forked, each a process of its own with its threads, its
  // fork's flow from the parent's call to its first event, and its end; and
  // each exec after the program's own, an instant on its caller's track.
  void processes() {
    for (std::size_t k = 1; k < run_.processes.size(); ++k) {
      const auto &process = run_.processes[k];
      const long pid = process.pid;
      meta("process_name", pid, pid,
           {{"name", run_.process_name(process) + " (" + process.image() + ")"}});
      for (const auto &thread : process.threads) {
        meta("thread_name", pid, thread.tid, {{"name", run_.thread_name(thread.tid)}});
      }
      const std::string child = run_.process_name(process);
      instant(process.call + ": makes " + child, "fork", process.forked_by, process.forked,
              with_source({{"child", pid}}, process.forked_from));
      const auto first = process.started.value_or(process.end);
      instant("started by " + process.call, "fork", pid, first, {{"parent", process.parent}});
      flow("fork", fork_flows + static_cast<int>(k), process.forked_by, process.forked, pid, first);
      const long by = process.ended_by != 0 ? process.ended_by : pid;
      if (!process.ended.empty()) {
        instant(child + " " + process.ended, "exit", by, process.end,
                with_source({{"status", process.status}, {"ended", process.ended}},
                            process.ended_from));
      }
    }
    for (const auto &process : run_.processes) {
      for (const auto &exec : process.execs) {
        instant("execve(" + exec.path + ")", "exec", exec.tid, exec.at,
                with_source({{"path", exec.path}}, exec.from));
      }
    }
  }

  // The processes, for a reader of the file, where the run had more than
  // the program's one, or ran another program.
  [[nodiscard]] json processes_data() const {
    json all = json::array();
    const bool one = run_.processes.size() <= 1 &&
                     (run_.processes.empty() || run_.processes.front().execs.empty());
    if (one) return all;
    for (const auto &process : run_.processes) {
      json programs = json::array({process.program});
      for (const auto &exec : process.execs) programs.push_back(exec.path);
      json told = {{"pid", process.pid},
                   {"parent", process.parent},
                   {"name", run_.process_name(process)},
                   {"programs", programs},
                   {"end", process.end},
                   {"ended", process.ended},
                   {"status", process.status}};
      if (process.parent != 0) {
        told["forked"] = process.forked;
        told["forked_by"] = process.forked_by;
        if (const auto where = place(process.forked_from); !where.empty())
          told["forked_from"] = where;
      }
      if (!process.signal.empty()) told["signal"] = process.signal;
      all.push_back(told);
    }
    return all;
  }

  // What the scheduler's sched_waking said of a wake: {"confirmed_by":
  // "sched_waking"} where it named the same waker; {"named_by": ...} where
  // it named this one, and the thread the futex calls alone paired it with.
  [[nodiscard]] json scheduler_args(const Wake &wake) const {
    const std::string record(wake_record);
    switch (wake.scheduler) {
      case Wake::Seen::unchecked:
        break;
      case Wake::Seen::confirmed:
        return {{"confirmed_by", record}};
      case Wake::Seen::corrected:
        return {{"named_by", record}, {"futex_calls_paired", run_.thread_name(wake.paired)}};
      case Wake::Seen::found:
        return {{"named_by", record}};
    }
    return json::object();
  }

  // Each wait a slice on its thread's track; each wake a small slice of
  // the waker's call and a flow from it to the wait's end, where an
  // instant of the flow's category stands for DevTools to bind it.
  void waits() {
    for (std::size_t k = 0; k < run_.blocks.size(); ++k) {
      const auto &b = run_.blocks[k];
      if (!told(run_, b)) continue;
      json args = {{"call", b.call}, {"object", b.object}, {"ended", how_ended(run_, k)}};
      if (b.syscall != b.call) args["syscall"] = b.syscall;
      if (b.relocking) {
        args["re_locking"] = true;
        if (!b.call_object.empty()) args["call_object"] = b.call_object;
      }
      if (b.address != 0) args["address"] = hex(b.address);
      if (const auto *wake = waker_of(run_, k)) args.update(scheduler_args(*wake));
      if (const auto library = inner_lock(b); !library.empty()) {
        args["object_is"] = inner_lock_is(library, b.call);
        args["lock_of"] = library;
      } else if (b.address != 0 && !b.object_named) {
        const auto why = run_.unnamed_at(b.address);
        args["object_is"] = why.empty() ? "not a variable of the program" : "unnamed: " + why;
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
      if (!told(run_, b)) continue;
      const bool exit = wake.call == "exit" || wake.call == "exit_group";
      const std::string name =
          exit ? wake.call
               : wake.call + "(" + (inner_lock(wake).empty() ? on(wake.object, b) : "") + ")";
      const auto [call, first] = calls.try_emplace({wake.tid, wake.at}, events_.size());
      if (first) {
        span(name, "wake", run_.pid, wake.tid, wake.at, 1,
             with_source({{"call", wake.call}, {"object", wake.object}, {"woke", json::array()}},
                         wake.from));
      }
      events_[call->second]["args"]["woke"].push_back(run_.thread_name(b.tid));
      json returns = {{"woken_by", name}};
      if (const auto seen = scheduler_args(wake); !seen.empty()) {
        returns.update(seen);
        events_[call->second]["args"].update(seen);
      }
      instant(waited_on(b) + " returns", "wake", b.tid, b.end, returns);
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

  // The signal of the program's own that ended it, in the thread it hit.
  static json signal_json(const FatalSignal &signal) {
    json about = {{"signal", signal.name}, {"cause", signal_cause(signal)}};
    if (!signal.code.empty()) about["code"] = signal.code;
    if (!signal.address.empty()) about["address"] = signal.address;
    if (signal.tid != 0) about["thread"] = signal.tid;
    return with_source(about, signal.from);
  }

  // The thread library's calls that uprobes saw, from the program's lines:
  // each an instant, at its entry.
  void library_calls() {
    for (const auto &call : run_.library_calls) {
      if (!drawn(call)) continue;
      instant(
          call.function, "library", call.tid, call.entered,
          with_source({{"object", library_call_object(call)}, {"seen_by", "uprobe"}}, call.from));
    }
  }

  void ending() {
    // The main thread that ended itself (pthread_exit in main) while the
    // process lived on.
    if (const auto *exit = run_.endings.exit_of(run_.pid)) {
      json args = with_source(json::object(), *run_.endings.exit_origin(run_.pid));
      if (!exit->call.empty()) args["by"] = exit->call;
      instant("exit(" + std::to_string(exit->code.value_or(0)) + ")", "exit", run_.pid, exit->at,
              args);
    }
    if (const auto *signal = own_signal(run_)) {
      instant(interruption(run_), "exit", signal->tid != 0 ? signal->tid : run_.pid, signal->at,
              signal_json(*signal));
      return;
    }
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

// Who sent a signal from outside, where the trace says.
std::string sender(const Run &run) {
  if (run.stopped_by != 0 || !run.fatal || run.fatal->sender == 0) return "";
  return " (" + signal_cause(*run.fatal) + ")";
}

// "SIGINT" for 2.
std::string signal_name(int number) {
  const char *name = sigabbrev_np(number);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
}

// How the thread ended, in the words of the summary's rows.
std::string thread_ended(const Run &run, long tid) {
  const auto ending = run.ending(tid);
  switch (ending.how) {
    case Ending::How::exit:
      return (left_by(ending).empty() ? "" : left_by(ending) + ": ") + "exit(" +
             std::to_string(ending.code.value_or(0)) + ")";
    case Ending::How::exit_group:
      return "exit_group(" + std::to_string(run.status) + ")" +
             (tid == run.pid ? "" : ": " + label(Term::end));
    case Ending::How::interrupted:
    case Ending::How::killed:
      return interruption(run);
    case Ending::How::with_process:
      break;
  }
  return "ended with the process";
}

// Another program's rows: a thread's, when it was made and ended, how, and
// how many lines it wrote; a group's, as its lane in the picture has it,
// the range of those times and each way its threads ended, counted.
void program_rows(std::ostringstream &out, const Run &run) {
  const Lanes lanes(run);
  std::size_t width = 9;
  for (const auto &lane : lanes.all()) width = std::max(width, lane.name.size());
  // A group's times are ranges, "1.2 to 340.5 ms".
  const int times = lanes.any_group() ? 21 : 10;
  // When a thread was made, and by which where not by the main thread:
  // "1.234 ms by thread 2".
  auto made_at = [&run](const Worker &w) {
    std::string text = at(w.created);
    if (run.creator(w) != run.pid) {
      text += " by ";
      text += run.thread_name(run.creator(w));
    }
    return text;
  };
  int created_width = times;
  for (const auto &w : run.workers) {
    created_width = std::max(created_width, static_cast<int>(made_at(w).size()));
  }
  auto row = [&](const std::string &thread, const std::string &tid, const std::string &created,
                 const std::string &lines, const std::string &ended, const std::string &how) {
    char text[512];
    std::snprintf(text, sizeof text, "%-*s %7s %*s %6s %*s  %s", static_cast<int>(width),
                  thread.c_str(), tid.c_str(), created_width, created.c_str(), lines.c_str(), times,
                  ended.c_str(), how.c_str());
    std::string line = text;
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  };
  out << "times from the program's execve\n";
  row("thread", "tid", "created", "lines", "ended", "");
  std::map<long, std::size_t> lines;
  for (const auto &line : run.lines) ++lines[line.tid];
  for (const auto &lane : lanes.all()) {
    if (!lane.group) {
      const long tid = lane.tids.front();
      const auto *w = run.worker(tid);
      row(lane.name, std::to_string(tid), w != nullptr ? made_at(*w) : "-",
          std::to_string(lines[tid]),
          at(w != nullptr ? w->exited.value_or(run.end) : run.end_of(tid)), thread_ended(run, tid));
      continue;
    }
    std::int64_t made[2] = {run.end, 0};
    std::int64_t ended[2] = {run.end, 0};
    std::size_t written = 0;
    std::map<std::string, std::size_t> hows;
    for (const long tid : lane.tids) {
      const auto &w = *run.worker(tid);
      const auto until = w.exited.value_or(run.end);
      made[0] = std::min(made[0], w.created);
      made[1] = std::max(made[1], w.created);
      ended[0] = std::min(ended[0], until);
      ended[1] = std::max(ended[1], until);
      written += lines[tid];
      ++hows[thread_ended(run, tid)];
    }
    // Appended a piece at a time: GCC 12 at -O3 sees an overlap in a
    // concatenation of temporaries that is none (-Wrestrict).
    std::string how;
    for (const auto &[what, count] : hows) {
      if (!how.empty()) how += ", ";
      how += std::to_string(count);
      how += " \u00d7 ";
      how += what;
    }
    auto range = [](const std::int64_t(&span)[2]) {
      std::string text = milliseconds(span[0]);
      text += " to ";
      text += milliseconds(span[1]);
      text += " ms";
      return text;
    };
    std::string in_lane = "(";
    in_lane += std::to_string(lane.tids.size());
    in_lane += ")";
    row(lane.name, in_lane, range(made), std::to_string(written), range(ended), how);
  }
}

// A row for each thread: when it was made, greeted and ended, and how.
void thread_rows(std::ostringstream &out, const Run &run) {
  if (!run.demonstration()) {
    program_rows(out, run);
    return;
  }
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
  auto how = [&run](long tid) { return thread_ended(run, tid); };
  row(run.thread_name(run.pid), run.pid, "-", "-", "-", at(run.end_of(run.pid)), how(run.pid));
  for (const auto &w : run.workers) {
    const std::int64_t until = run.end_of(w.tid);
    row(run.thread_name(w.tid), w.tid, at(w.created), w.greeted ? at(*w.greeted) : "-",
        w.greeted ? at(until - *w.greeted) : "-", at(until), how(w.tid));
  }
}

// A line for each join: how long it waited, or that it found its worker
// ended.
void join_lines(std::ostringstream &out, const Run &run) {
  for (const auto &join : run.joins) {
    if (run.demonstration()) {
      out << "join " << join.index << ": ";
    } else {
      out << join_name(run, join);
      if (run.joiner(join) != run.pid) out << " by " << run.thread_name(run.joiner(join));
      out << ": ";
    }
    if (!join.waited) {
      out << "found " << (run.demonstration() ? worker_name(join.index) : "it") << " "
          << label(Term::found) << " at " << milliseconds(join.start) << " ms: no wait\n";
      continue;
    }
    out << "waited " << milliseconds(join.end - join.start) << " ms in futex on "
        << hex(join.address) << " (expecting " << join.value << "), from "
        << milliseconds(join.start) << " to " << milliseconds(join.end) << " ms";
    if (join.returned) {
      out << "\n";
    } else if (const auto by = stopped(run); !by.empty()) {
      out << ", still waiting when " << by << "\n";
    } else {
      out << ", never returned: " + run.thread_name(run.ended_by) +
                 "'s exit_group ended the process\n";
    }
  }
}

// A line for each process the program forked, and for each exec after the
// program's own: "child 4243 (forked at h4_fork.c:14): exited with 3 at
// 21.0 ms"; the run's status is the program's own process's.
void process_lines(std::ostringstream &out, const Run &run) {
  const bool one =
      run.processes.size() <= 1 && (run.processes.empty() || run.processes.front().execs.empty());
  if (one) return;
  const auto &first = run.processes.front();
  out << run.process_name(first) << " (pid " << first.pid << "): "
      << (run.interrupted ? interruption(run) : "exited with " + std::to_string(run.status))
      << " at " << at(run.end) << ": the run's status\n";
  for (const auto &process : run.processes) {
    if (process.parent != 0) {
      const auto where = place(process.forked_from);
      out << run.process_name(process) << " (forked at "
          << (where.empty() ? at(process.forked) : where + ", " + at(process.forked)) << ", by "
          << run.thread_name(process.forked_by)
          << (process.threads.size() > 1
                  ? ", " + std::to_string(process.threads.size()) + " threads"
                  : std::string())
          << "): " << (process.ended.empty() ? "still running when the trace ended" : process.ended)
          << " at " << at(process.end) << "\n";
    }
    for (const auto &exec : process.execs) {
      const auto where = place(exec.from);
      out << run.thread_name(exec.tid) << ": execve(" << exec.path << ") at " << at(exec.at)
          << (where.empty() ? "" : " (" + where + ")") << ": " << strace::file_name(exec.path)
          << " runs from here on\n";
    }
  }
}

// The scheduler's totals for each thread; where the kernel's own
// accounting was recorded, it follows each row: the same CPU time,
// counted another way.
void sched_rows(std::ostringstream &out, const Run &run) {
  if (run.sched->on_clock) {
    out << "scheduler: aligned with strace " << same_clock_text << "\n";
  } else {
    out << "scheduler: aligned with strace on " << pairs_text(*run.sched) << ", to within "
        << milliseconds(run.sched->spread, 3) << " ms\n";
  }
  // A lane's threads, summed where it is a group's; the children's threads
  // after the program's own.
  auto rows = Lanes(run).all();
  for (std::size_t k = 1; k < run.processes.size(); ++k) {
    for (const auto &child : run.processes[k].threads) {
      rows.push_back({{child.tid}, run.thread_name(child.tid), false});
    }
  }
  std::size_t width = 9;
  for (const auto &lane : rows) width = std::max(width, lane.name.size());
  out << std::string("thread").append(width - 6, ' ')
      << "     on CPU  switches  migrations  CPUs\n";
  for (const auto &lane : rows) {
    ThreadSched thread;
    std::size_t migrations = 0;
    std::set<int> ran_on;
    for (const long tid : lane.tids) {
      const auto found = run.sched->threads.find(tid);
      if (found == run.sched->threads.end()) continue;
      const auto &one = found->second;
      thread.on_cpu += one.on_cpu;
      thread.accounted += one.accounted;
      thread.switches += one.switches;
      migrations += one.migrations.size();
      ran_on.insert(one.cpus.begin(), one.cpus.end());
    }
    std::string cpus;
    for (const int cpu : ran_on) {
      if (!cpus.empty()) cpus += ',';
      cpus += std::to_string(cpu);
    }
    char text[512];
    std::snprintf(text, sizeof text, "%-*s %10s %9d %11zu  %s", static_cast<int>(width),
                  lane.name.c_str(), at(thread.on_cpu).c_str(), thread.switches, migrations,
                  cpus.empty() ? "-" : cpus.c_str());
    out << text;
    if (run.sched->accounting) out << "  (kernel: " << at(thread.accounted) << ")";
    out << "\n";
  }
}

// What the scheduler said of a wait's wake, before how it ended, in the
// waits' lines: "(confirmed by the scheduler) "; nothing where it did not
// say.
std::string seen_note(const Run &run, std::size_t block) {
  const auto *wake = waker_of(run, block);
  if (wake == nullptr || wake->scheduler == Wake::Seen::unchecked) return {};
  return "(" + scheduler_words(run, *wake).substr(2) + ")  ";
}

// The same counted, after a count of waits: " (24 confirmed by the
// scheduler)", " (3 confirmed by the scheduler, 1 woken by another thread
// as the scheduler saw it)".
std::string seen_counts(const std::map<Wake::Seen, std::size_t> &seen) {
  std::string said;
  for (const auto &[what, n] : seen) {
    const std::string words =
        what == Wake::Seen::confirmed ? std::string(wake_confirmed)
        : what == Wake::Seen::corrected
            ? "woken by another thread " +
                  std::string(wake_corrected).substr(0, wake_corrected.rfind(','))
            : std::string(wake_found);
    said += (said.empty() ? " (" : ", ") + std::to_string(n) + " " + words;
  }
  return said.empty() ? said : said + ")";
}

// The waits: a line each where there are few, else counted by what was
// waited on where.
void wait_lines(std::ostringstream &out, const Run &run) {
  constexpr std::size_t few = 20;
  std::vector<std::size_t> shown;
  for (std::size_t k = 0; k < run.blocks.size(); ++k) {
    if (told(run, run.blocks[k])) shown.push_back(k);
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
          << seen_note(run, k) << how_ended(run, k) << "\n";
    }
  } else {
    struct Count {
      std::size_t waits = 0;
      std::int64_t us = 0;
      std::vector<long> threads;
      std::string ended;  // how each ended, where all ended alike
      bool alike = true;
      std::map<Wake::Seen, std::size_t> seen;  // what the scheduler said of their wakes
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
      if (const auto *wake = waker_of(run, k);
          wake != nullptr && wake->scheduler != Wake::Seen::unchecked) {
        ++found->second.seen[wake->scheduler];
      }
      found->second.us += b.end - b.start;
      if (std::find(found->second.threads.begin(), found->second.threads.end(), b.tid) ==
          found->second.threads.end()) {
        found->second.threads.push_back(b.tid);
      }
    }
    for (const auto &[key, c] : counts) {
      out << key << "  " << c.waits << " waits" << seen_counts(c.seen) << ", " << at(c.us)
          << " in all, by " << c.threads.size() << (c.threads.size() == 1 ? " thread" : " threads")
          << (c.alike ? ", each " + c.ended : "") << "\n";
    }
  }
  // Why they are unnamed, once: the program's variables unknown where one
  // lies in its image (or where the image is not known).
  bool by_address = false;
  std::string why;
  for (const auto k : shown) {
    const auto &b = run.blocks[k];
    // A lock the C library took says what it is itself.
    if (b.address == 0 || b.object_named || !inner_lock(b).empty()) continue;
    by_address = true;
    if (why.empty()) why = run.unnamed_at(b.address);
  }
  if (by_address) {
    out << "objects shown by address: "
        << (why.empty() ? "not variables of the program (on a stack or the heap)" : why) << "\n";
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
  if (const auto *signal = own_signal(run)) {
    out << killing(run, *signal) << " (" << at(signal->at) << "); the process ended with it\n";
  } else if (run.interrupted) {
    out << interruption(run) << " at " << at(run.end) << ": "
        << (run.stopped_by != 0
                ? "the tool stopped the run at " + signal_name(run.stopped_by) + ", "
                : "")
        << "each thread as it was then" << sender(run) << "\n";
  }
  if (run.refused) {
    out << run.made_name(run.refused->index) << ": " << label(Term::refused) << " at "
        << milliseconds(run.refused->at) << " ms (" << run.refused->error << ")"
        << (run.demonstration() ? "; no worker was joined" : "") << "\n";
  }
  join_lines(out, run);
  process_lines(out, run);
  wait_lines(out, run);
  if (run.sched) sched_rows(out, run);
  library_call_lines(out, run);
  return out.str();
}

}  // namespace timeline
