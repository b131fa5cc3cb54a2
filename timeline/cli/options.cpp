// SPDX-License-Identifier: MIT
#include "cli/options.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "numbers.hpp"

namespace cli {

// Turns the command line into an Arguments value and settles what that leaves open: the program to
// run, the CPUs it may use and the files to be written. parse_arguments judges only the words and
// how options combine, while program and check_cpus consult the file system and this process's CPU
// affinity, so they can still refuse arguments that parsed. Nothing here returns an error code for
// a bad argument: each refusal is thrown, as UsageError or as timeline::Failure.
const char *const usage =
    "usage: multiexample-timeline [--cpus LIST] [-o|--output PREFIX]\n"
    "                             [--save-trace FILE] [--save-sched FILE]\n"
    "                             [--strace PATH] [--perf PATH] [--uprobes]\n"
    "                             [-- PROG [ARGS...]]\n"
    "       multiexample-timeline --trace FILE [--sched FILE] [--source-dir DIR]\n"
    "                             [-o|--output PREFIX]\n"
    "Runs PROG with its ARGS, as given, under strace -f -ttt -T -k (PROG is found as\n"
    "a shell finds it; --program PROG is the same as -- PROG; the default is the\n"
    "multiexample beside this tool) and records the scheduler's tracepoints for as\n"
    "long: through the kernel's tracing file system as root, else with perf record\n"
    "(--perf: with perf only); writes PREFIX.svg (a picture of the run), PREFIX.json\n"
    "(Chrome Trace Event Format, for Perfetto UI and Chrome DevTools), PREFIX.html\n"
    "(the run beside the program's source, line by line, with a replay) and a\n"
    "summary. Where neither can record, one line says why and the picture has no\n"
    "scheduler view. --cpus runs the program on those CPUs only (as taskset -c takes\n"
    "them). --trace and --sched draw recorded traces instead; --source-dir is where\n"
    "a trace's relative source files are (the current directory by default).\n"
    "--uprobes (as root) probes the thread library for the calls that make no system\n"
    "call (an uncontended lock, pthread_exit).\n"
    "The default PREFIX is multiexample-timeline.\n";

// stat follows symbolic links, so a link to a regular file counts. The S_ISREG test is needed
// because access with X_OK also succeeds on a directory that may be searched.
bool executable(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Tries the directories in order and returns the first match. An unset PATH falls back to two
// system directories.
std::optional<std::string> find_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  // The bound is <= so that an empty last entry is tried too: for "/bin:" the second pass starts
  // at 5, the string's size, and tests "./name".
  while (begin <= dirs.size()) {
    auto end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry in PATH means the current directory, as it does to a shell.
    std::string candidate = (end > begin ? dirs.substr(begin, end - begin) : ".") + "/" + name;
    if (executable(candidate)) return candidate;
    begin = end + 1;
  }
  return {};
}

namespace {

// Goes by the running executable's own link, so the result does not depend on the current
// directory or on how the tool was called. If the link cannot be read, the bare name is returned.
std::string default_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "multiexample";
  return (self.parent_path() / "multiexample").string();
}

}  // namespace

std::string program(const Arguments &args) {
  if (args.program.empty()) {
    // Not the user's mistake but the installation's: no usage follows.
    std::string beside = default_program();
    if (!executable(beside)) throw timeline::Failure(beside + ": not found beside this tool");
    return beside;
  }
  // Named as the user named it, with the option where there was one.
  const std::string named = (args.after_dashes ? "" : "--program ") + args.program;
  // Only a name without a slash is searched for on PATH; one with a slash is used as the path it
  // is.
  if (args.program.find('/') == std::string::npos) {
    if (auto found = find_on_path(args.program)) return *found;
    throw UsageError(named + ": not found on PATH");
  }
  const std::string &program = args.program;
  struct stat st {};
  // The checks run from missing to directory to not executable, so that each case gets its own
  // message.
  if (stat(program.c_str(), &st) != 0) throw UsageError(timeline::system_error(named));
  if (S_ISDIR(st.st_mode)) throw UsageError(named + ": a directory, not an executable file");
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    throw UsageError(named + ": not an executable file");
  }
  return program;
}

// Returns the CPUs in ascending order, which cpu_list needs to find runs. If the affinity cannot
// be read the list is empty, and check_cpus then refuses every CPU.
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

// Joins consecutive CPUs into ranges: {0, 1, 2, 3, 8} becomes "0-3,8". The input must be
// ascending, and an empty one gives an empty string.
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

void check_cpus(const std::string &list) {
  const auto allowed = allowed_cpus();
  // Always throws, so the code after a call to it may rely on the condition having been ruled out,
  // as the dereferences of first and last do.
  auto refuse = [&](const std::string &why) {
    throw timeline::Failure("--cpus " + list + ": " + why + " (this process may use CPUs " +
                            cpu_list(allowed) + ")");
  };
  std::size_t begin = 0;
  while (begin <= list.size()) {
    auto end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const auto item = std::string_view(list).substr(begin, end - begin);
    const auto dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item and last is the same number, so "8" is
    // checked as the range 8 to 8.
    const auto first = numbers::to_number<int>(item.substr(0, dash));
    const auto last =
        dash == std::string_view::npos ? first : numbers::to_number<int>(item.substr(dash + 1));
    if (!first || !last) refuse("not a CPU list, such as 0 or 0-3,8");
    if (*last < *first) refuse(std::string(item) + " is an empty range");
    // The first CPU that is not allowed throws, so a huge range such as 0-2000000000 ends early.
    for (int cpu = *first; cpu <= *last; ++cpu) {
      if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
        refuse("CPU " + std::to_string(cpu) + " is not one it may use");
      }
    }
    begin = end + 1;
  }
}

Arguments parse_arguments(int argc, char **argv) {
  Arguments args;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    // An empty value would read as the option not given at all.
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw UsageError(arg + " needs a value");
      // Advances the loop's own k, so the value is not read again as an option. A value that
      // begins with a dash is taken as it stands.
      std::string given = argv[++k];
      if (given.empty()) throw UsageError("empty value for " + arg);
      return given;
    };
    if (arg == "--") {
      // The rest is the program's command line, as strace takes it.
      if (k + 1 >= argc) throw UsageError("-- needs a program after it");
      // Catches --program given before the dashes; after them nothing is parsed as an option.
      if (!args.program.empty()) throw UsageError("--program and -- both name a program");
      args.program = argv[k + 1];
      if (args.program.empty()) throw UsageError("empty program after --");
      // With no words after the program both pointers equal argv + argc, and the list is empty.
      args.arguments.assign(argv + k + 2, argv + argc);
      args.after_dashes = true;
      break;
    }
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
    } else if (arg == "--uprobes") {
      args.uprobes = true;
    } else {
      throw UsageError("unknown argument " + arg);
    }
  }
  // Checked after the loop, so the order in which the options were given makes no difference.
  if (!args.trace.empty()) {
    // What only a recording uses would be ignored without a word.
    if (args.after_dashes) throw UsageError("-- PROG is for a run recorded now, not with --trace");
    // The test of after_dashes has to come before this table: "--" fills args.program too, and the
    // message would otherwise name --program, which the user did not write.
    const std::pair<const char *, const std::string *> recording_only[] = {
        {"--program", &args.program},
        {"--cpus", &args.cpus},
        {"--strace", &args.strace},
        {"--perf", &args.perf},
        {"--save-sched", &args.save_sched}};
    for (const auto &[name, given] : recording_only) {
      if (!given->empty()) {
        throw UsageError(std::string(name) + " is for a run recorded now, not with --trace");
      }
    }
    if (args.uprobes) throw UsageError("--uprobes is for a run recorded now, not with --trace");
  }
  if (!args.sched.empty() && args.trace.empty()) {
    throw timeline::Failure(
        "--sched needs --trace: the scheduler's events are drawn with the strace trace "
        "of the same run");
  }
  return args;
}

// The saved recordings are listed only when asked for; the three drawn files are always listed, so
// the prefix "run" gives run.svg, run.json and run.html.
std::vector<std::string> outputs(const Arguments &args) {
  std::vector<std::string> names;
  for (const auto *saved : {&args.save_trace, &args.save_sched}) {
    if (!saved->empty()) names.push_back(*saved);
  }
  for (const char *kind : {".svg", ".json", ".html"}) names.push_back(args.output + kind);
  return names;
}

}  // namespace cli
