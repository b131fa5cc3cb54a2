// SPDX-License-Identifier: MIT
#include "model/run.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace timeline {

const Worker *Run::worker(long tid) const {
  for (const auto &w : workers) {
    if (w.tid == tid) return &w;
  }
  return nullptr;
}

std::string Run::name() const { return program.empty() ? "multiexample" : program; }

std::string Run::thread_name(long tid) const {
  if (tid == pid) return "main";
  const auto *w = worker(tid);
  return w != nullptr ? worker_name(w->index) : "thread " + std::to_string(tid);
}

std::string worker_name(int index) { return "worker " + std::to_string(index); }

std::string cpu_name(int cpu) { return "CPU " + std::to_string(cpu); }

namespace {

State state_after(const std::string &prev_state) {
  switch (prev_state.empty() ? 'R' : prev_state[0]) {
    case 'R':
      return State::runnable;  // preempted: still ready to run
    case 't':
    case 'T':
      return State::stopped;
    default:
      return State::sleeping;  // S, D, I: waiting for something
  }
}

// The program's writes, per thread in order, as times from its execve.
std::map<long, std::vector<std::int64_t>> writes_of(const strace::Trace &trace, std::int64_t t0) {
  std::map<long, std::vector<std::int64_t>> writes;
  for (const auto &call : trace.calls) {
    if (const auto w = strace::write(call); w && w->fd == 1) {
      writes[call.pid].push_back(call.start_us - t0);
    }
  }
  return writes;
}

// perf's clock is the kernel's monotonic one, strace's the wall clock: the
// offset between them is taken from the program's writes, each seen by
// both (strace when the call stops for it, perf at the tracepoint just
// after).
struct Alignment {
  std::size_t pairs = 0;
  std::int64_t offset = 0;  // a perf time in µs plus this is a time of the run
  std::int64_t spread = 0;  // how far any pair lies from it, at most
};

Alignment align_clocks(const strace::Trace &trace, std::int64_t t0,
                       const std::vector<perf::Event> &events) {
  const auto seen = writes_of(trace, t0);
  std::map<long, std::vector<std::int64_t>> perf_writes;
  for (const auto &e : events) {
    if (e.kind == perf::Kind::write && e.fd == 1 && seen.contains(e.pid)) {
      perf_writes[e.pid].push_back(e.ns / 1000);
    }
  }
  std::vector<std::int64_t> offsets;
  for (const auto &[tid, times] : seen) {
    const auto &other = perf_writes[tid];
    if (other.size() != times.size()) {
      throw std::runtime_error("the scheduler trace has " + std::to_string(other.size()) +
                               " writes of thread " + std::to_string(tid) + ", strace " +
                               std::to_string(times.size()) + ": they are not of one run");
    }
    for (std::size_t k = 0; k < times.size(); ++k) offsets.push_back(times[k] - other[k]);
  }
  if (offsets.empty()) {
    throw std::runtime_error("the scheduler trace and the strace trace share no write to align on");
  }
  std::sort(offsets.begin(), offsets.end());
  Alignment alignment;
  alignment.pairs = offsets.size();
  alignment.offset = offsets[offsets.size() / 2];
  alignment.spread =
      std::max(offsets.back() - alignment.offset, alignment.offset - offsets.front());
  return alignment;
}

// Each thread's states from the scheduler's events, in the run's time: a
// state lasts from the event that enters it to the next, and nothing lasts
// past the thread's end. Also its switches, migrations and the CPU time
// the kernel accounted to it.
std::map<long, ThreadSched> thread_states(const Run &run, const std::vector<perf::Event> &events,
                                          std::int64_t offset, bool &accounting) {
  std::map<long, ThreadSched> threads;
  std::map<long, std::int64_t> until;  // each thread's end, where its slices stop
  until[run.pid] = run.end;
  for (const auto &w : run.workers) until[w.tid] = std::min(w.exited.value_or(run.end), run.end);

  struct Open {
    std::optional<State> state;  // unknown before its first event
    std::int64_t since = 0;
    int cpu = -1;
  };
  std::map<long, Open> open;
  // The program's exec as perf saw it: what the main thread did before it
  // was the launcher's (strace's child, taskset), whichever CPU that ran
  // on, however closely the two clocks are aligned.
  std::optional<std::int64_t> exec_ns;
  for (const auto &e : events) {
    if (e.kind == perf::Kind::exec && e.pid == run.pid) exec_ns = e.ns;
  }
  auto launcher = [&](long tid, const perf::Event &e) {
    return tid == run.pid && exec_ns && e.ns < *exec_ns;
  };
  auto close = [&](long tid, std::int64_t at) {
    auto &o = open[tid];
    if (!o.state) return;
    const std::int64_t start = std::max<std::int64_t>(o.since, 0);
    const std::int64_t end = std::min(at, until[tid]);
    if (end > start) threads[tid].slices.push_back({start, end, *o.state, o.cpu});
  };
  auto enter = [&](long tid, std::int64_t at, State state, int cpu) {
    close(tid, at);
    open[tid] = {state, at, cpu};
  };
  for (const auto &e : events) {
    const std::int64_t at = e.ns / 1000 + offset;
    if (e.kind == perf::Kind::exec && e.pid == run.pid && exec_ns && e.ns == *exec_ns) {
      enter(e.pid, at, State::running, e.cpu);  // the program begins, on this CPU
    } else if (e.kind == perf::Kind::sched_switch) {
      if (until.contains(e.prev_pid) && !launcher(e.prev_pid, e)) {
        if (at <= until[e.prev_pid]) ++threads[e.prev_pid].switches;
        enter(e.prev_pid, at, state_after(e.prev_state), -1);
      }
      if (until.contains(e.pid) && !launcher(e.pid, e)) enter(e.pid, at, State::running, e.cpu);
    } else if (launcher(e.pid, e)) {
      continue;
    } else if ((e.kind == perf::Kind::wakeup || e.kind == perf::Kind::wakeup_new) &&
               until.contains(e.pid) && open[e.pid].state != State::running) {
      enter(e.pid, at, State::runnable, -1);
    } else if (e.kind == perf::Kind::runtime && until.contains(e.pid)) {
      // Accounted when the thread leaves the CPU or at a tick, for the time
      // since the last account: all of it belongs to the run once the
      // program is exec'd, and nothing is accounted after a thread's end.
      accounting = true;
      if (at >= 0) threads[e.pid].accounted += e.runtime / 1000;
    } else if (e.kind == perf::Kind::migrate && until.contains(e.pid) && at >= 0 &&
               at <= until[e.pid]) {
      threads[e.pid].migrations.push_back({at, e.orig_cpu, e.dest_cpu});
    }
  }
  for (const auto &[tid, end] : until) close(tid, end);
  return threads;
}

// Each thread's time on CPU from its running slices, and where it ran.
void add_totals(std::map<long, ThreadSched> &threads) {
  for (auto &[tid, thread] : threads) {
    for (const auto &slice : thread.slices) {
      if (slice.state != State::running) continue;
      thread.on_cpu += slice.end - slice.start;
      if (std::find(thread.cpus.begin(), thread.cpus.end(), slice.cpu) == thread.cpus.end()) {
        thread.cpus.push_back(slice.cpu);
      }
    }
    std::sort(thread.cpus.begin(), thread.cpus.end());
  }
}

// The scheduler's view of the program's threads.
Sched schedule(const Run &run, const strace::Trace &trace, std::int64_t t0,
               const std::vector<perf::Event> &events) {
  const auto alignment = align_clocks(trace, t0, events);
  Sched sched;
  sched.pairs = alignment.pairs;
  sched.offset = alignment.offset;
  sched.spread = alignment.spread;
  sched.threads = thread_states(run, events, alignment.offset, sched.accounting);
  add_totals(sched.threads);
  return sched;
}

}  // namespace

namespace {

// The program's frames are those of its own file.
bool in_program(const strace::Frame &frame, const std::string &program) {
  return !program.empty() && strace::file_name(frame.module) == program;
}

// The innermost frame of the program's own, with a line.
const strace::Frame *program_line(const strace::Call &call, const std::string &program) {
  for (const auto &frame : call.stack) {
    if (in_program(frame, program) && frame.line > 0) return &frame;
  }
  return nullptr;
}

// The nearest call of the same thread before (step -1) or after (+1) the
// one at `index`.
const strace::Call *neighbour(const strace::Trace &trace, std::size_t index, int step) {
  const long pid = trace.calls[index].pid;
  for (auto k = static_cast<std::ptrdiff_t>(index) + step;
       k >= 0 && k < static_cast<std::ptrdiff_t>(trace.calls.size()); k += step) {
    const auto &call = trace.calls[static_cast<std::size_t>(k)];
    if (call.pid == pid) return &call;
  }
  return nullptr;
}

Origin origin_of(const strace::Trace &trace, std::size_t index, const std::string &program) {
  const auto &call = trace.calls[index];
  Origin origin;
  for (const auto &f : call.stack) {
    origin.stack.push_back({f.symbol, strace::file_name(f.module), f.file, f.line});
  }
  if (call.stack.empty()) return origin;
  if (const auto *own = program_line(call, program)) {
    origin.file = own->file;
    origin.line = own->line;
    return origin;
  }
  const auto own = std::find_if(call.stack.begin(), call.stack.end(),
                                [&](const strace::Frame &f) { return in_program(f, program); });
  if (own != call.stack.end()) {
    const bool only_start = std::all_of(call.stack.begin(), call.stack.end(), [&](const auto &f) {
      return !in_program(f, program) || f.symbol == "_start";
    });
    // _start, from the C library's startup file, has no lines of its own.
    origin.note = only_start
                      ? "the C library made this call after main returned: only _start, "
                        "which has no line information, is on the stack"
                      : "no line information in " + program + " at " +
                            (own->symbol.empty() ? "a function without a name" : own->symbol) +
                            ", the innermost of its frames: code built without -g (such as a C "
                            "library linked in statically), and the stack goes no further";
    return origin;
  }
  if (call.name == "exit") {
    origin.note =
        "the thread library made this call after the start routine was left (it returned, or "
        "pthread_exit unwound it): no line of the program is on the stack";
    return origin;
  }
  // The stack stops inside the C library (clone3 is made on a stack of its
  // own): where the thread's calls just before and after it were both made
  // from one line, so was it, as part of the same library call.
  const auto *before = neighbour(trace, index, -1);
  const auto *after = neighbour(trace, index, +1);
  const auto *a = before != nullptr ? program_line(*before, program) : nullptr;
  const auto *b = after != nullptr ? program_line(*after, program) : nullptr;
  if (a != nullptr && b != nullptr && a->file == b->file && a->line == b->line) {
    origin.file = a->file;
    origin.line = a->line;
    origin.note = "the stack stops in the C library; the " + before->name + " before it and the " +
                  after->name + " after it were made from this line, in the same library call";
    return origin;
  }
  origin.note = "the stack stops in the C library: the line is unknown";
  return origin;
}

}  // namespace

bool alignable(const strace::Trace &trace) {
  return std::any_of(trace.calls.begin(), trace.calls.end(), [](const strace::Call &call) {
    const auto w = strace::write(call);
    return w && w->fd == 1;
  });
}

Run build(const strace::Trace &trace, const std::vector<perf::Event> *sched) {
  if (trace.calls.empty()) throw std::runtime_error("the trace holds no system call");
  const auto &first = trace.calls.front();
  if (first.start_us < 0) throw std::runtime_error("the trace has no times (strace -ttt)");
  if (first.name != "execve") {
    throw std::runtime_error("line " + std::to_string(first.line) +
                             ": the trace does not begin with the program's execve");
  }
  // Nothing of the run comes before its execve: its times count from there.
  auto after_execve = [&first](const auto &events) {
    for (const auto &event : events) {
      if (event.line < first.line) {
        throw std::runtime_error("line " + std::to_string(event.line) +
                                 ": the trace holds events before the program's execve on line " +
                                 std::to_string(first.line));
      }
    }
  };
  after_execve(trace.ends);
  after_execve(trace.signals);
  Run run;
  run.pid = first.pid;
  // A launcher may come first (taskset, which execs the program with fewer
  // CPUs): the run begins at the program's own execve.
  const strace::Call *exec = strace::program_exec(trace);
  if (exec == nullptr) exec = &first;
  // Its file name, for the caption.
  if (const auto path = strace::exec_path(*exec); !path.empty())
    run.program = strace::file_name(path);
  const std::int64_t t0 = run.started = exec->start_us;

  const auto end = std::find_if(trace.ends.begin(), trace.ends.end(),
                                [&run](const strace::End &e) { return e.pid == run.pid; });
  if (end == trace.ends.end()) {
    throw std::runtime_error("the trace is cut off: it does not end with the process's exit");
  }

  bool exit_group_seen = false;
  for (const auto &call : trace.calls) {
    const std::int64_t at = call.start_us - t0;
    const auto position = static_cast<std::size_t>(&call - trace.calls.data());
    auto from = [&] { return origin_of(trace, position, run.program); };
    if (call.pid == run.pid && strace::creates_thread(call)) {
      const int index = static_cast<int>(run.workers.size()) + (run.refused ? 1 : 0);
      const auto tid = strace::number(call);
      if (tid && *tid > 0) {
        Worker w;
        w.index = index;
        w.tid = *tid;
        w.tid_word = strace::child_tid(call).value_or(0);
        w.created = at;  // asked for; it may run before clone3 returns
        w.created_from = from();
        run.workers.push_back(w);
      } else if (call.returned) {
        run.refused = Refusal{index, at, strace::error(call).value_or(call.result), from()};
      }
    } else if (const auto written = strace::write(call); written && written->fd == 1) {
      std::size_t begin = 0;
      while (begin < written->data.size()) {
        auto newline = written->data.find('\n', begin);
        if (newline == std::string::npos) newline = written->data.size();
        run.lines.push_back({call.pid, at, written->data.substr(begin, newline - begin), from()});
        begin = newline + 1;
      }
      for (auto &w : run.workers) {
        if (w.tid == call.pid && !w.greeted) w.greeted = at;
      }
    } else if (call.name == "exit") {
      for (auto &w : run.workers) {
        if (w.tid == call.pid) {
          w.exited = at;
          w.exit_code = strace::exit_code(call);
          w.exited_from = from();
        }
      }
    } else if (call.name == "exit_group" && !exit_group_seen) {
      // Whichever thread calls it first ends the process: the main thread
      // after its joins, or a worker that ends more than itself.
      run.end = at;
      run.status = strace::exit_code(call).value_or(-1) & 0xff;
      run.ended_by = call.pid;
      run.ended_from = from();
      exit_group_seen = true;
    }
  }
  if (!exit_group_seen) run.end = end->us - t0;
  // Ended from outside by a signal, as the tool ends a run at Ctrl-C.
  run.interrupted = !exit_group_seen && end->what.rfind("killed by", 0) == 0;

  // The joins, in index order: the main thread's futex waits on each
  // worker's tid word. A join that finds the word already cleared makes no
  // call at all; it is placed where the main thread moved on to it.
  if (!run.refused && run.status == 0) {
    // Each wait of the main thread, found once, goes to the join whose
    // worker's word it is on.
    std::vector<Join> joins(run.workers.size());
    // The main thread's last wait, where it was still asleep in it when the
    // run was interrupted but not on any worker's word: a join of a C
    // library that waits elsewhere (musl's, on the thread's own flag).
    std::optional<Join> asleep;
    for (const auto &call : trace.calls) {
      const auto f = strace::futex(call);
      if (call.pid != run.pid || !f || !strace::is_wait(*f)) continue;
      const bool on_a_word =
          std::any_of(run.workers.begin(), run.workers.end(),
                      [&f](const Worker &w) { return w.tid_word == f->address; });
      asleep.reset();
      if (run.interrupted && !on_a_word && (!call.returned || call.result == "?")) {
        asleep = Join{
            0,
            true,
            call.start_us - t0,
            run.end,
            f->address,
            f->value,
            "?",
            false,
            origin_of(trace, static_cast<std::size_t>(&call - trace.calls.data()), run.program)};
      }
      for (std::size_t k = 0; k < run.workers.size(); ++k) {
        if (f->address != run.workers[k].tid_word) continue;
        Join &join = joins[k];
        if (!join.waited) {
          join.start = call.start_us - t0;
          join.from =
              origin_of(trace, static_cast<std::size_t>(&call - trace.calls.data()), run.program);
        }
        join.waited = true;
        join.end = call.end_us - t0;
        join.address = f->address;
        join.value = f->value;
        join.result = call.result;
        join.returned = call.returned && call.result != "?";
        if (!join.returned) join.end = run.end;
      }
    }
    // A join with no wait found its worker ended. One whose worker had not
    // ended was never begun: the process ended first (or the main thread
    // joined no one), and neither was any join after a wait that never
    // returned.
    std::int64_t moved_on = run.workers.empty() ? 0 : run.workers.back().created;
    for (std::size_t k = 0; k < joins.size(); ++k) {
      joins[k].index = run.workers[k].index;
      if (!joins[k].waited && asleep) {
        asleep->index = joins[k].index;
        run.joins.push_back(*asleep);
        break;
      }
      if (!joins[k].waited) {
        if (!run.workers[k].exited) break;
        joins[k].start = joins[k].end = moved_on;
      }
      moved_on = joins[k].end;
      run.joins.push_back(joins[k]);
      if (!joins[k].returned) break;
    }
  }

  if (sched != nullptr) run.sched = schedule(run, trace, t0, *sched);
  return run;
}

// The run as the traces tell it. A run that made no write shares nothing
// with the scheduler's events to align the two clocks on: it is drawn
// without them, and one line says so.
Run build_run(reading::Traces &traces) {
  if (traces.sched && !alignable(traces.trace)) {
    std::cerr << "multiexample-timeline: no scheduler view: the program wrote nothing to standard "
                 "output, which both traces would be aligned on\n";
    traces.sched.reset();
  }
  try {
    return build(traces.trace, traces.sched ? &*traces.sched : nullptr);
  } catch (const std::exception &error) {
    throw Failure(traces.trace_name + ": " + error.what());
  }
}

}  // namespace timeline
