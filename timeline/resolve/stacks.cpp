// SPDX-License-Identifier: MIT
#include "resolve/stacks.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "resolve/names.hpp"
#include "resolve/source.hpp"

namespace resolve {

namespace {

// The file name of the program's own frames; empty where the trace has no
// program.
std::string program_of(const strace::Trace &trace) {
  const auto *exec = strace::program_exec(trace);
  return exec == nullptr ? std::string() : strace::file_name(strace::exec_path(*exec));
}

}  // namespace

void stacks(strace::Trace &trace, const std::string &top, bool recorded) {
  if (trace.stack_problem) {
    std::cerr << "multiexample-timeline: stacks left out where they are not strace's: "
              << *trace.stack_problem << "\n";
  }
  const auto program = program_of(trace);
  names::name_frames(trace, program, recorded);
  if (program.empty()) return;
  std::vector<std::string> modules;
  for (const auto &call : trace.calls) {
    for (const auto &frame : call.stack) {
      if (strace::file_name(frame.module) == program && !frame.resolved &&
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

std::string saved_trace(const std::string &raw, const strace::Trace &trace,
                        const std::string &top) {
  std::map<std::pair<std::string, std::uint64_t>, const strace::Frame *> resolved;
  for (const auto &call : trace.calls) {
    for (const auto &frame : call.stack) {
      if (frame.resolved || !frame.function.empty()) {
        resolved[{frame.module, frame.address}] = &frame;
      }
    }
  }
  // The program's frames are named by strace's own name, which the line
  // holds already.
  const auto program = program_of(trace);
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
          frame->resolved = it->second->resolved;
          frame->file = it->second->file;
          frame->line = it->second->line;
          if (strace::file_name(frame->module) != program) frame->function = it->second->function;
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

}  // namespace resolve
