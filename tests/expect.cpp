// SPDX-License-Identifier: MIT
#include "expect.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace expect {
namespace {

// Judges a captured standard output line by line. Each line is tried as an announcement, then as a
// greeting, then, where a failure code is expected, as the error line; a line that is none of
// these fails the check. One pass carries the state: the next announcement index, the workers
// already greeted and whether the error line has come. The two output checks differ only in the
// last index and the code they hand to that pass. The overlap test is separate and works on time
// spans alone.
constexpr std::string_view announcement = "Main here. Creating thread ";
constexpr std::string_view greeting = "Hello World. Greetings from thread ";
constexpr std::string_view error_line = "Oops. pthread_create returned error code ";

// The decimal number that is all of line after prefix, if it is that.
std::optional<int> number_after(std::string_view prefix, const std::string &line) {
  if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) return {};
  const char *first = line.data() + prefix.size();
  const char *last = line.data() + line.size();
  int value = 0;
  // Parsing stops at the first character that is not a digit, so "12x" leaves end short of last; a
  // number too large for int sets ec.
  const auto [end, ec] = std::from_chars(first, last, value);
  // Exactly the digits that %d prints: no sign but '-', no leading zero.
  if (ec != std::errc{} || end != last || std::to_string(value) != std::string_view(first, last)) {
    return {};
  }
  return value;
}

std::string numbered(const std::vector<std::string> &lines) {
  std::string text;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    text += "  " + std::to_string(k + 1) + ": " + lines[k] + "\n";
  }
  return text;
}

// Shared by both checks: `last` is the highest announced index, and the
// error line (when `code` is given) must be the main thread's last line.
::testing::AssertionResult check(const std::string &out, int last, std::optional<int> code) {
  auto failure = [&](const std::string &why) {
    return ::testing::AssertionFailure() << why << "; output was:\n"
                                         << numbered(harness::lines(out));
  };
  // harness::lines() drops the newlines, so a cut-off last line can only be noticed here, on the
  // raw text.
  if (!out.empty() && out.back() != '\n') return failure("the last line is not whole");
  const auto lines = harness::lines(out);

  int next_announcement = 0;
  bool error_seen = false;
  std::set<int> greeted_workers;
  for (const auto &line : lines) {
    if (const auto index = announced(line)) {
      if (error_seen) return failure("an announcement after the error line");
      if (*index != next_announcement) return failure("announcement out of order: " + line);
      ++next_announcement;
    } else if (const auto worker = greeted(line)) {
      // next_announcement is also the count of workers announced so far: after announcements 0 and
      // 1 it is 2, and only workers 0 and 1 may greet.
      if (*worker < 0 || *worker >= next_announcement) {
        return failure("a greeting before its announcement, or of no worker: " + line);
      }
      // Worker `last` is announced before its start fails, so its index passes the range test
      // above and has to be refused here.
      if (code && *worker >= last) return failure("a greeting from a worker never made: " + line);
      if (!greeted_workers.insert(*worker).second) return failure("a second greeting: " + line);
    } else if (const auto number = number_after(error_line, line); number && code) {
      if (error_seen) return failure("a second error line");
      if (next_announcement != last + 1)
        return failure("the error line is not next after announcement " + std::to_string(last));
      if (*number != *code) return failure("the error line carries the wrong number: " + line);
      error_seen = true;
    } else {
      // An error line also ends here when no code is expected, as does a known prefix with a
      // malformed number such as "007".
      return failure("an unexpected line: '" + line + "'");
    }
  }
  if (next_announcement != last + 1) return failure("announcements missing");
  // Greetings are not counted in a run with a code; the 4 and 8 below fit last = 3, which
  // normal_output passes.
  if (code) {
    if (!error_seen) return failure("no error line");
  } else if (greeted_workers.size() != 4 || lines.size() != 8) {
    return failure("not one greeting per worker in eight lines");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

std::optional<int> announced(const std::string &line) { return number_after(announcement, line); }

std::optional<int> greeted(const std::string &line) { return number_after(greeting, line); }

::testing::AssertionResult normal_output(const std::string &out) { return check(out, 3, {}); }

::testing::AssertionResult refused_output(const std::string &out, int refused, int code) {
  return check(out, refused, code);
}

// Once sorted by start, a span overlaps an earlier one if it starts before the latest end so far.
// Spans that only touch, such as (0, 1) and (1, 2), do not count.
bool any_overlap(std::vector<std::pair<double, double>> spans) {
  std::sort(spans.begin(), spans.end());
  double busy_until = 0;
  bool first = true;
  for (const auto &[start, end] : spans) {
    if (!first && start < busy_until) return true;
    busy_until = first ? end : std::max(busy_until, end);
    first = false;
  }
  return false;
}

}  // namespace expect
