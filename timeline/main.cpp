// SPDX-License-Identifier: MIT
// multiexample-timeline: runs multiexample under `strace -f -ttt -k` with
// its standard output on a pseudo-terminal (so that each line is a write of
// its own, with a time, and each call has its stack) and draws the run: an
// SVG picture, Chrome Trace Event JSON for Perfetto UI and Chrome DevTools,
// a page that ties each event to its source line, and a summary on the
// terminal; where the scheduler can be recorded (the tracing file system, or
// perf), with its view of the same run.
//
// main reads as its steps: parse the arguments, record a run (or read the
// recorded traces), build the run, draw it, write the files.
#include <sched.h>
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
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "numbers.hpp"
#include "perf.hpp"
#include "process.hpp"
#include "record.hpp"
#include "render.hpp"
#include "run.hpp"
#include "source.hpp"
#include "strace.hpp"

namespace {

constexpr const char *usage =
    "usage: multiexample-timeline [--program PATH] [--cpus LIST] [-o|--output PREFIX]\n"
    "                             [--save-trace FILE] [--save-sched FILE]\n"
    "                             [--strace PATH] [--perf PATH]\n"
    "       multiexample-timeline --trace FILE [--sched FILE] [--source-dir DIR]\n"
    "                             [-o|--output PREFIX]\n"
    "Runs multiexample under strace -f -ttt -k and records the scheduler's tracepoints\n"
    "for as long: through the kernel's tracing file system as root, else with perf\n"
    "record (--perf: with perf only); writes PREFIX.svg (a picture of the run),\n"
    "PREFIX.json (Chrome Trace Event Format, for Perfetto UI and Chrome DevTools),\n"
    "PREFIX.html (the run beside the program's source, line by line, with a replay)\n"
    "and a summary. Where neither can record, one line\n"
    "says why and the picture has no scheduler view. --cpus runs the program on those\n"
    "CPUs only (as taskset -c takes them). --trace and --sched draw recorded traces\n"
    "instead; --source-dir is where a trace's relative source files are (the current\n"
    "directory by default). The default PREFIX is multiexample-timeline, the default program the\n"
    "multiexample beside this tool.\n";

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

// The program's threads as strace saw them: the tasks whose events count.
std::vector<long> tids_of(const strace::Trace &trace) {
  std::vector<long> tids;
  for (const auto &call : trace.calls) {
    if (std::find(tids.begin(), tids.end(), call.pid) == tids.end()) tids.push_back(call.pid);
  }
  return tids;
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// "0-3,8" for a list of CPUs, as taskset -c takes them.
std::string cpu_list(const std::vector<int> &cpus) {
  std::string list;
  for (std::size_t k = 0; k < cpus.size();) {
    std::size_t last = k;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!list.empty()) list += ',';
    list += std::to_string(cpus[k]);
    if (last > k) list += '-' + std::to_string(cpus[last]);
    k = last + 1;
  }
  return list;
}

// A --cpus list, refused unless it names CPUs, each one this process may
// use: taskset would otherwise fail, or quietly run on fewer.
void check_cpus(const std::string &list) {
  const auto allowed = allowed_cpus();
  auto refuse = [&](const std::string &why) {
    throw Failure("--cpus " + list + ": " + why + " (this process may use CPUs " +
                  cpu_list(allowed) + ")");
  };
  std::size_t begin = 0;
  while (begin <= list.size()) {
    auto end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const auto item = std::string_view(list).substr(begin, end - begin);
    const auto dash = item.find('-');
    const auto first = numbers::to_number<int>(item.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : numbers::to_number<int>(item.substr(dash + 1));
    if (!first || !last) refuse("not a CPU list, such as 0 or 0-3,8");
    if (*last < *first) refuse(std::string(item) + " is an empty range");
    for (int cpu = *first; cpu <= *last; ++cpu) {
      if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
        refuse("CPU " + std::to_string(cpu) + " is not one it may use");
      }
    }
    begin = end + 1;
  }
}

struct Arguments {
  std::string program;
  std::string strace;
  std::string perf;
  std::string cpus;
  std::string output = "multiexample-timeline";
  std::string trace;  // recorded traces to draw, instead of a run
  std::string sched;
  std::string save_trace;
  std::string save_sched;
  std::string source_dir;  // where a trace's relative source paths are found
  bool help = false;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Arguments parse_arguments(int argc, char **argv) {
  Arguments args;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw Failure(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--program") {
      args.program = value();
    } else if (arg == "--strace") {
      args.strace = value();
    } else if (arg == "--perf") {
      args.perf = value();
    } else if (arg == "--cpus") {
      args.cpus = value();
    } else if (arg == "--output" || arg == "-o") {
      args.output = value();
    } else if (arg == "--trace") {
      args.trace = value();
    } else if (arg == "--sched") {
      args.sched = value();
    } else if (arg == "--save-trace") {
      args.save_trace = value();
    } else if (arg == "--save-sched") {
      args.save_sched = value();
    } else if (arg == "--source-dir") {
      args.source_dir = value();
    } else {
      throw UsageError("unknown argument " + arg);
    }
  }
  if (!args.sched.empty() && args.trace.empty()) {
    throw Failure(
        "--sched needs --trace: the scheduler's events are drawn with the strace trace "
        "of the same run");
  }
  return args;
}

// What a run left to draw: strace's trace and, where they were recorded,
// the scheduler's events; and the files the user asked to keep.
struct Traces {
  std::string trace_name;  // where the trace was read from, for its errors
  strace::Trace trace;
  std::optional<std::vector<perf::Event>> sched;
  std::string sched_name;
  std::vector<std::pair<std::string, std::string>> kept;  // --save-trace, --save-sched
  std::string raw_trace;   // strace's own text, for --save-trace once the stacks are resolved
  int interrupted_by = 0;  // the signal that ended the run early, if one did
  std::jthread cleanup;    // the recorder's, still going while the run is drawn
};

Traces read_recorded(const Arguments &args) {
  Traces traces;
  traces.trace_name = args.trace;
  traces.trace = strace::parse_file(args.trace);
  // Kept again with --save-trace, its frames resolved and its paths relative.
  std::ifstream in(args.trace, std::ios::binary);
  traces.raw_trace.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!args.sched.empty()) {
    traces.sched_name = args.sched;
    traces.sched = perf::parse_file(args.sched);
  }
  return traces;
}

// Whether this strace prints stacks (-k): it is built with an unwinder.
bool can_unwind(const std::string &strace) {
  process::Options options;
  options.keep_errors = false;
  const auto result = process::run({strace, "-V"}, options);
  return result.out.find("stack-trace=") != std::string::npos;
}

std::string found_tool(const std::string &given, const std::string &name,
                       const std::string &package) {
  if (given.empty()) {
    if (auto found = find_on_path(name)) return *found;
    throw Failure(name + " not found: install Debian's " + package + " package");
  }
  if (!executable(given)) throw Failure(name + " not found at " + given);
  return given;
}

// Runs the program under strace, recording the scheduler beside it where it
// can, and reads what they recorded.
Traces record_run(const Arguments &args) {
  const std::string program = args.program.empty() ? default_program() : args.program;
  check_program(program);
  record::Request request;
  request.strace = found_tool(args.strace, "strace", "strace");
  if (!args.cpus.empty()) {
    check_cpus(args.cpus);
    request.program = {found_tool("", "taskset", "util-linux"), "-c", args.cpus};
  }
  request.program.push_back(program);
  request.stacks = can_unwind(request.strace);
  // The scheduler's view through the tracing file system or, where that
  // cannot be used, perf (or only perf, if one is named); otherwise one
  // line says what is missing, and the picture is drawn without it.
  if (args.perf.empty()) {
    request.ftrace = true;
    request.perf = find_on_path("perf").value_or("");
  } else if (!executable(args.perf)) {
    throw Failure("perf not found at " + args.perf);
  } else {
    request.perf = args.perf;
  }

  auto recorded = record::record(request);
  if (recorded.no_sched) {
    std::cerr << "multiexample-timeline: no scheduler view: " << *recorded.no_sched << "\n";
  }
  const auto first_said = recorded.said.substr(0, recorded.said.find('\n'));
  if (recorded.trace.empty()) throw Failure("strace traced nothing: " + first_said);

  Traces traces;
  traces.interrupted_by = recorded.interrupted_by;
  traces.cleanup = std::move(recorded.cleanup);
  traces.trace_name = "strace's trace";
  try {
    traces.trace = strace::parse_text(recorded.trace);
  } catch (const strace::ParseError &error) {
    throw Failure(traces.trace_name + ": " + error.what());
  }
  traces.raw_trace = std::move(recorded.trace);
  // A launcher that failed (taskset) never ran the program: what it said
  // is the error, not a run to draw.
  const auto *exec = timeline::program_exec(traces.trace);
  const auto name = timeline::file_name(program);
  if (exec == nullptr || timeline::file_name(timeline::exec_path(*exec)) != name) {
    throw Failure(name + " never ran" + (first_said.empty() ? "" : ": " + first_said));
  }
  if (recorded.sched) {
    traces.sched_name = "the scheduler trace";
    try {
      auto concerning = perf::parse_concerning(*recorded.sched, tids_of(traces.trace));
      traces.sched = std::move(concerning.events);
      if (!args.save_sched.empty()) traces.kept.emplace_back(args.save_sched, concerning.kept);
    } catch (const perf::ParseError &error) {
      throw Failure(traces.sched_name + ": " + error.what());
    }
  }
  return traces;
}

// Each frame of the program's own, turned into its source line where the
// trace does not hold it yet; what cannot be, one line each says.
void resolve_stacks(strace::Trace &trace, const std::string &top) {
  if (trace.stack_problem) {
    std::cerr << "multiexample-timeline: stacks left out where they are not strace's: "
              << *trace.stack_problem << "\n";
  }
  const auto *exec = timeline::program_exec(trace);
  if (exec == nullptr) return;
  const auto program = timeline::file_name(timeline::exec_path(*exec));
  std::vector<std::string> modules;
  for (const auto &call : trace.calls) {
    for (const auto &frame : call.stack) {
      if (timeline::file_name(frame.module) == program && !frame.resolved &&
          std::find(modules.begin(), modules.end(), frame.module) == modules.end()) {
        modules.push_back(frame.module);
      }
    }
  }
  for (const auto &module : modules) {
    for (const auto &line : source::resolve(trace, module, top)) {
      std::cerr << "multiexample-timeline: " << line << "\n";
    }
  }
}

// The trace as --save-trace keeps it: strace's lines, each frame of the
// program with its source line, and paths under `top` relative to it, so
// that a trace recorded on one machine reads the same on any.
std::string saved_trace(const std::string &raw, const strace::Trace &trace,
                        const std::string &top) {
  std::map<std::pair<std::string, std::uint64_t>, const strace::Frame *> resolved;
  for (const auto &call : trace.calls) {
    for (const auto &frame : call.stack) {
      if (frame.resolved) resolved[{frame.module, frame.address}] = &frame;
    }
  }
  const std::string prefix = top.empty() || top.back() == '/' ? top : top + "/";
  auto relative = [&prefix](std::string line, const std::string &before) {
    for (auto at = line.find(before + prefix); at != std::string::npos;
         at = line.find(before + prefix, at + before.size())) {
      line.erase(at + before.size(), prefix.size());
    }
    return line;
  };
  std::string saved;
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" > ", 0) == 0) {
      if (auto frame = strace::frame(line.substr(3))) {
        if (const auto it = resolved.find({frame->module, frame->address}); it != resolved.end()) {
          frame->resolved = true;
          frame->file = it->second->file;
          frame->line = it->second->line;
        }
        if (!prefix.empty() && frame->module.rfind(prefix, 0) == 0) {
          frame->module.erase(0, prefix.size());
        }
        line = strace::frame_line(*frame);
      }
    } else if (line.find(" execve(\"") != std::string::npos) {
      line = relative(line, "\"");
    }
    saved += line + "\n";
  }
  return saved;
}

std::string current_directory() {
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  return error ? std::string() : here.string();
}

// The source files the run's events came from, for the page; one line says
// which cannot be read.
std::map<std::string, std::string> sources_of(const timeline::Run &run, const std::string &dir) {
  std::map<std::string, std::string> sources;
  auto add = [&](const timeline::Origin &origin) {
    for (const auto &frame : origin.stack) {
      if (frame.file.empty() || sources.contains(frame.file)) continue;
      const auto path =
          frame.file.front() == '/' || dir.empty() ? frame.file : dir + "/" + frame.file;
      std::ifstream in(path, std::ios::binary);
      const int why = errno;
      std::ostringstream text;
      text << in.rdbuf();
      if (!in) {
        std::cerr << "multiexample-timeline: source " << path << " cannot be read ("
                  << std::strerror(why) << "): the page shows its lines by number only\n";
      }
      sources[frame.file] = in ? text.str() : std::string();
    }
  };
  for (const auto &line : run.lines) add(line.from);
  for (const auto &w : run.workers) {
    add(w.created_from);
    add(w.exited_from);
  }
  for (const auto &join : run.joins) add(join.from);
  add(run.ended_from);
  if (run.refused) add(run.refused->from);
  return sources;
}

// The run as the traces tell it. A run that made no write shares nothing
// with the scheduler's events to align the two clocks on: it is drawn
// without them, and one line says so.
timeline::Run build_run(Traces &traces) {
  if (traces.sched && !timeline::alignable(traces.trace)) {
    std::cerr << "multiexample-timeline: no scheduler view: the program wrote nothing to standard "
                 "output, which both traces would be aligned on\n";
    traces.sched.reset();
  }
  try {
    return timeline::build(traces.trace, traces.sched ? &*traces.sched : nullptr);
  } catch (const std::exception &error) {
    throw Failure(traces.trace_name + ": " + error.what());
  }
}

int run(int argc, char **argv) {
  const auto args = parse_arguments(argc, argv);
  if (args.help) {
    std::cout << usage;
    return 0;
  }
  if (args.trace.empty()) record::catch_signals();
  auto traces = args.trace.empty() ? record_run(args) : read_recorded(args);
  // Source paths are shown relative to where the tool runs (the project's
  // top, in its documents), or to --source-dir for a recorded trace.
  const std::string top = current_directory();
  resolve_stacks(traces.trace, args.source_dir.empty() ? top : args.source_dir);
  if (!args.save_trace.empty()) {
    traces.kept.insert(traces.kept.begin(),
                       {args.save_trace, saved_trace(traces.raw_trace, traces.trace, top)});
  }
  const auto drawn = build_run(traces);
  auto files = traces.kept;
  files.insert(files.end(),
               {{args.output + ".svg", timeline::svg(drawn)},
                {args.output + ".json", timeline::chrome_json(drawn)},
                {args.output + ".html",
                 timeline::page(
                     drawn, sources_of(drawn, args.source_dir.empty() ? top : args.source_dir))}});
  write_outputs(files);
  std::cout << timeline::summary(drawn) << "picture: " << args.output << ".svg\n"
            << "trace events (Perfetto UI, Chrome DevTools): " << args.output << ".json\n"
            << "the run line by line (open it in a browser): " << args.output << ".html\n";
  // Interrupted, it ends as a program ended by the signal does.
  return traces.interrupted_by != 0 ? 128 + traces.interrupted_by : 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const record::Quit &quit) {
    return 128 + quit.signal;  // what the tool started is ended, its scratch files removed
  } catch (const UsageError &error) {
    std::cerr << "multiexample-timeline: " << error.what() << "\n" << usage;
    return 2;
  } catch (const std::exception &error) {
    std::cerr << "multiexample-timeline: " << error.what() << "\n";
    return 1;
  }
}
