// SPDX-License-Identifier: MIT
// The walk: the trace's calls and the scheduler's events, each pushed to
// the tracker of its concern, whose answers make the run.
#include "model/run.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "model/clock.hpp"
#include "model/frames.hpp"
#include "model/wakings.hpp"
#include "numbers.hpp"

namespace timeline {
namespace {

// "child 4243" for a child's main thread, "child 4243 thread 2" for the
// second it made.
std::string child_thread_name(const Run &run, long tid) {
  const auto *process = run.process_of(tid);
  std::string child = run.process_name(*process);
  if (tid == process->pid) return child;
  for (std::size_t k = 0; k < process->threads.size(); ++k) {
    if (process->threads[k].tid == tid) return child + " thread " + std::to_string(k + 1);
  }
  return child + " thread";
}

// How a thread ended where its process says more than the program's
// endings do: a child's thread, and one that an exec ended.
std::optional<Ending> process_ending(const Run &run, long tid) {
  const auto *process = run.process_of(tid);
  if (process == nullptr) return std::nullopt;
  const auto thread = std::find_if(process->threads.begin(), process->threads.end(),
                                   [tid](const ProcessThread &t) { return t.tid == tid; });
  if (thread->by_exec) return Ending{Ending::How::with_process, *thread->exited, std::nullopt, {}};
  if (process->parent == 0) return std::nullopt;
  if (thread->exited) return Ending{Ending::How::exit, *thread->exited, thread->exit_code, {}};
  if (process->ended_by == tid)
    return Ending{Ending::How::exit_group, process->end, process->status, {}};
  return Ending{Ending::How::with_process, process->end, std::nullopt, {}};
}

}  // namespace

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

Ending Run::ending(long tid) const {
  if (const auto own = process_ending(*this, tid)) return *own;
  return endings.ending(tid);
}

std::int64_t Run::end_of(long tid) const {
  // A child's thread, or one an exec ended, ends with its own process.
  if (const auto own = process_ending(*this, tid)) return own->at;
  const auto how = ending(tid);
  return how.how == Ending::How::exit || how.how == Ending::How::killed ? how.at : end;
}

std::string Run::unnamed_at(std::uint64_t address) const {
  if (program_image && (address < program_image->first || address >= program_image->second)) {
    return {};
  }
  return unnamed;
}

std::string Run::name() const { return program.empty() ? "multiexample" : program; }

std::string Run::thread_name(long tid) const {
  if (tid == pid) return "main";
  if (in_child(tid)) return child_thread_name(*this, tid);
  const auto *w = worker(tid);
  return w != nullptr ? made_name(w->index) : "thread " + std::to_string(tid);
}

// Another program's threads are numbered as a debugger numbers them, in
// the order they were made, the main thread being thread 1.
std::string Run::made_name(int index) const {
  return demonstration() ? worker_name(index) : "thread " + std::to_string(index + 2);
}

namespace {

// The demonstration's program and its variants: "multiexample",
// "multiexample-exit".
bool demonstration_name(std::string_view name) {
  constexpr std::string_view program = "multiexample";
  return name == program || (name.size() > program.size() + 1 && name.starts_with(program) &&
                             name[program.size()] == '-');
}

// The first source line the run's events give, if any does: the
// creations, the lines written, the exits.
const Origin *first_line(const Run &run) {
  for (const auto &w : run.workers) {
    if (w.created_from.line > 0) return &w.created_from;
  }
  for (const auto &line : run.lines) {
    if (line.from.line > 0) return &line.from;
  }
  for (const auto &w : run.workers) {
    if (w.exited_from.line > 0) return &w.exited_from;
  }
  return nullptr;
}

}  // namespace

bool Run::demonstration() const {
  if (!demonstration_name(name())) return false;
  const auto *line = first_line(*this);
  if (line == nullptr) return true;  // no stacks: the name is all the trace says
  const auto file = strace::file_name(line->file);
  const auto stem = std::string_view(file).substr(0, file.rfind('.'));
  return file.ends_with(".cpp") && demonstration_name(stem);
}

bool Run::wrote_errors() const {
  return std::any_of(lines.begin(), lines.end(), [](const Line &line) { return line.fd == 2; });
}

const Process *Run::process_of(long tid) const {
  for (const auto &process : processes) {
    for (const auto &thread : process.threads) {
      if (thread.tid == tid) return &process;
    }
  }
  return nullptr;
}

bool Run::in_child(long tid) const {
  const auto *process = process_of(tid);
  return process != nullptr && process->parent != 0;
}

std::string Run::process_name(const Process &process) const {
  return process.parent == 0 ? name() : "child " + std::to_string(process.pid);
}

std::string Run::images() const {
  std::vector<std::string> ran = {name()};
  for (const auto &process : processes) {
    for (const auto &exec : process.execs) {
      const auto image = strace::file_name(exec.path);
      if (!image.empty() && std::find(ran.begin(), ran.end(), image) == ran.end())
        ran.push_back(image);
    }
  }
  std::string said = ran.front();
  for (std::size_t k = 1; k < ran.size(); ++k) said += ", then " + ran[k];
  return said;
}

std::string worker_name(int index) { return "worker " + std::to_string(index); }

std::string cpu_name(int cpu) { return "CPU " + std::to_string(cpu); }

namespace {

bool writes_to(const strace::Call &call, int fd) {
  const auto w = strace::write(call);
  return w && w->fd == fd;
}

// The stream whose writes the two clocks are aligned on: standard output;
// where the program wrote nothing there, standard error (an assert's
// message before its abort); where it wrote to neither, none.
std::optional<int> aligned_stream(const strace::Trace &trace) {
  for (const int fd : {1, 2}) {
    if (std::any_of(trace.calls.begin(), trace.calls.end(),
                    [fd](const strace::Call &call) { return writes_to(call, fd); }))
      return fd;
  }
  return std::nullopt;
}

// The threads' writes to `fd` after an exec of another program: a recorder
// that keeps the events of the program's name may have none of them.
std::vector<const strace::Call *> writes_after_exec(const strace::Trace &trace, int fd) {
  std::vector<const strace::Call *> after;
  const auto *program = strace::program_exec(trace);
  std::vector<long> execed;
  for (const auto &call : trace.calls) {
    if (program != nullptr && call.line > program->line && strace::replaces_program(call))
      execed.push_back(call.pid);
    if (writes_to(call, fd) && std::find(execed.begin(), execed.end(), call.pid) != execed.end())
      after.push_back(&call);
  }
  return after;
}

bool ends_itself(const strace::Call &call) {
  return call.name == "exit" || call.name == "exit_group";
}

// Whether the trace holds the end of process `pid`: its end line, or an
// exit_group. Nothing returns from exit_group: a trace that holds one
// holds the process's end, even where strace gave up before it wrote the
// threads' ends (its unwinder can, on a thread that exit_group is killing).
bool holds_end(const strace::Trace &trace, long pid) {
  return std::any_of(trace.ends.begin(), trace.ends.end(),
                     [pid](const strace::End &e) { return e.pid == pid; }) ||
         std::any_of(trace.calls.begin(), trace.calls.end(),
                     [](const strace::Call &c) { return c.name == "exit_group"; });
}

// The trace's latest time (µs) and line: of its calls (either half), its
// signals and its processes' ends.
struct Latest {
  std::int64_t us = -1;
  std::size_t line = 0;
};
Latest latest(const strace::Trace &trace) {
  Latest last;
  const auto at = [&last](std::int64_t us, std::size_t line) {
    last.us = std::max(last.us, us);
    last.line = std::max(last.line, line);
  };
  for (const auto &call : trace.calls) at(std::max(call.start_us, call.end_us), call.line);
  for (const auto &signal : trace.signals) at(signal.us, signal.line);
  for (const auto &end : trace.ends) at(end.us, end.line);
  return last;
}

// Whether the scheduler's events are on strace's own clock: the tracing
// file system's are, put on the wall clock from the recorder's marks
// (perf's are on the kernel's monotonic one, seconds since boot), and
// then they lie within the run strace traced, give or take a second.
bool on_straces_clock(const strace::Trace &trace, const std::vector<perf::Event> &events) {
  if (events.empty() || trace.calls.empty()) return false;
  const auto [first, last] =
      std::minmax_element(events.begin(), events.end(),
                          [](const perf::Event &a, const perf::Event &b) { return a.ns < b.ns; });
  const std::int64_t begin = trace.calls.front().start_us;
  const std::int64_t end = latest(trace).us;
  constexpr std::int64_t second = 1000000;
  return begin >= 0 && first->ns / 1000 >= begin - second && last->ns / 1000 <= end + second;
}

// The clocks aligned on the program's writes, which both traces hold, or
// where it wrote nothing on its threads' exits; where it made neither,
// on the wall clock both are on, where they are.
Alignment align_clocks(const strace::Trace &trace, std::int64_t t0,
                       const std::vector<perf::Event> &events) {
  ClockAligner clock;
  const auto fd = aligned_stream(trace);
  const auto after_exec = fd ? writes_after_exec(trace, *fd) : std::vector<const strace::Call *>();
  for (const auto &call : trace.calls) {
    if (fd && writes_to(call, *fd)) {
      // Like one strace saw enter but not return, such a write may be
      // missing from the scheduler's side, at the thread's end.
      const bool may_be_missing =
          std::find(after_exec.begin(), after_exec.end(), &call) != after_exec.end();
      clock.push_strace_write(call.pid, call.start_us - t0,
                              call.returned && call.result != "?" && !may_be_missing);
    }
    if (ends_itself(call)) clock.push_strace_exit(call.pid, call.start_us - t0);
  }
  for (const auto &e : events) {
    if (e.kind == perf::Kind::write && fd && e.fd == *fd) clock.push_perf_write(e.pid, e.ns);
    if (e.kind == perf::Kind::exit_entry) clock.push_perf_exit(e.pid, e.ns);
  }
  if (on_straces_clock(trace, events)) clock.push_same_clock(-t0);
  auto alignment = clock.align();
  alignment.on_errors = fd == 2;
  return alignment;
}

// The program's own exec as the scheduler saw it: the main thread's last
// but for those the trace holds after it (an execve of another program).
std::optional<std::int64_t> program_exec_ns(const Run &run,
                                            const std::vector<perf::Event> &events) {
  std::vector<std::int64_t> execs;
  for (const auto &e : events) {
    if (e.kind == perf::Kind::exec && e.pid == run.pid) execs.push_back(e.ns);
  }
  std::size_t later = 0;
  if (!run.processes.empty()) {
    for (const auto &exec : run.processes.front().execs) later += exec.tid == run.pid ? 1 : 0;
  }
  if (execs.size() <= later) return std::nullopt;
  return execs[execs.size() - 1 - later];
}

// Each thread of the processes beside the program's first ones, and those
// the program made that are no workers, followed to its end; a process
// that ran another program is followed only as far as the scheduler's
// events of it go, where its recorder kept the program's name alone.
void follow_processes(const Run &run, const std::vector<perf::Event> &events, std::int64_t offset,
                      ThreadStateTracker &states) {
  std::map<long, std::int64_t> last;  // each task's latest event, in the run's time
  for (const auto &e : events) {
    // A waking is the waker's event: it says nothing of how far the woken
    // task's own go.
    if (e.kind == perf::Kind::waking) continue;
    const std::int64_t at = e.ns / 1000 + offset;
    last[e.pid] = at;
    if (e.kind == perf::Kind::sched_switch) last[e.prev_pid] = at;
  }
  for (const auto &process : run.processes) {
    for (const auto &thread : process.threads) {
      const bool followed = thread.tid == run.pid || run.worker(thread.tid) != nullptr;
      if (process.parent == 0 && process.execs.empty() && followed) continue;
      auto until = std::min(thread.exited.value_or(process.end), process.end);
      if (!process.execs.empty() && last.contains(thread.tid))
        until = std::min(until, std::max(last[thread.tid], process.execs.front().at));
      states.follow(thread.tid, until);
    }
  }
}

// The scheduler's events of the program, in the run's time. What the main
// thread did before the program's exec as perf saw it was the launcher's
// (strace's child, taskset), whichever CPU that ran on, however closely
// the two clocks are aligned.
void push_sched_events(const Run &run, const std::vector<perf::Event> &events, std::int64_t offset,
                       ThreadStateTracker &states) {
  const auto exec_ns = program_exec_ns(run, events);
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
  follow_processes(run, events, alignment.offset, states);
  push_sched_events(run, events, alignment.offset, states);
  Sched sched;
  sched.pairs = alignment.pairs;
  sched.offset = alignment.offset;
  sched.spread = alignment.spread;
  sched.on_exits = alignment.on_exits;
  sched.on_errors = alignment.on_errors;
  sched.on_clock = alignment.on_clock;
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

// What a futex word lies in: the program's variable, or its address.
BlockingTracker::Object futex_object(const objects::Layout *layout, std::uint64_t address) {
  if (layout != nullptr) {
    if (auto name = layout->name(address); !name.empty()) return {std::move(name), true};
  }
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return {text, false};
}

// The trace's calls, each pushed where it belongs: the threads and lines
// straight to the run, the rest to its trackers.
class Walk {
 public:
  Walk(const strace::Trace &trace, Run &run, const objects::Layout *layout)
      : trace_(trace),
        run_(run),
        layout_(layout),
        program_exec_(strace::program_exec(trace)),
        blocking_(run.pid) {
    processes_.push_start(run.pid, run.name());
  }

  void call(const strace::Call &call) {
    const std::int64_t at = call.start_us - run_.started;
    exit_call(call);
    descriptors(call);
    process_calls(call, at);
    if (call.pid == run_.pid) {
      const bool ended = (call.split || call.took_us >= 0) && call.returned;
      run_.waits.push_main_call(at,
                                ended ? std::optional(call.end_us - run_.started) : std::nullopt);
    }
    blocking(call, at);
    if (own(call.pid) && strace::creates_thread(call)) {
      creation(call, at);
    } else if (const auto written = strace::write(call)) {
      if (const auto stream = streams_.stream(call.pid, written->fd)) {
        write(call, at, written->data, static_cast<int>(*stream));
      }
    } else if (call.name == "exit") {
      // A worker's, or the main thread's own (pthread_exit in main): the
      // process lives on in its other threads.
      if (run_.worker(call.pid) == nullptr && call.pid != run_.pid) return;
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      const bool library = library_exit(call, origin);
      run_.endings.push_exit(at, call.pid, strace::exit_code(call), std::move(origin), library);
    } else if (call.name == "exit_group") {
      if (processes_.process_of(call.pid) != run_.pid) return;  // a child's: its own end
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      run_.endings.push_exit_group(at, call.pid, strace::exit_code(call), std::move(origin));
    } else if (const auto f = strace::futex(call); f && strace::is_wait(*f) && joins(call, *f)) {
      const bool returned = call.returned && call.result != "?";
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      run_.waits.push_wait({at, call.end_us - run_.started, f->address, f->value, call.result,
                            returned, std::move(origin), call.pid});
    }
  }

  // The processes the calls made, ran and ended.
  ProcessTracker &processes() { return processes_; }

 private:
  // Forks, the threads of every process, execs after the program's own,
  // and each process's exits, for the processes they make, change and end.
  void process_calls(const strace::Call &call, std::int64_t at) {
    processes_.push_event(at, call.pid);
    if (strace::creates_process(call)) {
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      processes_.push_fork(at, call.pid, strace::number(call).value_or(0), call.name,
                           std::move(origin));
    } else if (strace::creates_thread(call)) {
      const auto tid = strace::number(call);
      if (tid && *tid > 0) processes_.push_thread(at, call.pid, *tid);
    } else if (call.name == "exit") {
      processes_.push_exit(at, call.pid, strace::exit_code(call));
    } else if (call.name == "exit_group") {
      auto origin = from(call);
      if (processes_.process_of(call.pid) != run_.pid) run_.origins.push(call.pid, at, origin);
      processes_.push_exit_group(at, call.pid, strace::exit_code(call), std::move(origin));
    } else if (strace::replaces_program(call) && program_exec_ != nullptr &&
               call.line > program_exec_->line) {
      auto origin = from(call);
      run_.origins.push(call.pid, at, origin);
      processes_.push_exec(at, call.pid, strace::exec_path(call), std::move(origin));
    }
  }

  // A call made inside pthread_exit, which the program called: the line
  // of the frame that called it is where the thread ended itself. (A
  // frame of the program's further in, a cleanup handler's or a key
  // destructor's, is not.)
  void exit_call(const strace::Call &call) {
    for (std::size_t k = 0; k + 1 < call.stack.size(); ++k) {
      const auto &f = call.stack[k];
      const auto &name = f.function.empty() ? f.symbol : f.function;
      if (name != "pthread_exit" && name != "__pthread_exit") continue;
      const auto &caller = call.stack[k + 1];
      if (strace::file_name(caller.module) != run_.program) return;
      Origin origin;
      origin.file = caller.file;
      origin.line = caller.line;
      run_.endings.push_exit_call(call.pid, "pthread_exit", std::move(origin));
      return;
    }
  }

  // An exit the thread library made after the start function was left:
  // the stack holds no frame of the program's.
  [[nodiscard]] bool library_exit(const strace::Call &call, const Origin &origin) const {
    return origin.line == 0 && !call.stack.empty() &&
           std::none_of(call.stack.begin(), call.stack.end(), [this](const strace::Frame &f) {
             return strace::file_name(f.module) == run_.program;
           });
  }

  // A thread of the program's own process, not a forked child's.
  [[nodiscard]] bool own(long tid) const { return processes_.process_of(tid) == run_.pid; }

  // A futex wait that may be a join: any of the main thread's (a C library
  // may join on a word of its own), and another thread's on a word the
  // kernel clears at a thread's exit: any thread may join any other.
  [[nodiscard]] bool joins(const strace::Call &call, const strace::Futex &f) const {
    if (call.pid == run_.pid) return true;
    return own(call.pid) &&
           std::any_of(run_.workers.begin(), run_.workers.end(), [&f](const Worker &w) {
             return w.tid_word != 0 && w.tid_word == f.address;
           });
  }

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
      w.creator = call.pid;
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
    if (call.name == "clone" || call.name == "clone3" || call.name == "fork" ||
        call.name == "vfork") {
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

  // When a sleep strace wrote on one line returned, where it gave no time
  // for its end (a trace without -T): it asked for a time, which it slept where it
  // returned 0 ("{tv_sec=0, tv_nsec=200000000}", relative), and no later
  // than the next call that the trace holds, which began after it.
  [[nodiscard]] std::int64_t slept_until(const strace::Call &call, std::int64_t start) const {
    const auto k = static_cast<std::size_t>(&call - trace_.calls.data());
    const std::int64_t next =
        k + 1 < trace_.calls.size() ? trace_.calls[k + 1].start_us - run_.started : start;
    const bool absolute = call.args.find("TIMER_ABSTIME") != std::string::npos;
    const auto sec = call.args.find("tv_sec=");
    const auto nsec = call.args.find("tv_nsec=");
    if (absolute || call.result != "0" || sec == std::string::npos || nsec == std::string::npos) {
      return std::max(start, next);
    }
    auto field = [&call](std::size_t at, std::size_t skip) {
      const auto begin = at + skip;
      const auto end = call.args.find_first_not_of("0123456789", begin);
      return numbers::to_number<std::int64_t>(
                 std::string_view(call.args).substr(begin, end - begin))
          .value_or(0);
    };
    // A sleep of more than a day is no time to draw to: the next call is.
    constexpr std::int64_t day = 86400;
    const auto seconds = field(sec, 7);
    if (seconds > day) return std::max(start, next);
    const std::int64_t asked = seconds * 1000000 + field(nsec, 8) / 1000;
    return std::max(start, std::min(start + asked, next));
  }

  // When a futex wait strace wrote on one line timed out, where it gave no
  // time for its end (a trace without -T): at its deadline,
  // where that is on the clock strace's times are on (an absolute
  // FUTEX_CLOCK_REALTIME one: glibc's pthread_cond_timedwait, sem_timedwait,
  // pthread_mutex_timedlock; a FUTEX_LOCK_PI's) or a time from its start
  // (FUTEX_WAIT's), and no later than the next call the trace holds.
  [[nodiscard]] std::int64_t timed_out_at(const strace::Call &call, const std::string &op,
                                          std::int64_t start) const {
    const auto k = static_cast<std::size_t>(&call - trace_.calls.data());
    const std::int64_t next =
        k + 1 < trace_.calls.size() ? trace_.calls[k + 1].start_us - run_.started : start;
    const auto sec = call.args.find("tv_sec=");
    const auto nsec = call.args.find("tv_nsec=");
    if (sec == std::string::npos || nsec == std::string::npos) return std::max(start, next);
    auto field = [&call](std::size_t at, std::size_t skip) {
      const auto begin = at + skip;
      const auto end = call.args.find_first_not_of("0123456789", begin);
      return numbers::to_number<std::int64_t>(
          std::string_view(call.args).substr(begin, end - begin));
    };
    const auto seconds = field(sec, 7);
    const auto nanoseconds = field(nsec, 8);
    // A deadline past the year 2100 is no time to draw to: the next call is.
    constexpr std::int64_t latest = 4102444800;
    if (!seconds || !nanoseconds || *seconds > latest) return std::max(start, next);
    const std::int64_t time = *seconds * 1000000 + *nanoseconds / 1000;
    auto base = op.substr(0, op.find('|'));
    if (const auto flag = base.find("_PRIVATE"); flag != std::string::npos) base.erase(flag);
    const bool relative = base == "FUTEX_WAIT";
    const bool realtime =
        op.find("FUTEX_CLOCK_REALTIME") != std::string::npos || base == "FUTEX_LOCK_PI";
    std::int64_t at = next;
    if (relative) {
      at = start + time;
    } else if (realtime) {
      at = time - run_.started;
    }
    return std::max(start, std::min(at, next));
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
      blocking_.push_thread(call.pid, *result, strace::child_tid(call).value_or(0), own(call.pid));
    } else if (name == "exit" || name == "exit_group") {
      blocking_.push_exit(entry());
    } else if (const auto f = strace::futex(call)) {
      auto wait = entry();
      if (!call.split && call.took_us < 0 && call.result.find("ETIMEDOUT") != std::string::npos) {
        wait.end = timed_out_at(call, f->op, wait.start);
      }
      blocking_.push_futex(std::move(wait), f->op, f->address, object(f->address));
    } else if (name == "nanosleep" || name == "clock_nanosleep") {
      auto sleep = entry();
      if (!call.split && call.took_us < 0) sleep.end = slept_until(call, sleep.start);
      blocking_.push_sleep(std::move(sleep));
    } else if (name == "rt_sigtimedwait" || name == "pause" || name == "rt_sigsuspend") {
      // sigwait's set of signals, as strace writes it: "[USR1], NULL, ...".
      const auto close = call.args.find(']');
      const bool set =
          name == "rt_sigtimedwait" && call.args.starts_with("[") && close != std::string::npos;
      blocking_.push_signal_wait(entry(), set ? call.args.substr(0, close + 1) : std::string());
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
    } else if (name == "fcntl" && result && *result > 0 &&
               (call.args.find("F_SETPIPE_SZ") != std::string::npos ||
                call.args.find("F_GETPIPE_SZ") != std::string::npos)) {
      if (const auto fd = first_argument(call)) blocking_.push_pipe_size(call.pid, *fd, *result);
    } else if (const auto fd = first_argument(call); fd && result && *result >= 0 && dup(call)) {
      blocking_.push_dup(call.pid, *fd, static_cast<int>(*result));
    }
  }

  [[nodiscard]] BlockingTracker::Object object(std::uint64_t address) const {
    return futex_object(layout_, address);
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
  const strace::Call *program_exec_;
  ProcessTracker processes_;
  BlockingTracker blocking_;
};

// The processes as the walk and the tracer's "+++" lines tell them.
void take_processes(Run &run, ProcessTracker &tracker, const strace::Trace &trace) {
  for (const auto &end : trace.ends) tracker.push_end(end.us - run.started, end.pid, end.what);
  run.processes = tracker.processes(run.end);
}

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

// How far past a thread's pthread_t its tid word may lie: both are in the
// thread's descriptor (glibc's struct pthread, musl's), which is far
// smaller, while two threads' descriptors lie a stack apart.
constexpr std::uint64_t descriptor_size = 4096;

// The thread library's calls, from the uprobes' events, in the run's time
// (the scheduler's clock, aligned), and what they tell that strace cannot:
// a worker's pthread_exit at its line, and when a join that found its
// worker ended was called, from which line.
void take_library_calls(Run &run, const std::vector<perf::Event> &events,
                        const std::vector<long> &signalled) {
  LibraryCallTracker calls;
  bool probed = false;
  for (const auto &e : events) {
    probed = probed || e.kind == perf::Kind::call;
    const std::int64_t at = e.ns / 1000 + run.sched->offset;
    if (e.kind == perf::Kind::call) {
      calls.push_entry(at, e.tid, e.function, e.object,
                       caller_origin(e.caller_file, e.caller_line));
    }
  }
  for (auto &w : run.workers) {
    if (const auto *exit = calls.first(w.tid, "pthread_exit")) {
      run.endings.push_exit_call(w.tid, exit->function, exit->from);
      if (const auto *origin = run.endings.exit_origin(w.tid)) w.exited_from = *origin;
    }
  }
  // The probes are placed together: where any fired, pthread_exit's was
  // there to see every call of it.
  if (probed) {
    run.endings.push_exit_watched(signalled);
    for (auto &w : run.workers) {
      if (const auto *origin = run.endings.exit_origin(w.tid)) w.exited_from = *origin;
    }
  }
  bool joined = false;
  for (const auto &w : run.workers) {
    for (const auto *call : calls.on(run.pid, "pthread_join", w.tid_word, descriptor_size)) {
      // A worker made once another was joined may have the other's stack:
      // a join is of the latest worker made before it there.
      const bool other = std::any_of(run.workers.begin(), run.workers.end(), [&](const Worker &o) {
        return o.tid_word == w.tid_word && o.created > w.created && o.created <= call->entered;
      });
      if (call->entered < w.created || other) continue;
      run.waits.push_join_call(w.index, call->entered, call->from);
      joined = true;
    }
  }
  if (joined && !run.demonstration()) {
    run.joins = run.waits.waited(run.end);
  } else if (joined && !run.refused && run.status == 0) {
    run.joins = run.waits.joins(run.end, run.interrupted);
  }
  run.library_calls = calls.calls();
}

// Who woke whom as the scheduler saw it (model/wakings.hpp): each
// traced task's calls and the scheduler's switches and wakings, in the
// run's time, check the wakes the calls alone paired.
void take_wakings(Run &run, const strace::Trace &trace, const std::vector<perf::Event> &events,
                  const objects::Layout *layout) {
  if (run.blocks.empty()) return;
  WakingTracker wakings;
  for (std::size_t k = 0; k < trace.calls.size(); ++k) {
    const auto &call = trace.calls[k];
    WakingTracker::Call c;
    c.tid = call.pid;
    c.start = call.start_us - run.started;
    c.end = call.end_us - run.started;
    c.returned = call.returned && call.result != "?";
    c.syscall = call.name;
    if (const auto f = strace::futex(call)) c.futex_op = f->op;
    c.index = k;
    wakings.push_call(std::move(c));
  }
  for (const auto &e : events) {
    const std::int64_t at = e.ns / 1000 + run.sched->offset;
    if (e.kind == perf::Kind::sched_switch) {
      wakings.push_switch_out(at, e.prev_pid, e.prev_state);
      wakings.push_switch_in(at, e.pid);
    }
    if (e.kind == perf::Kind::waking) wakings.push_waking(at, e.tid, e.pid);
  }
  static constexpr std::string_view on_fd[] = {"write", "writev",  "pwrite64", "read",
                                               "readv", "pread64", "close"};
  const auto wake_of = [&](std::size_t k) {
    const auto &call = trace.calls[k];
    Wake wake;
    wake.tid = call.pid;
    wake.at = call.start_us - run.started;
    wake.from = origin_of(trace, k, run.program);
    // The thread library's wrapper of a system call is the call's own.
    wake.call = library_call(wake.from, run.program, call.name);
    if (wake.call == "syscall") wake.call = call.name;
    if (const auto f = strace::futex(call)) {
      wake.object = futex_object(layout, f->address).name;
      wake.address = f->address;
    } else if (std::find(std::begin(on_fd), std::end(on_fd), call.name) != std::end(on_fd)) {
      const auto comma = call.args.find_first_of(",)");
      if (const auto fd = numbers::to_number<int>(std::string_view(call.args).substr(0, comma))) {
        wake.object = "fd " + std::to_string(*fd);
      }
    }
    return wake;
  };
  wakings.check(run.blocks, run.wakes, run.sched->spread + 1, wake_of);
}

// The objects on the threads' stacks, named by the locals of the frames
// the probes placed, while each frame lives (model/frames.hpp); the
// others keep their addresses.
void name_on_stacks(Run &run, const strace::Trace &trace, const std::vector<perf::Event> &events,
                    const objects::Layout &layout) {
  FrameTracker frames;
  std::set<long> placed;  // the threads with a frame placed
  for (const auto &f : layout.frames) {
    if (f.event >= events.size()) continue;
    const auto &e = events[f.event];
    const auto *scope =
        f.cfa != 0 && f.scope < layout.scopes.size() ? &layout.scopes[f.scope] : nullptr;
    frames.push_call(e.ns / 1000 + run.sched->offset, e.tid, f.sp, f.cfa,
                     scope != nullptr ? scope->function : std::string(),
                     scope != nullptr ? &scope->code : nullptr, layout.locals(f));
    if (scope != nullptr) placed.insert(e.tid);
  }
  if (frames.empty()) return;
  for (const auto &call : trace.calls) {
    if (!placed.contains(call.pid) || call.stack.empty()) continue;
    std::vector<std::uint64_t> offsets;
    for (const auto &frame : call.stack) {
      if (strace::file_name(frame.module) == run.program) offsets.push_back(frame.address);
    }
    frames.push_stack(call.start_us - run.started, call.pid, std::move(offsets));
  }
  for (const auto tid : placed) frames.push_end(tid, run.end_of(tid));
  const auto name = [&frames](std::string &object, bool &named, std::uint64_t address,
                              std::int64_t at) {
    if (address == 0 || named) return;
    if (auto local = frames.name(address, at); !local.empty()) {
      object = std::move(local);
      named = true;
    }
  };
  for (auto &b : run.blocks) {
    if (b.syscall != "futex" || b.thread != 0) continue;
    name(b.object, b.object_named, b.address, b.start);
    name(b.call_object, b.call_object_named, b.call_address, b.start);
  }
  for (auto &w : run.wakes) {
    bool named = !w.object.starts_with("0x");
    name(w.object, named, w.address, w.at);
  }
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

// The signals that reached the program's threads, and those it sent
// itself, to the endings tracker: which ended the process, and where.
void take_signals(const strace::Trace &trace, Run &run) {
  std::vector<long> tasks;  // every task of the trace, which a signal from inside came from
  for (const auto &call : trace.calls) tasks.push_back(call.pid);
  std::vector<long> own = {run.pid};  // the program's threads, which a kill of its own aims at
  for (const auto &w : run.workers) own.push_back(w.tid);
  auto among = [](const std::vector<long> &ids, long id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto &s : trace.signals) {
    if (!among(own, s.pid)) continue;
    FatalSignal signal;
    signal.name = s.name;
    signal.tid = s.pid;
    signal.at = s.us - run.started;
    signal.code = strace::signal_field(s, "si_code").value_or("");
    signal.address = strace::signal_field(s, "si_addr").value_or("");
    signal.sender =
        numbers::to_number<long>(strace::signal_field(s, "si_pid").value_or("")).value_or(0);
    signal.abort = std::any_of(s.stack.begin(), s.stack.end(),
                               [](const strace::Frame &f) { return f.symbol == "abort"; });
    signal.from = stack_origin(s.stack, run.program);
    const bool sender_traced = among(tasks, signal.sender);
    run.endings.push_signal(std::move(signal), sender_traced);
  }
  for (std::size_t k = 0; k < trace.calls.size(); ++k) {
    const auto &call = trace.calls[k];
    const auto sent = strace::kill(call);
    if (!sent || !among(own, call.pid) || !among(own, sent->target)) continue;
    run.endings.push_kill(call.start_us - run.started, call.pid,
                          sent->thread ? sent->target : call.pid, sent->signal,
                          origin_of(trace, k, run.program));
  }
  run.fatal = run.endings.fatal();
}

// A wait that a signal ended, where a thread of the run sent it to the
// waiter (pthread_kill, pthread_cancel: tgkill) while it waited: that
// call woke it. A cancellation (glibc's SIGCANCEL, the kernel's first
// real-time signal) then ends the thread, which leaves through the thread
// library's exit at the point where it was cancelled.
void signal_wakes(const strace::Trace &trace, Run &run) {
  auto own = [&run](long tid) { return tid == run.pid || run.worker(tid) != nullptr; };
  for (std::size_t k = 0; k < trace.calls.size(); ++k) {
    const auto &call = trace.calls[k];
    const auto sent = strace::kill(call);
    if (!sent || !sent->thread || !own(call.pid) || !own(sent->target)) continue;
    const auto at = call.start_us - run.started;
    for (std::size_t b = 0; b < run.blocks.size(); ++b) {
      const auto &block = run.blocks[b];
      if (block.tid != sent->target || block.ended != Block::Ended::signal || block.start > at ||
          block.end < at) {
        continue;
      }
      auto origin = origin_of(trace, k, run.program);
      Wake wake;
      wake.tid = call.pid;
      wake.at = at;
      wake.call = library_call(origin, run.program, call.name);
      wake.signal = sent->signal;
      wake.from = std::move(origin);
      wake.block = b;
      if (wake.call == "pthread_cancel" && sent->signal == "SIGRTMIN") {
        run.endings.push_cancel(block.tid, run.thread_name(call.pid) + "'s pthread_cancel",
                                block.from);
        // The worker's exit, taken from the endings before, takes its line.
        for (auto &w : run.workers) {
          const auto *from = run.endings.exit_origin(block.tid);
          if (w.tid == block.tid && w.exited && from != nullptr) w.exited_from = *from;
        }
      }
      run.wakes.push_back(std::move(wake));
      break;
    }
  }
}

}  // namespace

bool alignable(const strace::Trace &trace, const std::vector<perf::Event> &sched) {
  if (aligned_stream(trace) || on_straces_clock(trace, sched)) return true;
  // A recorder of old kept no exits.
  return std::any_of(trace.calls.begin(), trace.calls.end(), ends_itself) &&
         std::any_of(sched.begin(), sched.end(),
                     [](const perf::Event &e) { return e.kind == perf::Kind::exit_entry; });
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
  const auto cut_off = [] {
    return std::runtime_error("the trace is cut off: it does not end with the process's exit");
  };
  if (!holds_end(trace, run.pid)) throw cut_off();

  run.waits = WaitTracker(run.pid);
  Walk walk(trace, run, layout);
  for (const auto &call : trace.calls) walk.call(call);
  if (end != trace.ends.end()) run.endings.push_process_end(end->us - run.started, end->what);
  take_endings(run);
  // A child's exit_group is no end of the program's process.
  if (end == trace.ends.end() && run.ended_by == 0) throw cut_off();
  take_processes(run, walk.processes(), trace);
  take_signals(trace, run);
  if (tells_waits(trace)) {
    auto waits = walk.waits(run.end);
    run.blocks = std::move(waits.blocks);
    run.wakes = std::move(waits.wakes);
    signal_wakes(trace, run);
  }
  if (layout != nullptr) {
    run.unnamed = layout->unnamed;
    if (layout->base) {
      run.program_image = {*layout->base + layout->start, *layout->base + layout->end};
    }
  }

  for (const auto &w : run.workers) run.waits.push_worker(w.index, w.tid_word, w.created, w.exited);
  // A refused or failed run of the demonstration joins no one; another
  // program's joins are its waits on its threads' words, wherever they are.
  if (!run.demonstration()) {
    run.joins = run.waits.waited(run.end);
  } else if (!run.refused && run.status == 0) {
    run.joins = run.waits.joins(run.end, run.interrupted);
  }

  if (sched != nullptr) {
    run.sched = schedule(run, trace, *sched);
    std::vector<long> signalled;  // threads a signal reached: a cancellation's, perhaps
    signalled.reserve(trace.signals.size());
    for (const auto &s : trace.signals) signalled.push_back(s.pid);
    take_library_calls(run, *sched, signalled);
    // Named by the program's variables alone, which a saved trace keeps,
    // so that it redraws the same where the program is gone; an object on
    // a stack keeps its address.
    if (layout != nullptr) {
      for (auto &call : run.library_calls) call.object_name = layout->name(call.object);
    }
    take_wakings(run, trace, *sched, layout);
    if (layout != nullptr && !layout->frames.empty()) {
      name_on_stacks(run, trace, *sched, *layout);
    }
  }
  return run;
}

// Why a run's library calls are not drawn where its scheduler's view is not.
constexpr const char *unplaced =
    "the scheduler's view, on whose clock the uprobes' events are placed, is missing";

namespace {

// A run the tool stopped: it killed the program's processes (SIGKILL),
// and strace may give up before it writes their end (its unwinder, on a
// thread killed as it walks it: "cannot initialize libunwind: No such
// process"). The program's process then ended so, after the last thing
// strace saw.
void ended_by_the_tool(strace::Trace &trace) {
  if (trace.calls.empty()) return;
  const long pid = trace.calls.front().pid;
  if (holds_end(trace, pid)) return;
  strace::End end;
  end.pid = pid;
  end.what = "killed by SIGKILL";
  // At the trace's end, which it would have been the line after.
  const auto last = latest(trace);
  end.us = last.us;
  end.line = last.line + 1;
  trace.ends.push_back(end);
}

}  // namespace

// The run as the traces tell it. A run that made no write shares nothing
// with the scheduler's events to align the two clocks on: it is drawn
// without them, and one line says so.
Run build_run(reading::Traces &traces, const objects::Layout *layout) {
  if (traces.trace.calls.empty() && traces.interrupted_by != 0) {
    Run nothing;
    nothing.program = traces.program;
    nothing.traced = false;
    nothing.interrupted = true;
    nothing.stopped_by = traces.interrupted_by;
    return nothing;
  }
  if (traces.sched && !alignable(traces.trace, *traces.sched)) {
    std::cerr << "multiexample-timeline: no scheduler view: the program wrote nothing to standard "
                 "output or error and no thread's exit is in both traces, which they would be "
                 "aligned on\n";
    const bool probed =
        std::any_of(traces.sched->begin(), traces.sched->end(),
                    [](const perf::Event &e) { return e.kind == perf::Kind::call; });
    if (probed && !traces.no_library_calls) traces.no_library_calls = unplaced;
    traces.sched.reset();
  }
  if (traces.interrupted_by != 0 && traces.recorded_now) ended_by_the_tool(traces.trace);
  try {
    auto run = build(traces.trace, traces.sched ? &*traces.sched : nullptr, layout);
    run.stopped_by = traces.interrupted_by;
    run.recorded_now = traces.recorded_now;
    run.no_library_calls = traces.no_library_calls;
    return run;
  } catch (const std::exception &error) {
    throw Failure(traces.trace_name + ": " + error.what());
  }
}

}  // namespace timeline
