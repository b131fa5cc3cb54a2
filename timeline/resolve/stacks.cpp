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

#include "resolve/calls.hpp"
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
  calls::name_calls(trace, program, recorded);
  if (program.empty()) return;
  std::vector<std::string> modules;
  auto look_at = [&](const std::vector<strace::Frame> &stack) {
    for (const auto &frame : stack) {
      if (strace::file_name(frame.module) == program && !frame.resolved &&
          std::find(modules.begin(), modules.end(), frame.module) == modules.end()) {
        modules.push_back(frame.module);
      }
    }
  };
  for (const auto &call : trace.calls) look_at(call.stack);
  for (const auto &signal : trace.signals) look_at(signal.stack);
  for (const auto &module : modules) {
    for (const auto &line : source::resolve(trace, module, top)) {
      std::cerr << "multiexample-timeline: " << line << "\n";
    }
  }
}

std::string saved_trace(const std::string &raw, const strace::Trace &trace, const std::string &top,
                        const strace::SavedProgram &saved_program) {
  std::map<std::pair<std::string, std::uint64_t>, const strace::Frame *> resolved;
  for (const auto &call : trace.calls) {
    for (const auto &frame : call.stack) {
      if (frame.resolved || !frame.function.empty()) {
        // The frame whose call was read, where one at the address was.
        auto &kept = resolved[{frame.module, frame.address}];
        if (kept == nullptr || !frame.called.empty() || kept->called.empty()) kept = &frame;
      }
    }
  }
  // The program's frames are named by strace's own name, which the line
  // holds already.
  const auto program = program_of(trace);
  // A signal's innermost frame is no return address, and may lie on
  // another line than a call's frame at the same address would: the
  // signal's lines are its own.
  std::map<std::size_t, const strace::Frame *> signal_frames;  // by the frame's line in the text
  for (const auto &signal : trace.signals) {
    for (std::size_t k = 0; k < signal.stack.size(); ++k) {
      if (signal.stack[k].resolved) signal_frames[signal.line + 1 + k] = &signal.stack[k];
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
  // The program's variables go after its execve's stack, in place of the
  // lines the trace held.
  const auto *exec = strace::program_exec(trace);
  const auto variables = strace::program_lines(saved_program);
  bool kept = exec == nullptr;
  auto keep_variables = [&](std::string &saved) {
    for (const auto &v : variables) saved += v + "\n";
    kept = true;
  };
  std::string saved;
  std::istringstream in(raw);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const bool stack_line = line.rfind(" > ", 0) == 0;
    if (!kept && !stack_line && number > exec->end_line) keep_variables(saved);
    if (strace::SavedProgram before; stack_line && strace::program_line(line.substr(3), before)) {
      continue;
    }
    if (stack_line) {
      if (auto frame = strace::frame(line.substr(3))) {
        const auto own = signal_frames.find(number);
        const auto it = resolved.find({frame->module, frame->address});
        const strace::Frame *found = own != signal_frames.end() ? own->second
                                     : it != resolved.end()     ? it->second
                                                                : nullptr;
        if (found != nullptr && found->module == frame->module) {
          frame->resolved = found->resolved;
          frame->file = found->file;
          frame->line = found->line;
          if (strace::file_name(frame->module) != program) frame->function = found->function;
          frame->called = found->called;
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
  if (!kept) keep_variables(saved);
  return saved;
}

std::string current_directory() {
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  return error ? std::string() : here.string();
}

}  // namespace resolve
