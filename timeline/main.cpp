// SPDX-License-Identifier: MIT
// multiexample-timeline: runs multiexample under `strace -f -ttt` with its
// standard output on a pseudo-terminal (so that each line is a write of its
// own, with a time) and draws the run: an SVG picture, Chrome Trace Event
// JSON for Perfetto UI and Chrome DevTools, and a summary on the terminal;
// where perf can record, with the scheduler's view of the same run.
//
//   multiexample-timeline [--program PATH] [--output PREFIX] [--save-trace FILE]
//   multiexample-timeline --trace FILE [--output PREFIX]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "perf.hpp"
#include "process.hpp"
#include "render.hpp"
#include "run.hpp"
#include "strace.hpp"

namespace {

constexpr const char *usage =
    "usage: multiexample-timeline [--program PATH] [--cpus LIST] [--output PREFIX]\n"
    "                             [--save-trace FILE] [--save-sched FILE]\n"
    "                             [--strace PATH] [--perf PATH]\n"
    "       multiexample-timeline --trace FILE [--sched FILE] [--output PREFIX]\n"
    "Runs multiexample under strace -f -ttt and, where perf can record the scheduler\n"
    "(as root, or with kernel.perf_event_paranoid at -1), under perf record too; writes\n"
    "PREFIX.svg (a picture of the run), PREFIX.json (Chrome Trace Event Format, for\n"
    "Perfetto UI and Chrome DevTools) and a summary. Where perf cannot record, one line\n"
    "says why and the picture has no scheduler view. --cpus runs the program on those\n"
    "CPUs only (as taskset -c takes them). --trace and --sched draw recorded traces\n"
    "instead. The default PREFIX is multiexample-timeline, the default program the\n"
    "multiexample beside this tool.\n";

// The scheduler's tracepoints the picture is drawn from, and the program's
// writes, which strace sees too: the two traces are aligned on them.
const std::vector<std::string> sched_events = {
    "sched:sched_switch",       "sched:sched_wakeup",       "sched:sched_wakeup_new",
    "sched:sched_migrate_task", "sched:sched_process_exec", "syscalls:sys_enter_write",
    "sched:sched_stat_runtime"};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

bool executable(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    auto end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > begin ? dirs.substr(begin, end - begin) : ".") + "/" + name;
    if (executable(candidate)) return candidate;
    begin = end + 1;
  }
  return {};
}

std::string default_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "multiexample";
  return (self.parent_path() / "multiexample").string();
}

void check_program(const std::string &program) {
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) throw Failure(system_error(program));
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    throw Failure(program + ": not an executable file");
  }
}

// Runs a command (strace on the program, perhaps under perf) with standard
// output on a new pseudo-terminal; returns what it says on standard error.
// The program's lines are in the trace; the terminal is drained so that
// its writes never block.
std::string run_on_terminal(const std::vector<std::string> &argv) {
  process::Options options;
  options.output = process::Output::terminal;
  options.own_group = false;
  const auto result = process::run(argv, options);
  if (result.exit_code() == 127) throw Failure("cannot run " + argv[0]);
  return result.err;
}

// Runs a command with standard output to a string (perf script), standard
// error to nothing; returns that output, or nothing if the command failed.
std::optional<std::string> output_of(const std::vector<std::string> &argv) {
  process::Options options;
  options.keep_errors = false;
  options.own_group = false;
  auto result = process::run(argv, options);
  if (result.exit_code() != 0) return {};
  return std::move(result.out);
}

// Both files are written next to where they belong and renamed into place
// only once both are whole: an error leaves neither half-written.
void write_outputs(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<std::string> temporaries;
  auto fail = [&temporaries](const std::string &path) {
    const auto message = system_error("cannot write " + path);
    for (const auto &t : temporaries) std::remove(t.c_str());
    throw Failure(message);
  };
  for (const auto &[path, contents] : files) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) fail(path);
    temporaries.push_back(temporary);
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        fail(path);
      }
      done += static_cast<std::size_t>(n);
    }
    fchmod(fd, 0644);
    if (close(fd) != 0) fail(path);
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (std::rename(temporaries[k].c_str(), files[k].first.c_str()) != 0) fail(files[k].first);
  }
}

// The trace of a run that the user did not ask to keep, removed however
// the drawing ends.
struct ScratchTrace {
  std::string path;
  ScratchTrace() = default;
  ScratchTrace(const ScratchTrace &) = delete;
  ScratchTrace &operator=(const ScratchTrace &) = delete;
  ~ScratchTrace() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// A scratch file that is removed however the drawing ends, unless the
// user asked to keep it under a name of their own.
std::string scratch_file(ScratchTrace &scratch, const std::string &kept) {
  if (!kept.empty()) return kept;
  std::string path =
      (std::filesystem::temp_directory_path() / "multiexample-timeline.XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) throw Failure(system_error("cannot make a scratch file"));
  close(fd);
  return scratch.path = path;
}

// Whether perf can record the scheduler here; if not, the one line that
// says why and what brings it.
std::optional<std::string> perf_unavailable(const std::string &perf) {
  ScratchTrace probe;
  const std::string data = scratch_file(probe, "");
  std::vector<std::string> argv = {perf, "record", "-q", "-a",
                                   "-k", "mono",   "-e", "sched:sched_switch",
                                   "-o", data,     "--", "true"};
  if (output_of(argv)) return {};
  std::string paranoid = "?";
  if (std::FILE *f = std::fopen("/proc/sys/kernel/perf_event_paranoid", "r")) {
    char value[16] = {};
    if (std::fgets(value, sizeof value, f) != nullptr) paranoid = value;
    std::fclose(f);
    paranoid.erase(paranoid.find_last_not_of(" \n") + 1);
  }
  if (geteuid() != 0 && paranoid != "-1") {
    return "perf may not record the scheduler for this user (kernel.perf_event_paranoid is " +
           paranoid + "): run as root, or sysctl -w kernel.perf_event_paranoid=-1";
  }
  return "perf cannot record the scheduler here (perf_event_open refused, as in a container "
         "whose seccomp forbids it): run on the host, as root";
}

// The program's threads as strace saw them: the tasks whose events count.
std::vector<long> tids_of(const strace::Trace &trace) {
  std::vector<long> tids;
  for (const auto &call : trace.calls) {
    if (std::find(tids.begin(), tids.end(), call.pid) == tids.end()) tids.push_back(call.pid);
  }
  return tids;
}

// perf script's text of the whole machine's events, cut down to the lines
// that concern the program's tasks: what is kept, and drawn.
std::string events_of(const std::string &text, const std::vector<long> &tids) {
  std::string kept;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // Only lines that name one of the tasks are read at all.
    const bool named = std::any_of(tids.begin(), tids.end(), [&line](long tid) {
      return line.find(std::to_string(tid)) != std::string::npos;
    });
    if (!named) continue;
    const auto events = perf::parse_text(line + "\n");
    if (!events.empty() && perf::concerns(events.front(), tids)) kept += line + "\n";
  }
  return kept;
}

int run(int argc, char **argv) {
  std::string program;
  std::string strace;
  std::string perf;
  std::string cpus;
  std::string output = "multiexample-timeline";
  std::string recorded;
  std::string recorded_sched;
  std::string save;
  std::string save_sched;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw Failure(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
    if (arg == "--program") {
      program = value();
    } else if (arg == "--strace") {
      strace = value();
    } else if (arg == "--perf") {
      perf = value();
    } else if (arg == "--cpus") {
      cpus = value();
      if (cpus.empty() || cpus.find_first_not_of("0123456789,-") != std::string::npos) {
        throw Failure("--cpus takes a CPU list as taskset -c does, such as 0 or 0-3,8: " + cpus);
      }
    } else if (arg == "--output" || arg == "-o") {
      output = value();
    } else if (arg == "--trace") {
      recorded = value();
    } else if (arg == "--sched") {
      recorded_sched = value();
    } else if (arg == "--save-trace") {
      save = value();
    } else if (arg == "--save-sched") {
      save_sched = value();
    } else {
      std::cerr << "multiexample-timeline: unknown argument " << arg << "\n" << usage;
      return 2;
    }
  }

  std::string trace_file = recorded;
  std::string sched_file = recorded_sched;
  ScratchTrace scratch;
  ScratchTrace scratch_data;
  ScratchTrace scratch_sched;
  if (recorded.empty()) {
    if (program.empty()) program = default_program();
    check_program(program);
    if (strace.empty()) {
      strace = find_on_path("strace").value_or("");
      if (strace.empty()) throw Failure("strace not found: install Debian's strace package");
    } else if (!executable(strace)) {
      throw Failure("strace not found at " + strace);
    }
    std::vector<std::string> taskset;
    if (!cpus.empty()) {
      const auto found = find_on_path("taskset");
      if (!found) throw Failure("taskset not found: install Debian's util-linux package");
      taskset = {*found, "-c", cpus};
    }
    // The scheduler's view where perf can record it; otherwise one line
    // says what is missing, and the picture is drawn without it.
    std::optional<std::string> no_perf;
    if (perf.empty()) {
      perf = find_on_path("perf").value_or("");
      if (perf.empty()) no_perf = "perf not found: install Debian's linux-perf package";
    } else if (!executable(perf)) {
      throw Failure("perf not found at " + perf);
    }
    if (!no_perf) no_perf = perf_unavailable(perf);
    if (no_perf) {
      std::cerr << "multiexample-timeline: no scheduler view: " << *no_perf << "\n";
    }

    trace_file = scratch_file(scratch, save);
    std::vector<std::string> command;
    std::string data;
    if (!no_perf) {
      data = scratch_file(scratch_data, "");
      command = {perf, "record", "-q", "-a", "-k", "mono", "-o", data};
      for (const auto &event : sched_events) command.insert(command.end(), {"-e", event});
      command.emplace_back("--");
    }
    command.insert(command.end(), {strace, "-f", "-ttt", "-s", "256", "-q", "-o", trace_file, "-e",
                                   "trace=execve,clone,clone3,futex,exit,exit_group,write", "--"});
    command.insert(command.end(), taskset.begin(), taskset.end());
    command.push_back(program);
    const auto said = run_on_terminal(command);
    if (std::filesystem::file_size(trace_file) == 0) {
      throw Failure("strace traced nothing: " + said.substr(0, said.find('\n')));
    }
    if (!no_perf) {
      const auto text = output_of({perf, "script", "-i", data, "-F", perf::script_fields, "--ns"});
      if (!text) throw Failure("perf script could not read what perf record wrote");
      std::vector<long> tids;
      try {
        tids = tids_of(strace::parse_file(trace_file));
      } catch (const std::exception &error) {
        throw Failure(trace_file + ": " + error.what());
      }
      sched_file = scratch_file(scratch_sched, save_sched);
      std::ofstream(sched_file, std::ios::binary) << events_of(*text, tids);
    }
  }

  timeline::Run run;
  try {
    const auto trace = strace::parse_file(trace_file);
    std::vector<perf::Event> sched;
    if (!sched_file.empty()) {
      try {
        sched = perf::parse_file(sched_file);
      } catch (const std::exception &error) {
        throw Failure(sched_file + ": " + error.what());
      }
    }
    run = timeline::build(trace, sched_file.empty() ? nullptr : &sched);
  } catch (const Failure &) {
    throw;
  } catch (const std::exception &error) {
    throw Failure(trace_file + ": " + error.what());
  }

  const std::string caption = (run.program.empty() ? "multiexample" : run.program) +
                              ": one run of " + std::to_string(run.workers.size() + 1) + " threads";
  write_outputs({{output + ".svg", timeline::svg(run, caption)},
                 {output + ".json", timeline::chrome_json(run)}});
  std::cout << timeline::summary(run) << "picture: " << output << ".svg\n"
            << "trace events (Perfetto UI, Chrome DevTools): " << output << ".json\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "multiexample-timeline: " << error.what() << "\n";
    return 1;
  }
}
