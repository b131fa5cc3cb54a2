// SPDX-License-Identifier: MIT
#include "record/request.hpp"

#include "errors.hpp"
#include "process/process.hpp"

namespace record {
namespace {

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
    if (auto found = cli::find_on_path(name)) return *found;
    throw timeline::Failure(name + " not found: install Debian's " + package + " package");
  }
  if (!cli::executable(given)) throw timeline::Failure(name + " not found at " + given);
  return given;
}

}  // namespace

Request request_for(const cli::Arguments &args, const std::string &program) {
  Request request;
  request.strace = found_tool(args.strace, "strace", "strace");
  if (!args.cpus.empty()) {
    cli::check_cpus(args.cpus);
    request.program = {found_tool("", "taskset", "util-linux"), "-c", args.cpus};
  }
  request.program.push_back(program);
  // The program's arguments verbatim: taskset, as strace, takes its
  // options only before the command.
  request.program.insert(request.program.end(), args.arguments.begin(), args.arguments.end());
  request.path = program;
  request.stacks = can_unwind(request.strace);
  request.sched_text = !args.save_sched.empty();
  request.uprobes = args.uprobes;
  // The scheduler's view through the tracing file system or, where that
  // cannot be used, perf (or only perf, if one is named); otherwise one
  // line says what is missing, and the picture is drawn without it.
  if (args.perf.empty()) {
    request.ftrace = true;
    request.perf = cli::find_on_path("perf").value_or("");
  } else if (!cli::executable(args.perf)) {
    throw timeline::Failure("perf not found at " + args.perf);
  } else {
    request.perf = args.perf;
  }
  return request;
}

}  // namespace record
