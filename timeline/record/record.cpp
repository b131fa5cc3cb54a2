// SPDX-License-Identifier: MIT
#include "record/record.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "errors.hpp"
#include "process/process.hpp"
#include "record/ftrace.hpp"
#include "record/tracepoints.hpp"
#include "record/uprobes.hpp"

namespace record {
namespace {

volatile std::sig_atomic_t signals_seen = 0;
volatile std::sig_atomic_t first_signal = 0;

void on_signal(int number) {
  if (signals_seen == 0) first_signal = number;
  signals_seen = signals_seen + 1;
}

void quit_if_asked_twice() {
  if (signals_seen >= 2) throw Quit(first_signal);
}

// A directory for the tools to write into, removed with all it holds however
// the recording ends.
class Scratch {
 public:
  Scratch() {
    path_ = (std::filesystem::temp_directory_path() / "multiexample-timeline.XXXXXX").string();
    if (mkdtemp(path_.data()) == nullptr) {
      throw std::runtime_error(timeline::system_error("cannot make a scratch directory"));
    }
  }
  ~Scratch() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  [[nodiscard]] std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string text_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both ends of a pipe, closed with this object unless handed on.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(timeline::system_error("pipe2"));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void close_read() {
    close(read);
    read = -1;
  }
  void close_write() {
    close(write);
    write = -1;
  }
};

// A name that can stand in a tracepoint filter's quotes as it is.
bool plain_name(const std::string &name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' ||
           c == '+';
  });
}

// The scheduler's tracepoints the picture is drawn from, and the program's
// writes, which strace sees too: the two traces are aligned on them. Where
// the program's name allows, the kernel keeps only the events of tasks of
// that name (a thread's name is its program's, cut to 15 characters), so
// that only the run's events are recorded and read, not the whole machine's;
// an empty name: every task's (the tracing instance keeps the run's tasks by
// pid, which follows an exec of another program, as a name cannot).
// The tracer's wakings of the run's tasks, which only resume them from its
// stops, are kept out where its name allows.
std::vector<ftrace::Tracepoint> tracepoints_for(const std::string &program,
                                                const std::string &tracer) {
  const auto comm_of = [](const std::string &path) {
    const auto comm = std::filesystem::path(path).filename().string().substr(0, 15);
    return plain_name(comm) ? comm : std::string();
  };
  std::vector<ftrace::Tracepoint> points;
  for (const auto &point : tracepoints::all()) {
    if (!point.recorded) continue;
    points.push_back({&point, tracepoints::filter(point, comm_of(program), comm_of(tracer))});
  }
  return points;
}

// The uprobes on the thread library that the program loads, kept by the
// kernel for the program's tasks alone where its name allows.
ftrace::Probes probes_for(const Request &request, Recording &recording) {
  ftrace::Probes probes;
  const std::string &program = request.path;
  if (!request.uprobes) {
    recording.no_library_calls = "uprobes were not asked for (--uprobes, as root)";
    return probes;
  }
  try {
    probes.probes = uprobes::plan(program);
  } catch (const uprobes::Unavailable &why) {
    recording.no_library_calls = why.what();
    return probes;
  }
  const std::string comm = std::filesystem::path(program).filename().string().substr(0, 15);
  if (plain_name(comm)) probes.filter = "comm == \"" + comm + "\"";
  return probes;
}

// What perf said, as one line: its error's words, without its advice.
std::string reason_of(const std::string &said, const std::string &fallback) {
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty() || line == "Error:" || line.rfind("Warning:", 0) == 0) continue;
    return line;
  }
  return fallback;
}

// The paranoid setting, where it keeps this user from recording.
std::string advice() {
  std::ifstream in("/proc/sys/kernel/perf_event_paranoid");
  std::string paranoid;
  in >> paranoid;
  if (geteuid() != 0 && paranoid != "-1") {
    return "perf may not record the scheduler for this user (kernel.perf_event_paranoid is " +
           (paranoid.empty() ? "?" : paranoid) +
           "): run as root, or sysctl -w kernel.perf_event_paranoid=-1";
  }
  return "perf cannot record the scheduler here: run on the host, as root";
}

// perf record of the whole machine's scheduler, from its "enable" being
// acknowledged until it is told to stop: exactly the run, with no probe
// before it and no wait for a timeout after.
class PerfRecording {
 public:
  PerfRecording(const std::string &perf, const std::string &program, const std::string &tracer,
                const std::string &data) {
    Pipe control;
    Pipe ack;
    std::vector<std::string> command = {
        perf,           "record",
        "-q",           "-a",
        "-k",           "mono",
        "--no-buildid", "--no-buildid-cache",
        "-D",           "-1",
        "--control",    "fd:" + std::to_string(control.read) + "," + std::to_string(ack.write),
        "-o",           data};
    for (const auto &point : tracepoints_for(program, tracer)) {
      command.insert(command.end(), {"-e", point.point->full_name()});
      if (!point.filter.empty()) command.insert(command.end(), {"--filter", point.filter});
    }
    process::Options options;
    options.output = process::Output::null;
    options.inherit = {control.read, ack.write};
    child_.emplace(command, options);
    control.close_read();
    ack.close_write();
    // Recording from its acknowledgement on; if perf cannot record, it ends
    // instead, and its end closes the acknowledgement's pipe.
    const std::string enable = "enable\n";
    const bool sent =
        ::write(control.write, enable.data(), enable.size()) == static_cast<ssize_t>(enable.size());
    std::string answer;
    char buffer[64];
    while (sent && answer.find('\n') == std::string::npos) {
      const ssize_t n = ::read(ack.read, buffer, sizeof buffer);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
      quit_if_asked_twice();
    }
    if (answer.rfind("ack", 0) == 0) {
      control_ = control.write;
      control.write = -1;
      return;
    }
    failed_ = reason_of(child_->wait().err, "perf record ended before it recorded");
    child_.reset();
  }
  ~PerfRecording() {
    if (control_ >= 0) close(control_);
  }
  PerfRecording(const PerfRecording &) = delete;
  PerfRecording &operator=(const PerfRecording &) = delete;

  [[nodiscard]] const std::optional<std::string> &failed() const { return failed_; }

  // Stops it, as Ctrl-C would: it writes out what it has and ends.
  // Returns why not, where it recorded nothing.
  std::optional<std::string> stop() {
    if (!child_) return failed_;
    child_->signal(SIGINT);
    const auto result = child_->wait([] { quit_if_asked_twice(); });
    child_.reset();
    const bool ended_by_stop =
        (result.exited() && (result.exit_code() == 0 || result.exit_code() == 128 + SIGINT)) ||
        (WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGINT);
    if (!ended_by_stop) return reason_of(result.err, "perf record failed");
    return {};
  }

 private:
  std::optional<process::Child> child_;
  std::optional<std::string> failed_;
  int control_ = -1;
};

// The processes that `pid` started, and those they started, from each of
// their threads' children: any thread of the program may have started one.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child = 0; children >> child;) {
        found.push_back(child);
        parents.push_back(child);
      }
    }
  }
  return found;
}

// Ends what strace runs: the traced program and all it started. Before
// the program, strace forks short-lived children of its own, to learn what
// ptrace can do; they are ended too, which strace does not mind, and the
// program after them is ended at the next look.
void end_traced(pid_t strace) {
  for (const pid_t pid : descendants(strace)) kill(pid, SIGKILL);
}

}  // namespace

void catch_signals() {
  constexpr std::array taken = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int number : taken) sigaddset(&action.sa_mask, number);
  action.sa_flags = 0;  // no SA_RESTART: a wait wakes up to look at it
  sigset_t caught;
  sigemptyset(&caught);
  for (const int number : taken) {
    // One ignored when the tool was started stays so (nohup, a script's
    // job in the background), as it would for the program.
    struct sigaction before {};
    if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(number, &action, nullptr);
    sigaddset(&caught, number);
  }
  // Whatever mask the tool was started with: a signal already pending is
  // acted on from here.
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
  // A helper that has gone must not end the tool when it is written to.
  std::signal(SIGPIPE, SIG_IGN);
}

int signal_taken() { return first_signal; }

namespace {

// Whichever records the scheduler's tracepoints for this run, if either can.
struct Scheduler {
  std::optional<ftrace::Recording> kernel;
  std::optional<std::string> data;  // what perf record writes, for perf script
  std::optional<PerfRecording> perf;
};

// The kernel's own tracing where it can, perf where it cannot; otherwise
// says why not.
void start_scheduler(const Request &request, const Scratch &scratch, Scheduler &scheduler,
                     Recording &recording) {
  std::optional<std::string> kernel_refused;
  if (request.ftrace) {
    try {
      // The instance follows the run's tasks by pid: no filter by name.
      const auto probes = probes_for(request, recording);
      scheduler.kernel.emplace(tracepoints_for(std::string(), request.strace), request.sched_text,
                               probes);
      if (const auto &refused = scheduler.kernel->probes_refused()) {
        recording.no_library_calls = *refused;
      }
      return;
    } catch (const ftrace::Unavailable &why) {
      kernel_refused = why.what();
    }
  }
  // Only the tracing file system probes, and only root may.
  if (!request.uprobes) {
    recording.no_library_calls = "uprobes were not asked for (--uprobes, as root)";
  } else {
    recording.no_library_calls =
        geteuid() != 0 ? "uprobes need root"
                       : "uprobes need the tracing file system" +
                             (kernel_refused ? ": " + *kernel_refused : std::string());
  }
  // As root the tracing file system's reason is news; to another user it
  // is only that it is root's.
  const std::string also =
      kernel_refused && geteuid() == 0 ? "; the tracing file system: " + *kernel_refused : "";
  if (request.perf.empty()) {
    recording.no_sched = "perf not found: install Debian's linux-perf package" + also;
    return;
  }
  scheduler.data = scratch.file("perf.data");
  scheduler.perf.emplace(request.perf, request.path, request.strace, *scheduler.data);
  if (scheduler.perf->failed()) {
    recording.no_sched = advice() + "; perf said: " + *scheduler.perf->failed() + also;
    scheduler.perf.reset();
  }
}

// The program under strace, to its end or to the first signal. It has the
// tool's standard input and error, as it would at the terminal (strace
// writes its trace to a file of its own), and its standard output on a
// pseudo-terminal, each line a write of its own with a time, shown on the
// tool's as it comes. strace shares the tool's process group, so that the
// program may read the terminal and a terminal's Ctrl-C reaches it too:
// strace itself blocks those signals (-I 3) and reports the program's end.
void trace_run(const Request &request, const std::string &trace) {
  // rt_sigprocmask: pthread_create's calls around its clone3, whose stack
  // stops in the C library. writev: musl's stdio writes a line so. The
  // calls that copy and close descriptors: which stream a write is on.
  // fork, vfork: the processes the program makes. The calls a thread
  // sleeps in (each costs a stop, so no more), the pipes a read may wait
  // on, and mprotect and brk, whose RELRO pages and first break give where
  // the program was loaded, for its variables' names. kill, tkill, tgkill:
  // a signal the program sends itself (abort's), which strace shows
  // arriving only where it is not SIGKILL; rt_sigtimedwait, pause and
  // rt_sigsuspend: a thread's wait for one.
  const std::string calls = std::string("trace=execve,clone,clone3,fork,vfork,futex,exit,") +
                            "exit_group,write,writev,rt_sigprocmask,dup,dup2,dup3,fcntl,close," +
                            "nanosleep,clock_nanosleep,read,readv,pread64,wait4,waitid,pipe," +
                            "pipe2,mprotect,brk,kill,tkill,tgkill,rt_sigtimedwait,pause," +
                            "rt_sigsuspend";
  // -T: how long each call took, for those it writes on one line.
  std::vector<std::string> command = {request.strace, "-f", "-ttt", "-T",  "-s", "256", "-q",
                                      "-I",           "3",  "-o",   trace, "-e", calls};
  // Each call's stack, for the line of the program that made it.
  if (request.stacks) command.emplace_back("-k");
  command.emplace_back("--");
  command.insert(command.end(), request.program.begin(), request.program.end());
  process::Options options;
  options.output = process::Output::terminal;
  options.echo = STDOUT_FILENO;
  options.shared_input = true;
  options.shared_errors = true;
  options.own_group = false;
  process::Child strace(command, options);
  // However this ends (a second signal), nothing strace ran outlives it;
  // once strace is reaped its pid is no longer its own to look at.
  struct Ender {
    const process::Child &strace;
    ~Ender() {
      if (strace.pid() > 0) end_traced(strace.pid());
    }
  } ender{strace};
  const auto result = strace.wait([&] {
    quit_if_asked_twice();
    if (signals_seen > 0) end_traced(strace.pid());
  });
  if (result.exit_code() == 127) throw std::runtime_error("cannot run " + request.strace);
}

// Stops the scheduler's recorder and reads what it recorded.
void stop_scheduler(Scheduler &scheduler, const Request &request, Recording &recording) {
  if (scheduler.kernel) {
    try {
      auto recorded = scheduler.kernel->stop();
      if (recorded.lost > 0) {
        recording.no_sched = "the kernel's trace buffers had no room for " +
                             std::to_string(recorded.lost) + " of the run's events";
      } else {
        recording.sched_events = std::move(recorded.events);
      }
      recording.cleanup = std::move(recorded.removal);
    } catch (const ftrace::Unavailable &why) {
      recording.no_sched = why.what();
    }
  } else if (scheduler.perf) {
    if (auto why = scheduler.perf->stop()) {
      recording.no_sched = *why;
      return;
    }
    process::Options quiet;
    quiet.keep_errors = false;
    process::Child script(
        {request.perf, "script", "-i", *scheduler.data, "-F", tracepoints::script_fields, "--ns"},
        quiet);
    auto text = script.wait([] { quit_if_asked_twice(); });
    if (text.exit_code() == 0) {
      recording.sched = std::move(text.out);
    } else {
      recording.no_sched = "perf script could not read what perf record wrote";
    }
  }
}

}  // namespace

Recording record(const Request &request) {
  Recording recording;
  const Scratch scratch;
  {
    Scheduler scheduler;
    if (signals_seen == 0) start_scheduler(request, scratch, scheduler, recording);
    quit_if_asked_twice();
    if (signals_seen == 0) {
      trace_run(request, scratch.file("trace"));
      recording.trace = text_of(scratch.file("trace"));
      // strace writes a call's entry as the call begins, and its end later.
      // Where strace itself gives up in between (its unwinder, walking a
      // thread that another thread's exit_group has just killed, ends
      // strace), the entry is left without its newline: it is ended as
      // strace ends an entry whose call does not return on the same line.
      if (!recording.trace.empty() && recording.trace.back() != '\n') {
        recording.trace += " <unfinished ...>\n";
      }
      stop_scheduler(scheduler, request, recording);
    } else {
      // Stopped before strace started: nothing was traced, and the
      // scheduler's view has nothing to be of.
      recording.no_sched.reset();
    }
  }
  quit_if_asked_twice();
  recording.interrupted_by = first_signal;
  return recording;
}

}  // namespace record
