// SPDX-License-Identifier: MIT
#include "read/strace.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string_view>
#include <utility>

#include "numbers.hpp"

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

void complete(Call &call) {
  const auto equals = call.text.rfind(" = ");
  if (equals == std::string::npos) {
    call.args = call.text;
    call.result = "?";
  } else {
    call.args = call.text.substr(0, call.text.find_last_not_of(' ', equals) + 1);
    call.result = call.text.substr(equals + 3);
  }
}

// The value after "name=" in a call's arguments, as a number.
std::optional<std::uint64_t> field(const std::string &args, const std::string &name) {
  const std::regex pattern("(^|[^_a-z])" + name + "=(0x[0-9a-f]+|[0-9]+)");
  std::smatch m;
  if (!std::regex_search(args, m, pattern)) return {};
  return unsigned_number(m[2].str());
}

// The reading of one trace, a line at a time: what the lines read so far
// leave open.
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
    auto f = frame(line.substr(3));
    if (!f) {
      stack_problem("not a stack frame of strace -k: " + line);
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

  [[noreturn]] void not_strace(const std::string &line) const {
    throw ParseError("line " + std::to_string(number_) + " is not strace output: " + line);
  }

  void event_line(const std::string &line) {
    static const std::regex resumed(R"(^<\.\.\. ([\w?]+) resumed>(.*)$)");
    static const std::regex signal(R"(^--- (SIG\w+) .*---$)");
    static const std::regex end(
        R"(^\+\+\+ ((?:exited with -?\d+)|(?:killed by SIG\w+(?: \(core dumped\))?)) \+\+\+$)");
    static const std::regex entry(R"(^([\w?]+)\((.*)$)");
    const auto head = read_head(line);
    std::smatch m;
    if (std::regex_match(head.rest, m, resumed)) {
      resumed_half(head, m[1], m[2]);
    } else if (std::regex_match(head.rest, m, signal)) {
      trace_.signals.push_back({head.pid, head.us, m[1], number_});
    } else if (std::regex_match(head.rest, m, end)) {
      trace_.ends.push_back({head.pid, head.us, m[1], number_});
    } else if (std::regex_match(head.rest, m, entry)) {
      call_entry(head, m[1], m[2]);
    } else {
      not_strace(line);
    }
  }

  Head read_head(const std::string &line) {
    static const std::regex head(R"(^(\d+)\s+(?:(\d+)\.(\d+)\s+)?(.*)$)");
    std::smatch h;
    if (!std::regex_match(line, h, head)) not_strace(line);
    const auto tid = to_number<long>(h[1].str());
    if (!tid || *tid < 1 || *tid > largest_tid) {
      fail_at(number_, "thread id " + h[1].str() + " is out of the kernel's range");
    }
    // strace -ttt times every line, or none.
    if (first_line_ == 0) {
      first_line_ = number_;
      timed_ = h[2].matched;
    } else if (h[2].matched != timed_) {
      fail_at(number_, std::string(timed_ ? "no time, where line " : "a time, where line ") +
                           std::to_string(first_line_) + (timed_ ? " has one" : " has none"));
    }
    return {*tid, h[2].matched ? time_at(h[2].str(), h[3].str()) : -1, h[4]};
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
    static const std::regex stack_after_entry(R"(^(-?\d+)( > .+)$)");
    std::smatch glued;
    const bool ends_itself = name == "exit" || name == "exit_group";
    const bool stack_follows = ends_itself && std::regex_match(rest, glued, stack_after_entry) &&
                               frame(glued[2].str().substr(3));
    if (stack_follows) call.text = glued[1].str() + unfinished;
    if (ends_with(call.text, unfinished)) {
      call.text.resize(call.text.size() - unfinished.size());
      call.split = true;
      call.returned = false;
      pending_[head.pid] = trace_.calls.size();
    }
    complete(call);
    // exit never returns: its stack may come while it is still unfinished.
    if (!call.split || ends_itself) awaiting_.push_back(trace_.calls.size());
    trace_.calls.push_back(std::move(call));
    if (stack_follows) frame_line(glued[2]);
  }

  Trace trace_;
  std::map<long, std::size_t> pending_;  // pid -> its unfinished call in trace_.calls
  std::size_t number_ = 0;
  std::size_t first_line_ = 0;  // the first line, which says whether there are times
  bool timed_ = false;
  std::int64_t last_us_ = -1;  // the latest time so far, and its line
  std::size_t last_line_ = 0;
  std::vector<std::size_t> awaiting_;  // calls complete whose stacks may follow
  std::size_t block_ = none;           // the call the frame lines just above belong to
};

}  // namespace

Trace parse(const std::vector<std::string> &lines) {
  Reader reader;
  for (const auto &line : lines) reader.read(line);
  return reader.take();
}

Trace parse_text(const std::string &text) {
  // strace escapes every byte that is not printable: anything else is some
  // other file.
  const auto binary = std::find_if(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\t') || byte >= 0x7f;
  });
  if (binary != text.end()) {
    const auto line = std::count(text.begin(), binary, '\n') + 1;
    fail_at(static_cast<std::size_t>(line), "not strace output: it holds bytes that are not text");
  }
  reading::check_whole(text, "the trace");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return parse(lines);
}

Trace parse_file(const std::string &path) {
  return reading::parse_file(path, "the trace",
                             [](const std::string &text) { return parse_text(text); });
}

std::optional<Frame> frame(const std::string &text) {
  // MODULE(SYMBOL+0xOFFSET) [0xADDRESS], or MODULE() where strace found no
  // symbol; a demangled symbol may hold parentheses of its own.
  static const std::regex pattern(
      R"(^([^(]+)\((?:(.*)\+0x([0-9a-f]+))?\) \[0x([0-9a-f]+)\](?: (\?|.+:(\d+)))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return {};
  Frame f;
  f.module = m[1];
  f.symbol = m[2];
  const auto offset = m[3].matched ? to_number<std::uint64_t>(m[3].str(), 16) : 0;
  const auto address = to_number<std::uint64_t>(m[4].str(), 16);
  if (!offset || !address) return {};
  f.offset = *offset;
  f.address = *address;
  if (m[5].matched) {
    f.resolved = true;
    if (m[6].matched) {
      const auto line = to_number<int>(m[6].str());
      if (!line || *line < 1) return {};
      f.line = *line;
      const std::string where = m[5];
      f.file = where.substr(0, where.size() - m[6].str().size() - 1);
    }
  }
  return f;
}

std::string frame_line(const Frame &f) {
  std::ostringstream out;
  out << " > " << f.module << '(';
  if (!f.symbol.empty()) out << f.symbol << "+0x" << std::hex << f.offset;
  out << ") [0x" << std::hex << f.address << ']';
  if (f.resolved) out << ' ' << (f.line > 0 ? f.file + ":" + std::to_string(f.line) : "?");
  return out.str();
}

std::optional<long> number(const Call &call) {
  static const std::regex pattern(R"(^(-?\d+)(\s|$))");
  std::smatch m;
  if (!std::regex_search(call.result, m, pattern)) return {};
  return to_number<long>(m[1].str());
}

std::optional<std::string> error(const Call &call) {
  static const std::regex pattern(R"(^-1 (E[A-Z0-9]+))");
  std::smatch m;
  if (!std::regex_search(call.result, m, pattern)) return {};
  return m[1];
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

std::optional<Futex> futex(const Call &call) {
  static const std::regex pattern(R"(^(0x[0-9a-f]+), ([A-Z_|]+), (-?\d+))");
  std::smatch m;
  if (call.name != "futex" || !std::regex_search(call.args, m, pattern)) return {};
  const auto address = to_number<std::uint64_t>(m[1].str(), 16);
  const auto value = to_number<long long>(m[3].str());
  if (!address || !value) return {};
  return Futex{*address, m[2], *value};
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
  static const std::regex pattern(R"(^(-?\d+)(\)|$))");
  std::smatch m;
  if ((call.name != "exit" && call.name != "exit_group") ||
      !std::regex_search(call.args, m, pattern)) {
    return {};
  }
  return to_number<int>(m[1].str());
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
