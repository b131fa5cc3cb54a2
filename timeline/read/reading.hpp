// SPDX-License-Identifier: MIT
// What the strace and perf readers share: their error, which names the
// line (and, read from a file, the file), and the rules that no real trace
// breaks whatever tool wrote it.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace reading {

// A line that the tool does not write, or a trace that stops mid-line.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail_at(std::size_t line, const std::string &what) {
  throw ParseError("line " + std::to_string(line) + ": " + what);
}

// A trace is written a whole line at a time: a last line without its
// newline means it was cut off.
inline void check_whole(const std::string &text, const std::string &what) {
  if (!text.empty() && text.back() != '\n') {
    throw ParseError(what + " is cut off in the middle of a line");
  }
}

// A time's whole seconds, of at most `digits` digits: more than any clock
// of its kind reads, so that times, and sums of a few, fit in 64 bits.
inline void check_seconds(std::size_t line, std::string_view seconds, std::string_view fraction,
                          std::size_t digits) {
  if (seconds.size() > digits) {
    fail_at(line, "time " + std::string(seconds) + "." + std::string(fraction) +
                      " s is out of range: no clock reads that late");
  }
}

// A whole file's text; its errors, and those of `parse`, name the file.
template <class Parse>
auto parse_file(const std::string &path, const std::string &what, Parse parse) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ParseError("cannot read " + what + " " + path);
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return parse(text.str());
  } catch (const ParseError &error) {
    throw ParseError(path + ": " + error.what());
  }
}

}  // namespace reading
