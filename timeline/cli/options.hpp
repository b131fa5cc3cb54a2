// SPDX-License-Identifier: MIT
// The command line: what the user asked for, checked before anything runs.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

extern const char *const usage;

struct Arguments {
  std::string program;                 // as given: a path, or a name to find on $PATH
  std::vector<std::string> arguments;  // the program's own, after it, verbatim
  bool after_dashes = false;           // named after --, not with --program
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
  bool uprobes = false;  // uprobes on the thread library (root only)
};

// An argument the tool does not take, an empty value, options that
// contradict each other, a --program that cannot run: the usage follows
// the message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws UsageError, or timeline::Failure for a value that cannot be used.
Arguments parse_arguments(int argc, char **argv);

// A --cpus list, refused (timeline::Failure) unless it names CPUs, each
// one this process may use: taskset would otherwise fail, or quietly run
// on fewer.
void check_cpus(const std::string &list);
std::vector<int> allowed_cpus();                     // the CPUs this process may run on
std::string cpu_list(const std::vector<int> &cpus);  // "0-3,8", as taskset -c takes them

// The program to run, found as a shell finds a command: a name with a '/'
// is a path, another is looked for on $PATH; refused with UsageError unless
// it is an executable file. Without one, the multiexample beside this tool
// (timeline::Failure where it is missing).
std::string program(const Arguments &args);

// Every file the run may write, as named on the command line: the saved
// traces, and PREFIX.svg, .json and .html.
std::vector<std::string> outputs(const Arguments &args);

// A regular file this process may execute.
bool executable(const std::string &path);
// The first executable of that name in $PATH.
std::optional<std::string> find_on_path(const std::string &name);

}  // namespace cli
