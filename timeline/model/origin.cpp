// SPDX-License-Identifier: MIT
#include "model/origin.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace timeline {

namespace {

// The program's frames are those of its own file.
bool in_program(const strace::Frame &frame, const std::string &program) {
  return !program.empty() && strace::file_name(frame.module) == program;
}

// The innermost frame of the program's own, with a line: of its own source
// where one is on the stack, else of a header compiled into it.
const strace::Frame *program_line(const std::vector<strace::Frame> &stack,
                                  const std::string &program) {
  const strace::Frame *header = nullptr;
  for (const auto &frame : stack) {
    if (!in_program(frame, program) || frame.line == 0) continue;
    if (!system_header(frame.file)) return &frame;
    if (header == nullptr) header = &frame;
  }
  return header;
}
const strace::Frame *program_line(const strace::Call &call, const std::string &program) {
  return program_line(call.stack, program);
}

// The nearest call of the same thread before (step -1) or after (+1) the
// one at `index`.
const strace::Call *neighbour(const strace::Trace &trace, std::size_t index, int step) {
  const long pid = trace.calls[index].pid;
  for (auto k = static_cast<std::ptrdiff_t>(index) + step;
       k >= 0 && k < static_cast<std::ptrdiff_t>(trace.calls.size()); k += step) {
    const auto &call = trace.calls[static_cast<std::size_t>(k)];
    if (call.pid == pid) return &call;
  }
  return nullptr;
}

// Why a stack that holds frames of the program's own has no line.
std::string no_line_note(const strace::Call &call, const strace::Frame &own,
                         const std::string &program) {
  const bool only_start = std::all_of(call.stack.begin(), call.stack.end(), [&](const auto &f) {
    return !in_program(f, program) || f.symbol == "_start";
  });
  // _start, from the C library's startup file, has no lines of its own.
  if (only_start) {
    return "the C library made this call after main returned: only _start, which has no line "
           "information, is on the stack";
  }
  // Where the stack ends at that frame, strace's unwinder went no further
  // (as in a program linked statically); else the frames beyond are the
  // library's, or the program's without lines too.
  const bool last = &own == &call.stack.back();
  return "no line information in " + program + " at " +
         (own.symbol.empty() ? "a function without a name" : own.symbol) +
         ", the innermost of its frames: code built without -g" +
         (last ? " (such as a C library linked in statically), and the stack goes no further" : "");
}

// The stack stops inside the C library (clone3 is made on a stack of its
// own): where the thread's calls just before and after it were both made
// from one line, so was it, as part of the same library call.
void line_of_neighbours(const strace::Trace &trace, std::size_t index, const std::string &program,
                        Origin &origin) {
  const auto *before = neighbour(trace, index, -1);
  const auto *after = neighbour(trace, index, +1);
  const auto *a = before != nullptr ? program_line(*before, program) : nullptr;
  const auto *b = after != nullptr ? program_line(*after, program) : nullptr;
  if (a != nullptr && b != nullptr && a->file == b->file && a->line == b->line) {
    origin.file = a->file;
    origin.line = a->line;
    origin.note = "the stack stops in the C library; the " + before->name + " before it and the " +
                  after->name + " after it were made from this line, in the same library call";
    return;
  }
  origin.note = "the stack stops in the C library: the line is unknown";
}

}  // namespace

bool system_header(const std::string &file) {
  // Clang names them by the way it found them: "/usr/bin/../lib/gcc/...".
  const auto path = std::filesystem::path(file).lexically_normal().string();
  return path.starts_with("/usr/include/") || path.starts_with("/usr/lib/gcc/") ||
         path.starts_with("/usr/lib/llvm-") || path.starts_with("/usr/local/include/");
}

Origin origin_of(const strace::Trace &trace, std::size_t index, const std::string &program) {
  const auto &call = trace.calls[index];
  Origin origin;
  for (const auto &f : call.stack) {
    origin.stack.push_back(
        {strace::frame_name(f), strace::file_name(f.module), f.file, f.line, f.called});
  }
  if (call.stack.empty()) return origin;
  if (const auto *own = program_line(call, program)) {
    origin.file = own->file;
    origin.line = own->line;
    return origin;
  }
  const auto own = std::find_if(call.stack.begin(), call.stack.end(),
                                [&](const strace::Frame &f) { return in_program(f, program); });
  if (own != call.stack.end()) {
    origin.note = no_line_note(call, *own, program);
  } else if (call.name == "exit") {
    origin.note =
        "the thread library made this exit, after the start function: the thread returned "
        "from its start function, or called pthread_exit (--uprobes tells which); no line of "
        "the program is on the stack";
  } else {
    line_of_neighbours(trace, index, program, origin);
  }
  return origin;
}

Origin stack_origin(const std::vector<strace::Frame> &stack, const std::string &program) {
  Origin origin;
  for (const auto &f : stack) {
    origin.stack.push_back({f.symbol, strace::file_name(f.module), f.file, f.line, f.called});
  }
  if (const auto *f = program_line(stack, program)) {
    origin.file = f->file;
    origin.line = f->line;
    return origin;
  }
  if (!stack.empty()) origin.note = "no line of the program is on the stack";
  return origin;
}

void OriginTracker::push(long tid, std::int64_t at, Origin origin) {
  events_[tid].push_back({at, std::move(origin)});
}

const Origin *OriginTracker::line_at(long tid, std::int64_t at) const {
  const auto found = events_.find(tid);
  if (found == events_.end()) return nullptr;
  const Origin *latest = nullptr;
  std::int64_t latest_at = 0;
  // The latest pushed wins a tie: the later of two calls entered at once.
  for (const auto &event : found->second) {
    if (event.at <= at && (latest == nullptr || event.at >= latest_at)) {
      latest = &event.origin;
      latest_at = event.at;
    }
  }
  return latest;
}

}  // namespace timeline
