// SPDX-License-Identifier: MIT
#include "read/strace.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "numbers.hpp"
#include "read/scan.hpp"

namespace strace {
namespace {

using numbers::largest_tid;
using numbers::to_number;

// "0x7f...", "0755" or "42", as strtoull's base 0 reads them.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (text.substr(0, 2) == "0x") return to_number<std::uint64_t>(text, 16);
  if (text.size() > 1 && text[0] == '0') return to_number<std::uint64_t>(text.substr(1), 8);
  return to_number<std::uint64_t>(text);
}

// No real clock reads later than this (the year 2286): ten digits of
// seconds.
constexpr std::size_t seconds_digits = 10;

// "1797929853.237995" as microseconds, without the rounding of a double.
std::int64_t microseconds(std::string_view seconds, std::string fraction) {
  fraction.resize(6, '0');
  return *to_number<std::int64_t>(seconds) * 1000000 +
         *to_number<std::int64_t>(std::string_view(fraction).substr(0, 6));
}

using reading::fail_at;

const std::string unfinished = " <unfinished ...>";

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// strace -T's " <0.020246>" after a result: how long the call took, in
// microseconds, taken off the text; nothing where it says none, or
// "<unavailable>".
std::optional<std::int64_t> took(std::string &text) {
  if (!ends_with(text, ">")) return {};
  const auto open = text.rfind(" <");
  if (open == std::string::npos) return {};
  const std::string_view inside = std::string_view(text).substr(open + 2, text.size() - open - 3);
  if (inside == "unavailable") {
    text.resize(open);
    return {};
  }
  const auto whole = scan::run(inside, 0, scan::digit);
  if (whole == 0 || whole > seconds_digits || !scan::at(inside, whole, ".")) return {};
  const auto fraction = inside.substr(whole + 1);
  if (fraction.empty() || scan::run(fraction, 0, scan::digit) != fraction.size()) return {};
  const auto us = microseconds(inside.substr(0, whole), std::string(fraction));
  text.resize(open);
  return us;
}

void complete(Call &call) {
  if (const auto us = took(call.text)) call.took_us = *us;
  const auto equals = call.text.rfind(" = ");
  if (equals == std::string::npos) {
    call.args = call.text;
    call.result = "?";
  } else {
    call.args = call.text.substr(0, call.text.find_last_not_of(' ', equals) + 1);
    call.result = call.text.substr(equals + 3);
  }
}

// The value after "name=" in a call's arguments, as a number: the first
// "name=" that is not the end of a longer name and has digits after it.
std::optional<std::uint64_t> field(std::string_view args, const std::string &name) {
  const auto key = name + "=";
  for (auto at = args.find(key); at != std::string_view::npos; at = args.find(key, at + 1)) {
    if (at > 0 && (args[at - 1] == '_' || (args[at - 1] >= 'a' && args[at - 1] <= 'z'))) continue;
    const auto value = at + key.size();
    if (scan::at(args, value, "0x")) {
      if (const auto digits = scan::run(args, value + 2, scan::hex)) {
        return unsigned_number(args.substr(value, 2 + digits));
      }
    }
    if (const auto digits = scan::run(args, value, scan::digit)) {
      return unsigned_number(args.substr(value, digits));
    }
  }
  return {};
}

// A call's name as strace writes it ("write", "???"), from `at`: its length.
std::size_t name_length(std::string_view text, std::size_t at) {
  return scan::run(text, at, [](char c) { return scan::word(c) || c == '?'; });
}

// "exited with 0", "killed by SIGKILL", "killed by SIGSEGV (core dumped)".
bool is_end(std::string_view what) {
  if (scan::at(what, 0, "exited with ")) {
    std::size_t at = 12;
    if (scan::at(what, at, "-")) ++at;
    const auto digits = scan::run(what, at, scan::digit);
    return digits > 0 && at + digits == what.size();
  }
  if (!scan::at(what, 0, "killed by SIG")) return false;
  const auto name = scan::run(what, 13, scan::word);
  return name > 0 && (13 + name == what.size() || what.substr(13 + name) == " (core dumped)");
}

// The reading of one trace, a line at a time: what the lines read so far
// leave open.
// The length of the whole number "-?DIGITS" at the start of the text, 0
// where there is none.
std::size_t integer_length(std::string_view text) {
  const std::size_t sign = scan::at(text, 0, "-") ? 1 : 0;
  const auto digits = scan::run(text, sign, scan::digit);
  return digits == 0 ? 0 : sign + digits;
}

class Reader {
 public:
  void read(const std::string &line) {
    ++number_;
    if (line.empty()) return;
    if (line.rfind(" > ", 0) == 0) {
      frame_line(line);
      return;
    }
    block_ = none;
    signal_block_ = none;
    event_line(line);
  }
  Trace take() { return std::move(trace_); }

 private:
  static constexpr auto none = static_cast<std::size_t>(-1);

  // A line's thread and time, and what follows them.
  struct Head {
    long pid;
    std::int64_t us;  // -1 where the trace has no times
    std::string rest;
  };

  void stack_problem(const std::string &what) {
    if (!trace_.stack_problem) {
      trace_.stack_problem = "line " + std::to_string(number_) + ": " + what;
    }
  }

  // strace -k prints a call's stack under the line that completes it (for
  // exit, which never returns, possibly after the thread's end): a block of
  // frames goes to the latest call still without one.
  void frame_line(const std::string &line) {
    // strace's own word where its unwinder gave up: the stack ends there.
    if (line.rfind(" > unexpected_backtracing_error", 0) == 0) return;
    // The program's variables, where the tool saved them: no frame, and no
    // end of a stack.
    if (line.rfind(" > the program", 0) == 0) {
      SavedProgram program = trace_.program.value_or(SavedProgram{});
      if (program_line(line.substr(3), program)) {
        trace_.program = std::move(program);
        return;
      }
    }
    auto f = frame(line.substr(3));
    if (!f) {
      stack_problem("not a stack frame of strace -k: " + line);
      return;
    }
    // The block under a signal's line is the signal's: the stack where it
    // arrived.
    if (signal_block_ != none) {
      trace_.signals[signal_block_].stack.push_back(std::move(*f));
      return;
    }
    if (block_ == none && !awaiting_.empty()) {
      block_ = awaiting_.back();
      awaiting_.pop_back();
    }
    if (block_ == none) {
      stack_problem("a stack frame that follows no system call");
      return;
    }
    trace_.calls[block_].stack.push_back(std::move(*f));
  }

  // strace prints the stack of a thread's exit under the thread's end
  // line: the frames that follow belong to that thread's exit, not to
  // whichever call was completed last (other threads' exits, all but alike,
  // can be completed in between).
  void exit_stack_follows(long pid) {
    const auto it = exits_.find(pid);
    if (it == exits_.end()) return;
    const auto index = it->second;
    exits_.erase(it);
    if (!trace_.calls[index].stack.empty()) return;
    block_ = index;
    std::erase(awaiting_, index);
  }

  [[noreturn]] void not_strace(const std::string &line) const {
    throw ParseError("line " + std::to_string(number_) + " is not strace output: " + line);
  }

  // What follows a line's thread and time: "<... name resumed>REST",
  // "--- SIGNAL ...---", "+++ END +++" or "name(REST".
  void event_line(const std::string &line) {
    const auto head = read_head(line);
    const std::string_view rest = head.rest;
    if (scan::at(rest, 0, "<... ")) {
      const auto name = name_length(rest, 5);
      if (name > 0 && scan::at(rest, 5 + name, " resumed>")) {
        resumed_half(head, std::string(rest.substr(5, name)),
                     std::string(rest.substr(5 + name + 9)));
        return;
      }
    }
    if (scan::at(rest, 0, "--- SIG")) {
      const auto name = scan::run(rest, 7, scan::word);
      if (name > 0 && scan::at(rest, 7 + name, " ") && rest.size() >= 7 + name + 4 &&
          rest.substr(rest.size() - 3) == "---") {
        Signal signal;
        signal.pid = head.pid;
        signal.us = head.us;
        signal.name = rest.substr(4, 3 + name);
        signal.line = number_;
        const auto details = rest.substr(7 + name + 1, rest.size() - 3 - (7 + name + 1));
        if (scan::at(details, 0, "{")) {
          const auto close = details.rfind('}');
          if (close != std::string_view::npos) signal.details = details.substr(1, close - 1);
        }
        signal_block_ = trace_.signals.size();
        trace_.signals.push_back(std::move(signal));
        return;
      }
    }
    if (superseded(head, rest)) return;
    if (rest.size() >= 8 && scan::at(rest, 0, "+++ ") && rest.substr(rest.size() - 4) == " +++" &&
        is_end(rest.substr(4, rest.size() - 8))) {
      trace_.ends.push_back(
          {head.pid, head.us, std::string(rest.substr(4, rest.size() - 8)), number_});
      exit_stack_follows(head.pid);
      return;
    }
    const auto name = name_length(rest, 0);
    if (name > 0 && scan::at(rest, name, "(")) {
      call_entry(head, std::string(rest.substr(0, name)), std::string(rest.substr(name + 1)));
      return;
    }
    not_strace(line);
  }

  // "TID [SECONDS.FRACTION] REST": the thread, separated by white space,
  // then its time where strace -ttt wrote one.
  Head read_head(const std::string &line) {
    const std::string_view text = line;
    const auto digits = scan::run(text, 0, scan::digit);
    const auto blank = scan::run(text, digits, scan::space);
    if (digits == 0 || blank == 0) not_strace(line);
    auto rest = digits + blank;
    std::string_view seconds;
    std::string_view fraction;
    const auto whole = scan::run(text, rest, scan::digit);
    if (whole > 0 && scan::at(text, rest + whole, ".")) {
      const auto part = scan::run(text, rest + whole + 1, scan::digit);
      const auto after = scan::run(text, rest + whole + 1 + part, scan::space);
      if (part > 0 && after > 0) {
        seconds = text.substr(rest, whole);
        fraction = text.substr(rest + whole + 1, part);
        rest += whole + 1 + part + after;
      }
    }
    if (!scan::any(text.substr(rest))) not_strace(line);
    const std::string tid_digits(text.substr(0, digits));
    const auto tid = to_number<long>(tid_digits);
    if (!tid || *tid < 1 || *tid > largest_tid) {
      fail_at(number_, "thread id " + tid_digits + " is out of the kernel's range");
    }
    // strace -ttt times every line, or none.
    const bool timed = !seconds.empty();
    if (first_line_ == 0) {
      first_line_ = number_;
      timed_ = timed;
    } else if (timed != timed_) {
      fail_at(number_, std::string(timed_ ? "no time, where line " : "a time, where line ") +
                           std::to_string(first_line_) + (timed_ ? " has one" : " has none"));
    }
    return {*tid, timed ? time_at(std::string(seconds), std::string(fraction)) : -1,
            std::string(text.substr(rest))};
  }

  std::int64_t time_at(const std::string &seconds, const std::string &fraction) {
    reading::check_seconds(number_, seconds, fraction, seconds_digits);
    const auto us = microseconds(seconds, fraction);
    // strace writes its lines as it sees the events, so a time never
    // goes back.
    if (us < last_us_) {
      fail_at(number_, "time runs backwards: " + seconds + "." + fraction +
                           " s is before the time on line " + std::to_string(last_line_));
    }
    last_us_ = us;
    last_line_ = number_;
    return us;
  }

  // "+++ superseded by execve in pid TID +++": thread TID of the process
  // called execve, and the kernel gave it the process's pid, which its
  // execve returns under: the second half comes under the new pid. No
  // process ended: the thread goes on as the process's first.
  bool superseded(const Head &head, std::string_view rest) {
    constexpr std::string_view lead = "+++ superseded by execve in pid ";
    if (!scan::at(rest, 0, lead)) return false;
    const auto digits = scan::run(rest, lead.size(), scan::digit);
    if (digits == 0 || rest.substr(lead.size() + digits) != " +++") return false;
    const auto tid = to_number<long>(rest.substr(lead.size(), digits));
    if (!tid) return false;
    if (const auto it = pending_.find(*tid); it != pending_.end()) {
      pending_[head.pid] = it->second;
      pending_.erase(*tid);
    }
    return true;
  }

  // "<... name resumed>": the second half of the thread's unfinished call.
  void resumed_half(const Head &head, const std::string &name, const std::string &rest) {
    const auto it = pending_.find(head.pid);
    if (it == pending_.end() || trace_.calls[it->second].name != name) {
      return;  // began before the trace
    }
    const std::size_t index = it->second;
    Call &call = trace_.calls[index];
    pending_.erase(it);
    call.text += rest;
    call.end_us = head.us;
    call.end_line = number_;
    call.returned = true;
    complete(call);
    awaiting_.push_back(index);
  }

  // "name(args) = result", or its first half "name(args <unfinished ...>".
  void call_entry(const Head &head, const std::string &name, const std::string &rest) {
    Call call;
    call.pid = head.pid;
    call.start_us = call.end_us = head.us;
    call.line = call.end_line = number_;
    call.name = name;
    call.text = rest;
    // strace -k takes exit's and exit_group's stack as they begin; where it
    // gives up before their end (its unwinder can, on a thread that an
    // exit_group is killing), it prints that stack straight after the
    // entry, on its line: "exit_group(0 > frame". The entry is unfinished.
    const bool ends_itself = name == "exit" || name == "exit_group";
    const auto code = ends_itself ? integer_length(rest) : 0;
    const bool stack_follows =
        code > 0 && scan::at(rest, code, " > ") && frame(rest.substr(code + 3)).has_value();
    const std::string glued = stack_follows ? rest.substr(code) : std::string();
    if (stack_follows) call.text = rest.substr(0, code) + unfinished;
    if (ends_with(call.text, unfinished)) {
      call.text.resize(call.text.size() - unfinished.size());
      call.split = true;
      call.returned = false;
      pending_[head.pid] = trace_.calls.size();
    }
    complete(call);
    // Printed whole once it returned, under the time it was entered.
    if (!call.split && call.took_us >= 0 && call.start_us >= 0) {
      call.end_us = call.start_us + call.took_us;
    }
    // exit never returns: its stack may come while it is still unfinished.
    if (!call.split || ends_itself) awaiting_.push_back(trace_.calls.size());
    if (ends_itself) exits_[head.pid] = trace_.calls.size();
    trace_.calls.push_back(std::move(call));
    if (stack_follows) frame_line(glued);
  }

  Trace trace_;
  std::map<long, std::size_t> pending_;  // pid -> its unfinished call in trace_.calls
  std::size_t number_ = 0;
  std::size_t first_line_ = 0;  // the first line, which says whether there are times
  bool timed_ = false;
  std::int64_t last_us_ = -1;  // the latest time so far, and its line
  std::size_t last_line_ = 0;
  std::vector<std::size_t> awaiting_;  // calls complete whose stacks may follow
  std::map<long, std::size_t> exits_;  // pid -> its exit or exit_group, until its end line
  std::size_t block_ = none;           // the call the frame lines just above belong to
  std::size_t signal_block_ = none;    // the signal they belong to, where they follow one
};

}  // namespace

Trace parse(const std::vector<std::string> &lines) {
  Reader reader;
  for (const auto &line : lines) reader.read(line);
  return reader.take();
}

namespace {

// strace escapes every byte that is not printable: anything else is some
// other file.
const std::string not_text = "not strace output: it holds bytes that are not text";

}  // namespace

Trace parse_text(const std::string &text) {
  Reader reader;
  reading::each_line(text, "the trace", not_text,
                     [&reader](const std::string &line, std::size_t) { reader.read(line); });
  return reader.take();
}

Trace parse_file(const std::string &path, std::string *text) {
  Reader reader;
  reading::each_line_of(path, "the trace", not_text, text,
                        [&reader](const std::string &line, std::size_t) { reader.read(line); });
  return reader.take();
}

namespace {

// The parts of a frame line, as they stand in it.
struct FrameParts {
  std::string_view offset;   // empty where strace found no symbol
  std::string_view address;  // hexadecimal digits
  bool resolved = false;
  std::string_view file;  // where resolved to a line
  std::string_view line;
  std::string_view function;  // where named
  std::string_view called;    // a program's frame's, where its call was read
};

// ") [0xADDRESS]", then " ?" or " FILE:LINE" or nothing, then " -> CALLED"
// or nothing, then " = NAME" or nothing, to the end. A name is written only
// where it holds no " = " of its own (a demangled one writes "operator="),
// so the last is the name's.
bool frame_tail(std::string_view text, std::size_t at, FrameParts &parts) {
  if (!scan::at(text, at, ") [0x")) return false;
  const auto digits = scan::run(text, at + 5, scan::hex);
  const auto close = at + 5 + digits;
  if (digits == 0 || !scan::at(text, close, "]")) return false;
  parts.address = text.substr(at + 5, digits);
  auto where = text.substr(close + 1);
  if (const auto named = where.rfind(" = "); named != std::string_view::npos) {
    parts.function = where.substr(named + 3);
    if (parts.function.empty()) return false;
    where = where.substr(0, named);
  }
  if (const auto calls = where.rfind(" -> "); calls != std::string_view::npos) {
    parts.called = where.substr(calls + 4);
    if (parts.called.empty()) return false;
    where = where.substr(0, calls);
  }
  parts.resolved = !where.empty();
  if (where.empty() || where == " ?") return true;
  // " FILE:LINE": the line is the digits after the last colon.
  const auto colon = where.rfind(':');
  if (where[0] != ' ' || colon == std::string_view::npos || colon < 2 ||
      colon + 1 == where.size() ||
      scan::run(where, colon + 1, scan::digit) + colon + 1 != where.size()) {
    return false;
  }
  parts.file = where.substr(1, colon - 1);
  parts.line = where.substr(colon + 1);
  return true;
}

}  // namespace

std::optional<Frame> frame(const std::string &line) {
  // MODULE(SYMBOL+0xOFFSET) [0xADDRESS], or MODULE() where strace found no
  // symbol; a demangled symbol may hold parentheses, and "+0x", of its own:
  // the symbol is the longest that leaves the rest a frame's.
  const std::string_view text = line;
  const auto open = text.find('(');
  if (open == 0 || open == std::string_view::npos || !scan::any(text.substr(open))) return {};
  FrameParts parts;
  std::string_view symbol;
  bool found = false;
  for (auto plus = text.rfind("+0x"); plus != std::string_view::npos && plus > open;
       plus = text.rfind("+0x", plus - 1)) {
    const auto digits = scan::run(text, plus + 3, scan::hex);
    if (digits > 0 && frame_tail(text, plus + 3 + digits, parts)) {
      symbol = text.substr(open + 1, plus - open - 1);
      parts.offset = text.substr(plus + 3, digits);
      found = true;
      break;
    }
  }
  if (!found && !frame_tail(text, open + 1, parts)) return {};
  Frame f;
  f.module = text.substr(0, open);
  f.symbol = symbol;
  const auto offset = parts.offset.empty() ? 0 : to_number<std::uint64_t>(parts.offset, 16);
  const auto address = to_number<std::uint64_t>(parts.address, 16);
  if (!offset || !address) return {};
  f.offset = *offset;
  f.address = *address;
  f.resolved = parts.resolved;
  if (!parts.line.empty()) {
    const auto number = to_number<int>(parts.line);
    if (!number || *number < 1) return {};
    f.line = *number;
    f.file = parts.file;
  }
  f.function = parts.function;
  f.called = parts.called;
  return f;
}

std::string frame_line(const Frame &f) {
  std::ostringstream out;
  out << " > " << f.module << '(';
  if (!f.symbol.empty()) out << f.symbol << "+0x" << std::hex << f.offset;
  out << ") [0x" << std::hex << f.address << ']';
  if (f.resolved) out << ' ' << (f.line > 0 ? f.file + ":" + std::to_string(f.line) : "?");
  if (!f.called.empty() && f.called.find(" = ") == std::string::npos) out << " -> " << f.called;
  if (!f.function.empty() && f.function.find(" = ") == std::string::npos) {
    out << " = " << f.function;
  }
  return out.str();
}

namespace {

const std::string program_at = "the program at 0x";
const std::string variable_at = "the program's variable ";
const std::string unnamed_at = "the program's variables unnamed: ";

std::optional<std::uint64_t> hex_number(std::string_view text) {
  if (text.empty() || scan::run(text, 0, scan::hex) != text.size()) return {};
  return to_number<std::uint64_t>(text, 16);
}

std::string hex_text(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

bool program_line(const std::string &line, SavedProgram &program) {
  const std::string_view text = line;
  if (text.rfind(program_at, 0) == 0) {
    // "the program at 0xSTART-0xEND, loaded at 0xBASE"
    const auto rest = text.substr(program_at.size());
    const auto dash = rest.find("-0x");
    const auto loaded = rest.find(", loaded at 0x");
    if (dash == std::string_view::npos || loaded == std::string_view::npos || loaded < dash) {
      return false;
    }
    const auto start = hex_number(rest.substr(0, dash));
    const auto end = hex_number(rest.substr(dash + 3, loaded - dash - 3));
    const auto base = hex_number(rest.substr(loaded + 14));
    if (!start || !end || !base || *end < *start || *base > *start) return false;
    program.base = *base;
    program.start = *start;
    program.end = *end;
    return true;
  }
  if (text.rfind(variable_at, 0) == 0) {
    // "the program's variable NAME at 0xADDRESS, N bytes"; a name may hold
    // blanks of its own (a template's "table<int, 3>"), so its end is the
    // last " at 0x".
    const auto rest = text.substr(variable_at.size());
    const auto at = rest.rfind(" at 0x");
    const auto comma = rest.find(", ", at == std::string_view::npos ? 0 : at);
    if (at == 0 || at == std::string_view::npos || comma == std::string_view::npos ||
        rest.size() < comma + 8 || rest.substr(rest.size() - 6) != " bytes") {
      return false;
    }
    const auto address = hex_number(rest.substr(at + 6, comma - at - 6));
    const auto digits = rest.substr(comma + 2, rest.size() - 6 - comma - 2);
    const auto size = digits.empty() || scan::run(digits, 0, scan::digit) != digits.size()
                          ? std::nullopt
                          : to_number<std::uint64_t>(digits);
    if (!address || !size || *size == 0) return false;
    program.variables.push_back({std::string(rest.substr(0, at)), *address, *size});
    return true;
  }
  if (text.rfind(unnamed_at, 0) == 0 && text.size() > unnamed_at.size()) {
    program.unnamed = text.substr(unnamed_at.size());
    return true;
  }
  return false;
}

std::vector<std::string> program_lines(const SavedProgram &program) {
  std::vector<std::string> lines;
  lines.reserve(program.variables.size() + 2);
  if (program.base) {
    lines.push_back(" > " + program_at.substr(0, program_at.size() - 2) + hex_text(program.start) +
                    "-" + hex_text(program.end) + ", loaded at " + hex_text(*program.base));
  }
  for (const auto &v : program.variables) {
    if (v.name.empty() || v.name.find('\n') != std::string::npos) continue;
    lines.push_back(" > " + variable_at + v.name + " at " + hex_text(v.address) + ", " +
                    std::to_string(v.size) + " bytes");
  }
  if (!program.unnamed.empty() && program.unnamed.find('\n') == std::string::npos) {
    lines.push_back(" > " + unnamed_at + program.unnamed);
  }
  return lines;
}

std::string frame_name(const Frame &f) {
  if (!f.function.empty()) return f.function;
  std::ostringstream out;
  out << file_name(f.module) << "+0x" << std::hex << f.address;
  return out.str();
}

std::optional<long> number(const Call &call) {
  const std::string_view result = call.result;
  const auto length = integer_length(result);
  if (length == 0 || (length < result.size() && !scan::space(result[length]))) return {};
  return to_number<long>(result.substr(0, length));
}

std::optional<std::string> error(const Call &call) {
  const std::string_view result = call.result;
  const auto name =
      scan::run(result, 4, [](char c) { return scan::digit(c) || (c >= 'A' && c <= 'Z'); });
  if (!scan::at(result, 0, "-1 E") || name == 0) return {};
  return std::string(result.substr(3, 1 + name));
}

std::optional<std::string> signal_field(const Signal &signal, const std::string &name) {
  const std::string_view details = signal.details;
  const auto key = name + "=";
  for (auto at = details.find(key); at != std::string_view::npos; at = details.find(key, at + 1)) {
    if (at > 0 && details[at - 1] != ' ' && details[at - 1] != '{') continue;
    const auto value = at + key.size();
    const auto end = details.find(',', value);
    return std::string(details.substr(value, end == std::string_view::npos ? end : end - value));
  }
  return {};
}

std::optional<Kill> kill(const Call &call) {
  const bool thread = call.name == "tkill" || call.name == "tgkill";
  if (!thread && call.name != "kill") return {};
  // kill(PID, SIG), tkill(TID, SIG), tgkill(TGID, TID, SIG).
  std::vector<std::string_view> args;
  const std::string_view text = call.args;
  for (std::size_t begin = 0; begin < text.size();) {
    auto end = text.find_first_of(",)", begin);
    if (end == std::string_view::npos) end = text.size();
    args.push_back(text.substr(begin, end - begin));
    begin = end + 1;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    if (end < text.size() && text[end] == ')') break;
  }
  const std::size_t target = call.name == "tgkill" ? 1 : 0;
  if (args.size() < target + 2) return {};
  const auto tid = to_number<long>(std::string(args[target]));
  const auto signal = args[target + 1];
  if (!tid || !scan::at(signal, 0, "SIG")) return {};
  return Kill{*tid, thread, std::string(signal)};
}

std::optional<std::uint64_t> child_tid(const Call &call) {
  if (call.name == "clone3") return field(call.args, "child_tid");
  if (call.name == "clone") return field(call.args, "child_tidptr");
  return {};
}

bool creates_thread(const Call &call) {
  return (call.name == "clone" || call.name == "clone3") &&
         call.args.find("CLONE_THREAD") != std::string::npos;
}

bool creates_process(const Call &call) {
  const bool clones = call.name == "clone" || call.name == "clone3";
  if (!clones && call.name != "fork" && call.name != "vfork") return false;
  const auto child = number(call);
  return child && *child > 0 && !creates_thread(call);
}

bool replaces_program(const Call &call) {
  return (call.name == "execve" || call.name == "execveat") && number(call) == 0;
}

std::optional<Futex> futex(const Call &call) {
  // "0xADDRESS, FUTEX_OP|FLAGS, VALUE".
  const std::string_view args = call.args;
  if (call.name != "futex" || !scan::at(args, 0, "0x")) return {};
  const auto digits = scan::run(args, 2, scan::hex);
  const auto op_at = 2 + digits + 2;
  if (digits == 0 || !scan::at(args, 2 + digits, ", ")) return {};
  const auto op =
      scan::run(args, op_at, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '|'; });
  const auto value_at = op_at + op + 2;
  if (op == 0 || !scan::at(args, op_at + op, ", ")) return {};
  const auto length = integer_length(args.substr(value_at));
  if (length == 0) return {};
  const auto address = to_number<std::uint64_t>(args.substr(0, 2 + digits), 16);
  const auto value = to_number<long long>(args.substr(value_at, length));
  if (!address || !value) return {};
  return Futex{*address, std::string(args.substr(op_at, op)), *value};
}

bool is_wait(const Futex &futex) {
  const auto op = futex.op.substr(0, futex.op.find('|'));
  return op == "FUTEX_WAIT" || op == "FUTEX_WAIT_BITSET" || op == "FUTEX_WAIT_PRIVATE" ||
         op == "FUTEX_WAIT_BITSET_PRIVATE";
}

namespace {

// One of strace's quoted strings, from just after its opening quote: its
// bytes with the escapes undone (\n \t \r \v \f \" \\, octal \NNN and hex
// \xNN) appended to `out`; where it ends, at its closing quote, or npos where
// it is not strace's.
std::size_t unquote(const std::string &text, std::size_t k, std::string &out) {
  for (; k < text.size() && text[k] != '"'; ++k) {
    char c = text[k];
    if (c == '\\' && k + 1 < text.size()) {
      const char e = text[++k];
      switch (e) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'r':
          c = '\r';
          break;
        case 'v':
          c = '\v';
          break;
        case 'f':
          c = '\f';
          break;
        case 'x': {
          const auto byte = to_number<unsigned char>(std::string_view(text).substr(k + 1, 2), 16);
          if (!byte) return std::string::npos;  // not strace's: it always writes two digits
          c = static_cast<char>(*byte);
          k += 2;
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            std::size_t n = 1;
            while (n < 3 && k + n < text.size() && text[k + n] >= '0' && text[k + n] <= '7') {
              ++n;
            }
            c = static_cast<char>(
                to_number<unsigned>(std::string_view(text).substr(k, n), 8).value_or(0));
            k += n - 1;
          } else {
            c = e;  // \" and \\ stand for themselves
          }
      }
    }
    out += c;
  }
  return k;
}

}  // namespace

std::optional<Write> write(const Call &call) {
  if (call.name != "write" && call.name != "writev") return {};
  const auto comma = call.args.find(", ");
  if (comma == std::string::npos) return {};
  const auto fd = to_number<int>(std::string_view(call.args).substr(0, comma));
  if (!fd) return {};
  Write write;
  write.fd = *fd;
  if (call.name == "write") {
    if (call.args.compare(comma, 3, ", \"") != 0) return {};
    const auto end = unquote(call.args, comma + 3, write.data);
    if (end == std::string::npos) return {};
    write.cut = call.args.compare(end, 4, "\"...") == 0;
    return write;
  }
  // writev(1, [{iov_base="Main here...", iov_len=28}, {iov_base="\n", iov_len=1}], 2)
  // (musl's stdio writes a line this way): the buffers' bytes in order.
  const std::string base = "iov_base=\"";
  for (auto at = call.args.find(base, comma); at != std::string::npos;
       at = call.args.find(base, at)) {
    const auto end = unquote(call.args, at + base.size(), write.data);
    if (end == std::string::npos) return {};
    write.cut = write.cut || call.args.compare(end, 4, "\"...") == 0;
    at = end;
  }
  return write;
}

std::optional<int> exit_code(const Call &call) {
  // "0)", or "0" alone where the call's end was never written.
  const std::string_view args = call.args;
  const auto length = integer_length(args);
  if ((call.name != "exit" && call.name != "exit_group") || length == 0 ||
      (length != args.size() && !scan::at(args, length, ")"))) {
    return {};
  }
  return to_number<int>(args.substr(0, length));
}

std::string file_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

const Call *program_exec(const Trace &trace) {
  const Call *exec = nullptr;
  for (const auto &call : trace.calls) {
    if (call.pid != trace.calls.front().pid || creates_thread(call) || write(call)) {
      break;
    }
    if (call.name == "execve" && number(call) == 0) exec = &call;
  }
  return exec;
}

std::string exec_path(const Call &execve) {
  if (execve.args.size() < 2 || execve.args[0] != '"') return {};
  return execve.args.substr(1, execve.args.find('"', 1) - 1);
}

}  // namespace strace
