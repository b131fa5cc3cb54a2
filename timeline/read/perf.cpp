// SPDX-License-Identifier: MIT
#include "read/perf.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "numbers.hpp"
#include "read/scan.hpp"

namespace perf {
namespace {

using numbers::largest_tid;
using numbers::to_number;
using reading::fail_at;
using tracepoints::Form;
using tracepoints::Printed;
using tracepoints::Role;
using tracepoints::Tracepoint;

// The kernel's limit on CPUs (NR_CPUS at most).
constexpr int largest_cpu = 8191;
// Seconds since boot (perf's monotonic clock), or since 1970 (the tool's
// own recordings are put on the wall clock, as strace's times are): ten
// digits, and no more than 2^32 (the year 2106), so that a time in
// nanoseconds, and the sum of two, fits in 64 bits.
constexpr std::size_t seconds_digits = 10;
constexpr std::int64_t latest_second = std::int64_t{1} << 32;

[[noreturn]] void bad_tid(std::size_t line, const std::string &digits) {
  fail_at(line, "thread id " + digits + " is out of the kernel's range");
}

[[noreturn]] void bad_cpu(std::size_t line, const std::string &digits) {
  fail_at(line, "CPU " + digits + " is out of range");
}

void check_tid(std::size_t line, long tid) {
  if (tid < 0 || tid > largest_tid) bad_tid(line, std::to_string(tid));
}

void check_cpu(std::size_t line, int cpu) {
  if (cpu < 0 || cpu > largest_cpu) bad_cpu(line, std::to_string(cpu));
}

// The event's own task (-1 where perf no longer knew it: it had just
// ended), its CPU and its time.
void check_when(const Event &event, std::int64_t &last_ns) {
  if (event.tid != -1) check_tid(event.line, event.tid);
  check_cpu(event.line, event.cpu);
  if (event.ns < last_ns) fail_at(event.line, "time runs backwards");
  last_ns = event.ns;
}

// The tasks and CPUs its fields name, in their order.
void check_fields(const Event &event) {
  if (event.kind == Kind::sched_switch) check_tid(event.line, event.prev_pid);
  // A system call's task is its own.
  if (event.kind != Kind::write && event.kind != Kind::exit_entry) check_tid(event.line, event.pid);
  if (event.kind == Kind::migrate) {
    check_cpu(event.line, event.orig_cpu);
    check_cpu(event.line, event.dest_cpu);
  }
}

// A tracepoint's fields as perf prints them, read as a pattern of pieces
// would be: fixed text, values of a kind, and groups that older kernels
// alone print. A value is as long as it can be while the rest still reads
// (as a regular expression's greedy match is, which these once were),
// found without recursion on the line's length.
struct Piece {
  enum class Type { literal, value, optional, end_optional };
  Type type = Type::literal;
  std::string literal;
  Form form = Form::text;
  int field = -1;       // the field a value is read for, -1 for one only checked
  std::size_t end = 0;  // an optional group's end_optional
};

std::vector<Piece> pieces_of(const Tracepoint &point) {
  std::vector<Piece> pieces;
  const auto literal = [&pieces](std::string text) {
    pieces.push_back({Piece::Type::literal, std::move(text), Form::text, -1, 0});
  };
  const auto value = [&pieces](Form form, int field) {
    pieces.push_back({Piece::Type::value, {}, form, field, 0});
    if (form == Form::nanoseconds || form == Form::long_ns) {
      pieces.push_back({Piece::Type::literal, " [ns]", Form::text, -1, 0});
    }
  };
  for (std::size_t k = 0; k < point.fields.size(); ++k) {
    const auto &field = point.fields[k];
    const auto group = pieces.size();
    if (field.older_kernels_only) pieces.push_back({Piece::Type::optional, {}});
    const auto index = static_cast<int>(k);
    switch (point.printed) {
      case Printed::assignments:
        literal(std::string(k == 0 ? "" : field.lead) + std::string(field.name) + "=");
        value(field.form, index);
        break;
      case Printed::syscall_entry:
        // Its number, then its six arguments: the first of them read.
        if (k == 0) {
          literal("NR ");
          value(field.form, index);
        } else {
          literal(" (");
          value(field.form, index);
          for (int more = 0; more < 5; ++more) {
            literal(", ");
            value(field.form, -1);
          }
          literal(")");
        }
        break;
      case Printed::syscall_args:
        literal(std::string(k == 0 ? "" : ", ") + std::string(field.name) + ": ");
        value(field.form, index);
        break;
    }
    if (field.older_kernels_only) {
      pieces[group].end = pieces.size();
      pieces.push_back({Piece::Type::end_optional, {}});
    }
  }
  return pieces;
}

// Each tracepoint's pieces, in the table's order.
const std::vector<Piece> &pieces_of_point(const Tracepoint &point) {
  static const std::vector<std::vector<Piece>> all = [] {
    std::vector<std::vector<Piece>> made;
    for (const auto &each : tracepoints::all()) made.push_back(pieces_of(each));
    return made;
  }();
  return all[static_cast<std::size_t>(&point - tracepoints::all().data())];
}

// Whether a value of this kind may hold the character (text: any).
bool in_value(Form form, char c) {
  switch (form) {
    case Form::text:
      return true;
    case Form::flags:
      return scan::not_space(c);
    case Form::hex:
    case Form::hex_0x:
      return scan::hex(c);
    case Form::count:
    case Form::integer:
    case Form::nanoseconds:
    case Form::long_ns:
      return scan::digit(c);
  }
  return false;
}

// The fields text read by a tracepoint's pieces: each field's value, where
// the whole text reads.
class FieldReader {
 public:
  FieldReader(const std::vector<Piece> &pieces, std::string_view text, std::size_t fields)
      : pieces_(pieces), text_(text), values_(fields), searches_(pieces.size()) {}

  std::optional<std::vector<std::optional<std::string_view>>> read() {
    // A value of text holds no line's end, and nothing else does.
    if (!scan::any(text_) || !reads(0, 0)) return {};
    return values_;
  }

 private:
  // Where a text value at `piece` ends, once found: the last place at
  // which the pieces after it read the rest of the line, searched from the
  // end down as far as asked (`low`), once for all the places it may begin.
  struct Search {
    std::size_t low = std::string_view::npos;  // the lowest place tried
    std::size_t found = std::string_view::npos;
  };

  // Each piece reads the rest through the next one: the depth is the
  // pattern's number of pieces, never the line's length.
  // NOLINTNEXTLINE(misc-no-recursion)
  bool reads(std::size_t piece, std::size_t at) {
    if (piece == pieces_.size()) return at == text_.size();
    const auto &p = pieces_[piece];
    switch (p.type) {
      case Piece::Type::literal:
        return scan::at(text_, at, p.literal) && reads(piece + 1, at + p.literal.size());
      case Piece::Type::end_optional:
        return reads(piece + 1, at);
      case Piece::Type::optional:
        if (reads(piece + 1, at)) return true;
        if (!reads(p.end + 1, at)) return false;
        for (auto k = piece; k < p.end; ++k) {
          if (pieces_[k].field >= 0) values_[static_cast<std::size_t>(pieces_[k].field)].reset();
        }
        return true;
      case Piece::Type::value:
        return p.form == Form::text ? text_value(piece, at) : value(piece, at);
    }
    return false;
  }

  void keep(const Piece &p, std::size_t at, std::size_t end) {
    if (p.field >= 0) values_[static_cast<std::size_t>(p.field)] = text_.substr(at, end - at);
  }

  // A value of a kind other than text: its longest that leaves the rest
  // read, and the only one tried where the piece after it cannot begin with
  // a character the value may hold.
  bool value(std::size_t piece, std::size_t at) {  // NOLINT(misc-no-recursion): as reads
    const auto &p = pieces_[piece];
    auto digits_at = at;
    if (p.form == Form::hex_0x) {
      if (!scan::at(text_, at, "0x")) return false;
      digits_at += 2;
    } else if (p.form == Form::integer && scan::at(text_, at, "-")) {
      ++digits_at;
    }
    auto longest = scan::run(text_, digits_at, [&p](char c) { return in_value(p.form, c); });
    if (p.form == Form::nanoseconds) longest = std::min<std::size_t>(longest, 18);
    const bool only_longest =
        piece + 1 == pieces_.size() || (pieces_[piece + 1].type == Piece::Type::literal &&
                                        !in_value(p.form, pieces_[piece + 1].literal[0]));
    for (auto length = longest; length > 0; --length) {
      if (reads(piece + 1, digits_at + length)) {
        keep(p, at, digits_at + length);
        return true;
      }
      if (only_longest) break;
    }
    return false;
  }

  // Text, as long as it can be: the last place from which the rest reads.
  bool text_value(std::size_t piece, std::size_t at) {  // NOLINT(misc-no-recursion): as reads
    auto &search = searches_[piece];
    const auto next = piece + 1 < pieces_.size() && pieces_[piece + 1].type == Piece::Type::literal
                          ? std::string_view(pieces_[piece + 1].literal)
                          : std::string_view();
    const auto end = piece + 1 == pieces_.size();
    // The places tried, from the end down: where the next literal begins.
    auto before = [&](std::size_t place) {
      if (place == 0 || end) return std::string_view::npos;
      if (next.empty()) return place - 1;
      return text_.rfind(next, place - 1);
    };
    if (search.found == std::string_view::npos) {
      auto place = search.low;
      if (place == std::string_view::npos) {
        place = end || next.empty() ? text_.size() : text_.rfind(next);
      } else {
        place = before(place);
      }
      for (; place != std::string_view::npos && place >= at; place = before(place)) {
        search.low = place;
        if (reads(piece + 1, place)) {
          search.found = place;
          break;
        }
      }
    }
    if (search.found == std::string_view::npos || search.found < at) return false;
    // Read again, for the values after it to be this place's.
    if (!reads(piece + 1, search.found)) return false;
    keep(pieces_[piece], at, search.found);
    return true;
  }

  const std::vector<Piece> &pieces_;
  std::string_view text_;
  std::vector<std::optional<std::string_view>> values_;
  std::vector<Search> searches_;
};

// One line's head: the task, CPU and time perf printed, and the event's
// name and fields, which follow.
struct Head {
  std::string name;
  std::string fields;
};

// "  TID [CPU] SECONDS.NANOSECONDS: SYSTEM:NAME: FIELDS", each separated
// by white space; where it is not, nothing.
struct HeadParts {
  std::string_view tid, cpu, seconds, fraction, name, fields;
};

std::optional<HeadParts> head_parts(std::string_view line) {
  HeadParts parts;
  auto at = scan::run(line, 0, scan::space);
  const auto spaced = [&](std::size_t length) {
    const auto blank = scan::run(line, at + length, scan::space);
    at += length + blank;
    return blank > 0;
  };
  const auto tid = scan::at(line, at, "-1") ? 2 : scan::run(line, at, scan::digit);
  parts.tid = line.substr(at, tid);
  if (tid == 0 || !spaced(tid) || !scan::at(line, at, "[")) return {};
  const auto cpu = scan::run(line, at + 1, scan::digit);
  parts.cpu = line.substr(at + 1, cpu);
  if (cpu == 0 || !scan::at(line, at + 1 + cpu, "]") || !spaced(cpu + 2)) return {};
  const auto seconds = scan::run(line, at, scan::digit);
  if (seconds == 0 || !scan::at(line, at + seconds, ".") ||
      scan::run(line, at + seconds + 1, scan::digit) < 9 ||
      !scan::at(line, at + seconds + 10, ":")) {
    return {};
  }
  parts.seconds = line.substr(at, seconds);
  parts.fraction = line.substr(at + seconds + 1, 9);
  if (!spaced(seconds + 11)) return {};
  // The event's name, "system:name": up to the last colon of the run of
  // name characters.
  const auto run = scan::run(line, at, [](char c) { return scan::word(c) || c == ':'; });
  const auto colon = line.substr(at, run).rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  parts.name = line.substr(at, colon);
  auto rest = line.substr(at + colon + 1);
  if (!rest.empty() && scan::space(rest[0]) && scan::any(rest.substr(1))) {
    rest.remove_prefix(1);
  } else if (!scan::any(rest)) {
    return {};
  }
  parts.fields = rest;
  return parts;
}

Head read_head(const std::string &line, Event &event, std::int64_t &last_ns) {
  const auto h = head_parts(line);
  if (!h) {
    fail_at(event.line,
            std::string("not what perf script -F ") + script_fields + " --ns prints: " + line);
  }
  const std::string tid_text(h->tid);
  const std::string cpu_text(h->cpu);
  const auto tid = tid_text == "-1" ? -1 : to_number<long>(tid_text);
  if (!tid || *tid > largest_tid) bad_tid(event.line, tid_text);
  event.tid = *tid;
  const auto cpu = to_number<int>(cpu_text);
  if (!cpu || *cpu > largest_cpu) bad_cpu(event.line, cpu_text);
  event.cpu = *cpu;
  reading::check_seconds(event.line, h->seconds, h->fraction, seconds_digits);
  const auto seconds = *to_number<std::int64_t>(h->seconds);
  if (seconds > latest_second) {
    reading::fail_at(event.line, "time " + std::string(h->seconds) + "." +
                                     std::string(h->fraction) +
                                     " s is out of range: no clock reads that late");
  }
  event.ns = seconds * 1000000000 + *to_number<std::int64_t>(h->fraction);
  check_when(event, last_ns);
  return {std::string(h->name), std::string(h->fields)};
}

// One field's value, as perf printed it, where the event reads it; false
// where the event is none the timeline reads. A task or a CPU out of range
// is refused here, in the words perf printed it in.
bool read_field(Event &event, Role role, const std::string &value) {
  switch (role) {
    case Role::none:
    case Role::task_name:
      return true;
    case Role::prev_state:
      event.prev_state = value;
      return true;
    case Role::pid:
    case Role::prev_pid: {
      const auto tid = to_number<long>(value);
      if (!tid || *tid > largest_tid) bad_tid(event.line, value);
      return tracepoints::assign(event, role, *tid);
    }
    case Role::orig_cpu:
    case Role::dest_cpu: {
      const auto cpu = to_number<int>(value);
      if (!cpu || *cpu > largest_cpu) bad_cpu(event.line, value);
      return tracepoints::assign(event, role, *cpu);
    }
    case Role::syscall: {
      const auto nr = to_number<long>(value);
      return nr && tracepoints::assign(event, role, *nr);
    }
    case Role::fd:
      return tracepoints::assign(event, role, to_number<std::int64_t>(value, 16).value_or(-1));
    case Role::runtime:
      return tracepoints::assign(event, role, *to_number<std::int64_t>(value));
  }
  return true;
}

// The systems of the probes' lines, as the recorder prints them
// (record/ftrace.cpp), with perf's names for the events of probes.
constexpr std::string_view library_system = "probe_libc:";
constexpr std::string_view program_system = "probe_program:";

// A hexadecimal value after `prefix` at `at`, which moves past it.
std::optional<std::uint64_t> hex_after(std::string_view text, std::size_t &at,
                                       std::string_view prefix) {
  if (!scan::at(text, at, prefix)) return std::nullopt;
  at += prefix.size();
  const auto digits = scan::run(text, at, scan::hex);
  const auto value = digits == 0 || digits > 16
                         ? std::nullopt
                         : to_number<std::uint64_t>(text.substr(at, digits), 16);
  at += digits;
  return value;
}

// A probe's line: "(7f2a1c0991e0) object=0x55c4d7a3f040 caller=0x55c4d7a3e1c9",
// then " sp=0x7ffd1e2c5a08 fp=0x7ffd1e2c5a40" (a run recorded before the
// stack was fetched has none), and where its caller's line was found
// " source=FILE:LINE"; the
// program's entry "(55c4d7a3e189)".
void read_probe(Event &event, const Head &head) {
  std::string_view name = head.name;
  const std::string_view fields = head.fields;
  const auto bad = [&] {
    fail_at(event.line,
            "the fields of " + head.name + " are not as the timeline prints them: " + head.fields);
  };
  event.pid = event.tid;
  std::size_t at = 0;
  std::optional<std::uint64_t> ip;
  if (name.starts_with(program_system)) {
    event.kind = Kind::program_entry;
    event.function = name.substr(program_system.size());
    ip = hex_after(fields, at, "(");
    if (!ip || !scan::at(fields, at, ")") || at + 1 != fields.size()) bad();
    event.ip = *ip;
    return;
  }
  name.remove_prefix(library_system.size());
  event.kind = Kind::call;
  event.function = name;
  ip = hex_after(fields, at, "(");
  const auto object = ip ? hex_after(fields, at, ") object=0x") : std::nullopt;
  const auto caller = object ? hex_after(fields, at, " caller=0x") : std::nullopt;
  if (!caller) bad();
  event.ip = *ip;
  event.object = *object;
  event.caller = *caller;
  if (scan::at(fields, at, " sp=0x")) {
    const auto sp = hex_after(fields, at, " sp=0x");
    const auto fp = sp ? hex_after(fields, at, " fp=0x") : std::nullopt;
    if (!fp) bad();
    event.sp = *sp;
    event.fp = *fp;
  }
  if (at == fields.size()) return;
  constexpr std::string_view source = " source=";
  const auto colon = fields.rfind(':');
  if (!scan::at(fields, at, source) || colon == std::string_view::npos ||
      colon <= at + source.size()) {
    bad();
  }
  const auto line = to_number<int>(fields.substr(colon + 1));
  if (!line || *line <= 0) bad();
  event.caller_file = std::string(fields.substr(at + source.size(), colon - at - source.size()));
  event.caller_line = *line;
}

// The event's fields as its tracepoint's pattern reads them; false where
// the event is none the timeline reads.
bool read_fields(Event &event, const Head &head) {
  if (head.name.starts_with(library_system) || head.name.starts_with(program_system)) {
    read_probe(event, head);
    check_fields(event);
    return true;
  }
  const auto *point = tracepoints::find(head.name);
  if (point == nullptr) {
    fail_at(event.line, "event " + head.name + " is not one the timeline records");
  }
  const auto values =
      FieldReader(pieces_of_point(*point), head.fields, point->fields.size()).read();
  if (!values) {
    fail_at(event.line,
            "the fields of " + head.name + " are not as perf prints them: " + head.fields);
  }
  event.kind = point->kind;
  if (event.kind == Kind::write) event.pid = event.tid;
  bool wanted = true;
  for (std::size_t k = 0; k < point->fields.size(); ++k) {
    const auto &value = (*values)[k];
    if (!value) continue;
    wanted = read_field(event, point->fields[k].role, std::string(*value)) && wanted;
  }
  check_fields(event);
  return wanted;
}

// Reads every line, or (with tids) only those that name one of the tasks
// and concern it, a line at a time.
class Reader {
 public:
  explicit Reader(const std::vector<long> *tids) : tids_(tids) {
    if (tids != nullptr) {
      for (const long tid : *tids) names_.push_back(std::to_string(tid));
    }
  }

  void read(std::string &line, std::size_t number) {
    if (line.empty()) return;
    if (tids_ != nullptr && std::none_of(names_.begin(), names_.end(), [&line](const auto &name) {
          return line.find(name) != std::string::npos;
        })) {
      return;
    }
    Event event;
    event.line = number;
    const auto head = read_head(line, event, last_ns_);
    if (!read_fields(event, head)) return;
    if (tids_ != nullptr && !concerns(event, *tids_)) return;
    if (tids_ != nullptr) result_.kept += line + "\n";
    event.text = std::move(line);
    result_.events.push_back(std::move(event));
  }
  Concerning take() { return std::move(result_); }

 private:
  const std::vector<long> *tids_;
  std::vector<std::string> names_;  // each task's id as text, to find its lines
  std::int64_t last_ns_ = -1;
  Concerning result_;
};

const std::string what = "the scheduler trace";

Concerning parse(const std::string &text, const std::vector<long> *tids) {
  Reader reader(tids);
  reading::each_line(text, what, {}, [&reader](std::string &line, std::size_t number) {
    reader.read(line, number);
  });
  return reader.take();
}

}  // namespace

bool concerns(const Event &event, const std::vector<long> &tids) {
  auto ours = [&tids](long tid) { return std::find(tids.begin(), tids.end(), tid) != tids.end(); };
  if (event.kind == Kind::sched_switch) return ours(event.prev_pid) || ours(event.pid);
  return ours(event.pid);
}

void check(const Event &event, std::int64_t &last_ns) {
  check_when(event, last_ns);
  check_fields(event);
}

std::vector<Event> parse_text(const std::string &text) { return parse(text, nullptr).events; }

Concerning parse_concerning(const std::string &text, const std::vector<long> &tids) {
  return parse(text, &tids);
}

Concerning concerning(std::vector<Event> events, const std::vector<long> &tids) {
  Concerning result;
  std::int64_t last_ns = -1;
  for (std::size_t k = 0; k < events.size(); ++k) {
    auto &event = events[k];
    event.line = k + 1;
    check(event, last_ns);
    if (!concerns(event, tids)) continue;
    if (!event.text.empty()) result.kept += event.text + "\n";
    result.events.push_back(std::move(event));
  }
  return result;
}

std::vector<Event> parse_file(const std::string &path) {
  Reader reader(nullptr);
  reading::each_line_of(path, what, {}, nullptr, [&reader](std::string &line, std::size_t number) {
    reader.read(line, number);
  });
  return reader.take().events;
}

}  // namespace perf
