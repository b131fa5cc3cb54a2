// SPDX-License-Identifier: MIT
// The walk: the trace's calls and the scheduler's events, each pushed to
// the tracker of its concern, whose answers make the run.
#include "model/run.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "model/clock.hpp"
#include "numbers.hpp"

namespace timeline {

const Worker *Run::worker(long tid) const {
  for (const auto &w : workers) {
    if (w.tid == tid) return &w;
  }
  return nullptr;
}

std::optional<State> Run::state_at(long tid, std::int64_t at) const {
  if (!sched) return std::nullopt;
  const auto found = sched->threads.find(tid);
  if (found == sched->threads.end()) return std::nullopt;
  return found->second.state_at(at);
}

const Origin *Run::line_at(long tid, std::int64_t at) const { return origins.line_at(tid, at); }

const Worker *Run::woken_by(const Join &join) const {
  const auto index = waits.woken_by(join);
  for (const auto &w : workers) {
    if (index && w.index == *index) return &w;
  }
  return nullptr;
}

Ending Run::ending(long tid) const { return endings.ending(tid); }

std::string Run::name() const { return program.empty() ? "multiexample" : program; }

std::string Run::thread_name(long tid) const {
  if (tid == pid) return "main";
  const auto *w = worker(tid);
  return w != nullptr ? worker_name(w->index) : "thread " + std::to_string(tid);
}

bool Run::wrote_errors() const {
  return std::any_of(lines.begin(), lines.end(), [](const Line &line) { return line.fd == 2; });
}

std::string worker_name(int index) { return "worker " + std::to_string(index); }

std::string cpu_name(int cpu) { return "CPU " + std::to_string(cpu); }

namespace {

bool writes_to_stdout(const strace::Call &call) {
  const auto w = strace::write(call);
  return w && w->fd == 1;
}

// The clocks aligned on the program's writes, which both traces hold.
Alignment align_clocks(const strace::Trace &trace, std::int64_t t0,
                       const std::vector<perf::Event> &events) {
  ClockAligner clock;
  for (const auto &call : trace.calls) {
    if (writes_to_stdout(call)) {
      clock.push_strace_write(call.pid, call.start_us - t0, call.returned && call.result != "?");
    }
  }
  for (const auto &e : events) {
    if (e.kind == perf::Kind::write && e.fd == 1) clock.push_perf_write(e.pid, e.ns);
  }
  return clock.align();
}

// The scheduler's events of the program, in the run's time. What the main
// thread did before the program's exec as perf saw it was the launcher's
// (strace's child, taskset), whichever CPU that ran on, however closely
// the two clocks are aligned.
void push_sched_events(const Run &run, const std::vector<perf::Event> &events, std::int64_t offset,
                       ThreadStateTracker &states) {
  std::optional<std::int64_t> exec_ns;
  for (const auto &e : events) {
    if (e.kind == perf::Kind::exec && e.pid == run.pid) exec_ns = e.ns;
  }
  auto launcher = [&](long tid, const perf::Event &e) {
    return tid == run.pid && exec_ns && e.ns < *exec_ns;
  };
  for (const auto &e : events) {
    const std::int64_t at = e.ns / 1000 + offset;
    if (e.kind == perf::Kind::exec && e.pid == run.pid && exec_ns && e.ns == *exec_ns) {
      states.push_begin(at, e.pid, e.cpu);
    } else if (e.kind == perf::Kind::sched_switch) {
      if (!launcher(e.prev_pid, e)) states.push_switch_out(at, e.prev_pid, e.prev_state);
      if (!launcher(e.pid, e)) states.push_switch_in(at, e.pid, e.cpu);
    } else if (launcher(e.pid, e)) {
      continue;
    } else if (e.kind == perf::Kind::wakeup || e.kind == perf::Kind::wakeup_new) {
      states.push_waking(at, e.pid);
    } else if (e.kind == perf::Kind::runtime) {
      states.push_runtime(at, e.pid, e.runtime);
    } else if (e.kind == perf::Kind::migrate) {
      states.push_migrate(at, e.pid, e.orig_cpu, e.dest_cpu);
    }
  }
}

// The scheduler's view of the program's threads, each followed to its end.
Sched schedule(const Run &run, const strace::Trace &trace, const std::vector<perf::Event> &events) {
  const auto alignment = align_clocks(trace, run.started, events);
  ThreadStateTracker states;
  states.follow(run.pid, run.end);
  for (const auto &w : run.workers)
    states.follow(w.tid, std::min(w.exited.value_or(run.end), run.end));
  push_sched_events(run, events, alignment.offset, states);
  Sched sched;
  sched.pairs = alignment.pairs;
  sched.offset = alignment.offset;
  sched.spread = alignment.spread;
  sched.threads = states.finish();
  sched.accounting = states.accounting();
  return sched;
}

// The trace is of a whole run, timed, from the program's execve on.
void check_whole(const strace::Trace &trace) {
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
}

// The trace's calls, each pushed where it belongs: the threads and lines
// straight to the run, the rest to its trackers.
class Walk {
 public:
  Walk(const strace::Trace &trace, Run &run, const objects::Layout *layout)
      : trace_(trace), run_(run), layout_(layout), blocking_(run.pid) {}

  void call(const strace::Call &call) {
    const std::int64_t at = call.start_us - run_.started;
    descriptors(call);
    blocking(call, at);
    if (call.pid == run_.pid && strace::creates_thread(call)) {
      creation(call, at);
    } else if (const auto written = strace::write(call)) {
      if (const auto stream = streams_.stream(call.pid, written->fd)) {
        write(call, at, written->data, static_cast<int>(*stream));
      }
    } else if (call.name == "exit") {
      if (run_.worker(call.pid) == nullptr) return;
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      run_.endings.push_exit(at, call.pid, strace::exit_code(call), std::move(origin));
    } else if (call.name == "exit_group") {
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      run_.endings.push_exit_group(at, call.pid, strace::exit_code(call), std::move(origin));
    } else if (const auto f = strace::futex(call);
               f && strace::is_wait(*f) && call.pid == run_.pid) {
      const bool returned = call.returned && call.result != "?";
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      run_.waits.push_wait({at, call.end_us - run_.started, f->address, f->value, call.result,
                            returned, std::move(origin)});
    }
  }

 private:
  [[nodiscard]] Origin from(const strace::Call &call) const {
    return origin_of(trace_, static_cast<std::size_t>(&call - trace_.calls.data()), run_.program);
  }

  void creation(const strace::Call &call, std::int64_t at) {
    const int index = static_cast<int>(run_.workers.size()) + (run_.endings.refused() ? 1 : 0);
    const auto tid = strace::number(call);
    if (tid && *tid > 0) {
      Worker w;
      w.index = index;
      w.tid = *tid;
      w.tid_word = strace::child_tid(call).value_or(0);
      w.created = at;  // asked for; it may run before clone3 returns
      w.created_from = from(call);
      run_.origins.push(call.pid, at, w.created_from);
      run_.workers.push_back(w);
    } else if (call.returned) {
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      run_.endings.push_refusal(index, at, strace::error(call).value_or(call.result),
                                std::move(origin));
    }
  }

  void write(const strace::Call &call, std::int64_t at, const std::string &data, int fd) {
    const auto origin = from(call);
    run_.origins.push(call.pid, at, origin);
    std::size_t begin = 0;
    while (begin < data.size()) {
      auto newline = data.find('\n', begin);
      if (newline == std::string::npos) newline = data.size();
      run_.lines.push_back({call.pid, at, data.substr(begin, newline - begin), origin, fd});
      begin = newline + 1;
    }
    // A worker's greeting is its first line of output.
    for (auto &w : run_.workers) {
      if (w.tid == call.pid && !w.greeted && fd == 1) w.greeted = at;
    }
  }

  // What each descriptor writes to, where a call copies, closes or shares
  // descriptors.
  void descriptors(const strace::Call &call) {
    const auto result = strace::number(call);
    if (!result || *result < 0) return;
    if (call.name == "clone" || call.name == "clone3") {
      if (*result > 0) streams_.push_clone(call.pid, *result, strace::creates_thread(call));
      return;
    }
    const auto first = first_argument(call);
    if (!first) return;
    if (dup(call)) {
      streams_.push_dup(call.pid, *first, static_cast<int>(*result));
    } else if (call.name == "close") {
      streams_.push_close(call.pid, *first);
    }
  }

  // The call's first argument, where it is a number: "2, 1)" -> 2.
  static std::optional<int> first_argument(const strace::Call &call) {
    const auto end = call.args.find_first_of(",)");
    if (end == std::string::npos) return std::nullopt;
    return numbers::to_number<int>(std::string_view(call.args).substr(0, end));
  }

  // The calls that wait or wake, each with the function the program
  // called and the object it waited on.
  void blocking(const strace::Call &call, std::int64_t at) {
    const auto &name = call.name;
    auto entry = [&] {
      BlockingTracker::Call c;
      c.tid = call.pid;
      c.start = at;
      c.end = call.end_us - run_.started;
      c.returned = call.returned && call.result != "?";
      c.syscall = name;
      c.result = call.result;
      c.from = from(call);
      c.call = library_call(c.from, run_.program, name);
      return c;
    };
    const auto result = strace::number(call);
    if (strace::creates_thread(call) && result && *result > 0) {
      blocking_.push_thread(call.pid, *result, strace::child_tid(call).value_or(0),
                            call.pid == run_.pid);
    } else if (name == "exit" || name == "exit_group") {
      blocking_.push_exit(entry());
    } else if (const auto f = strace::futex(call)) {
      blocking_.push_futex(entry(), f->op, f->address, object(f->address));
    } else if (name == "nanosleep" || name == "clock_nanosleep") {
      blocking_.push_sleep(entry());
    } else if (name == "pipe" || name == "pipe2") {
      if (const auto ends = pipe_ends(call); ends && result == 0) {
        blocking_.push_pipe(call.pid, ends->first, ends->second);
      }
    } else if (name == "read" || name == "readv" || name == "pread64") {
      if (const auto fd = first_argument(call)) blocking_.push_read(entry(), *fd);
    } else if (name == "write" || name == "writev") {
      if (const auto fd = first_argument(call)) blocking_.push_write(entry(), *fd);
    } else if ((name == "wait4" || name == "waitid") &&
               call.args.find("WNOHANG") == std::string::npos) {
      blocking_.push_wait_child(entry(), child_of(call));
    } else if (name == "close" && result == 0) {
      if (const auto fd = first_argument(call)) blocking_.push_close(call.pid, *fd);
    } else if (const auto fd = first_argument(call); fd && result && *result >= 0 && dup(call)) {
      blocking_.push_dup(call.pid, *fd, static_cast<int>(*result));
    }
  }

  // What a futex word lies in: the program's variable, or its address.
  [[nodiscard]] BlockingTracker::Object object(std::uint64_t address) const {
    if (layout_ != nullptr) {
      if (auto name = layout_->name(address); !name.empty()) return {std::move(name), true};
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return {text, false};
  }

  // pipe's and pipe2's descriptors: "[3, 4], O_CLOEXEC)" -> 3 and 4.
  static std::optional<std::pair<int, int>> pipe_ends(const strace::Call &call) {
    const std::string_view args = call.args;
    const auto comma = args.find(", ");
    const auto close = args.find(']');
    if (args.empty() || args.front() != '[' || comma == std::string_view::npos ||
        close == std::string_view::npos || close < comma) {
      return std::nullopt;
    }
    const auto read = numbers::to_number<int>(args.substr(1, comma - 1));
    const auto write = numbers::to_number<int>(args.substr(comma + 2, close - comma - 2));
    if (!read || !write) return std::nullopt;
    return std::pair{*read, *write};
  }

  // The child a wait4 or waitid waited for: the one it returned, or the
  // one it asked for; -1 for any.
  static long child_of(const strace::Call &call) {
    const auto result = strace::number(call);
    if (call.name == "wait4") {
      if (result && *result > 0) return *result;
      return first_argument(call).value_or(-1);
    }
    const auto at = call.args.find("si_pid=");
    if (at != std::string::npos) {
      const auto end = call.args.find_first_of(",}", at);
      if (const auto pid =
              numbers::to_number<long>(std::string_view(call.args).substr(at + 7, end - at - 7))) {
        return *pid;
      }
    }
    return -1;
  }

  static bool dup(const strace::Call &call) {
    return call.name == "dup" || call.name == "dup2" || call.name == "dup3" ||
           (call.name == "fcntl" && call.args.find("F_DUPFD") != std::string::npos);
  }

 public:
  // Every thread's waits, and who woke whom, the process having ended at
  // `end`.
  [[nodiscard]] BlockingTracker::Waits waits(std::int64_t end) const {
    auto found = blocking_.finish([this](long tid) { return run_.thread_name(tid); });
    for (auto &b : found.blocks) {
      if (b.ended == Block::Ended::unfinished) b.end = std::max(b.start, end);
    }
    return found;
  }

 private:
  const strace::Trace &trace_;
  Run &run_;
  const objects::Layout *layout_;
  StreamTracker streams_;
  BlockingTracker blocking_;
};

// Whether the trace was recorded with the calls that tell its waits: the
// loader's mprotect (which places the program's variables), reads, sleeps.
// One recorded without them (by an older tool) tells only the joins, as
// it always was drawn: its other waits would be a part of the story.
bool tells_waits(const strace::Trace &trace) {
  static constexpr std::string_view calls[] = {
      "mprotect",        "read",  "readv",  "pread64", "nanosleep",
      "clock_nanosleep", "wait4", "waitid", "pipe",    "pipe2"};
  return std::any_of(trace.calls.begin(), trace.calls.end(), [](const strace::Call &call) {
    return std::find(std::begin(calls), std::end(calls), call.name) != std::end(calls);
  });
}

// The endings tracker's answers, in the run's fields.
void take_endings(Run &run) {
  for (auto &w : run.workers) {
    if (const auto *exit = run.endings.exit_of(w.tid)) {
      w.exited = exit->at;
      w.exit_code = exit->code;
      w.exited_from = *run.endings.exit_origin(w.tid);
    }
  }
  run.refused = run.endings.refused();
  run.end = run.endings.end();
  run.status = run.endings.status();
  run.ended_by = run.endings.ended_by();
  run.interrupted = run.endings.interrupted();
  run.signal = run.endings.signal();
  run.ended_from = run.endings.ended_from();
}

}  // namespace

bool alignable(const strace::Trace &trace) {
  return std::any_of(trace.calls.begin(), trace.calls.end(), writes_to_stdout);
}

Run build(const strace::Trace &trace, const std::vector<perf::Event> *sched,
          const objects::Layout *layout) {
  check_whole(trace);
  Run run;
  run.pid = trace.calls.front().pid;
  // A launcher may come first (taskset, which execs the program with fewer
  // CPUs): the run begins at the program's own execve.
  const strace::Call *exec = strace::program_exec(trace);
  if (exec == nullptr) exec = &trace.calls.front();
  // Its file name, for the caption.
  if (const auto path = strace::exec_path(*exec); !path.empty())
    run.program = strace::file_name(path);
  run.started = exec->start_us;
  const auto end = std::find_if(trace.ends.begin(), trace.ends.end(),
                                [&run](const strace::End &e) { return e.pid == run.pid; });
  // Nothing returns from exit_group: a trace that holds one holds the
  // process's end, even where strace gave up before it wrote the threads'
  // ends (its unwinder can, on a thread that exit_group is killing).
  const bool group_exit = std::any_of(trace.calls.begin(), trace.calls.end(),
                                      [](const strace::Call &c) { return c.name == "exit_group"; });
  if (end == trace.ends.end() && !group_exit) {
    throw std::runtime_error("the trace is cut off: it does not end with the process's exit");
  }

  Walk walk(trace, run, layout);
  for (const auto &call : trace.calls) walk.call(call);
  if (end != trace.ends.end()) run.endings.push_process_end(end->us - run.started, end->what);
  take_endings(run);
  if (tells_waits(trace)) {
    auto waits = walk.waits(run.end);
    run.blocks = std::move(waits.blocks);
    run.wakes = std::move(waits.wakes);
  }
  if (layout != nullptr) run.unnamed = layout->unnamed;

  for (const auto &w : run.workers) run.waits.push_worker(w.index, w.tid_word, w.created, w.exited);
  // A refused or failed run joins no one.
  if (!run.refused && run.status == 0) run.joins = run.waits.joins(run.end, run.interrupted);

  if (sched != nullptr) run.sched = schedule(run, trace, *sched);
  return run;
}

// The run as the traces tell it. A run that made no write shares nothing
// with the scheduler's events to align the two clocks on: it is drawn
// without them, and one line says so.
Run build_run(reading::Traces &traces, const objects::Layout *layout) {
  if (traces.trace.calls.empty() && traces.interrupted_by != 0) {
    Run nothing;
    nothing.program = traces.program;
    nothing.traced = false;
    nothing.interrupted = true;
    return nothing;
  }
  if (traces.sched && !alignable(traces.trace)) {
    std::cerr << "multiexample-timeline: no scheduler view: the program wrote nothing to standard "
                 "output, which both traces would be aligned on\n";
    traces.sched.reset();
  }
  try {
    return build(traces.trace, traces.sched ? &*traces.sched : nullptr, layout);
  } catch (const std::exception &error) {
    throw Failure(traces.trace_name + ": " + error.what());
  }
}

}  // namespace timeline
