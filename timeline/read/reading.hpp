// SPDX-License-Identifier: MIT
// What the strace and perf readers share: their error, which names the
// line (and, read from a file, the file); the rules that no real trace
// breaks whatever tool wrote it; and the reading of a trace's lines, from
// its text or in a stream from a file or a pipe, opened and read once.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace reading {

// A line that the tool does not write, or a trace that stops mid-line.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail_at(std::size_t line, const std::string &what) {
  throw ParseError("line " + std::to_string(line) + ": " + what);
}

// The longest line read, in bytes: far more than strace writes with the
// tool's -s 256 (an execve of 256 arguments of 256 bytes, each byte
// escaped, is about 256 KiB), room for a trace of strace -s 4M, and a bound
// on what an input that never ends a line can make the reader hold.
inline constexpr std::size_t longest_line = std::size_t{16} << 20;

// A time's whole seconds, of at most `digits` digits: more than any clock
// of its kind reads, so that times, and sums of a few, fit in 64 bits.
inline void check_seconds(std::size_t line, std::string_view seconds, std::string_view fraction,
                          std::size_t digits) {
  if (seconds.size() > digits) {
    fail_at(line, "time " + std::string(seconds) + "." + std::string(fraction) +
                      " s is out of range: no clock reads that late");
  }
}

// A trace's text cut into lines as it arrives, a piece at a time: each
// whole line is handed on as soon as its newline comes, so that what is
// held is one line, never the whole input. A trace is written a whole
// line at a time, so a last line without its newline means it was cut
// off.
class Lines {
 public:
  // `what`: "the trace", for the errors. Where `not_text` is given, a byte
  // that is neither printable ASCII, a tab nor a newline is refused with
  // it, at the line it is on.
  explicit Lines(std::string what, std::string not_text = {})
      : what_(std::move(what)), not_text_(std::move(not_text)) {}

  // Hands each line that this piece completes, without its newline, to
  // `each(std::string &line, std::size_t number)`, which may take it.
  template <class Each>
  void feed(std::string_view piece, Each &&each) {
    while (!piece.empty()) {
      const auto end = piece.find('\n');
      const auto part = piece.substr(0, end);
      add(part);
      if (end == std::string_view::npos) return;
      ++number_;
      each(line_, number_);
      line_.clear();
      piece.remove_prefix(end + 1);
    }
  }
  // The input has ended: throws where its last line has no newline.
  void finish() const;
  // Lines handed on so far.
  [[nodiscard]] std::size_t count() const { return number_; }

 private:
  void add(std::string_view part);

  std::string what_;
  std::string not_text_;
  std::string line_;  // the line being read, without its newline
  std::size_t number_ = 0;
};

// The lines of a whole text, as Lines hands them on.
template <class Each>
void each_line(const std::string &text, const std::string &what, const std::string &not_text,
               Each &&each) {
  Lines lines(what, not_text);
  lines.feed(text, each);
  lines.finish();
}

// The lines of a file read once, from its start to its end, in a stream:
// a regular file, a named pipe or a pipe (a shell's process substitution,
// /dev/fd/N). A directory or a device is refused by its type before a byte
// is read (a character device such as /dev/zero never ends). Where `kept`
// is given it receives the whole text read. The errors name the file.
template <class Each>
void each_line_of(const std::string &path, const std::string &what, const std::string &not_text,
                  std::string *kept, Each &&each);

// The file behind each_line_of, opened and checked: its pieces in turn.
class Stream {
 public:
  Stream(const std::string &path, const std::string &what);
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  // The next piece read, empty at the end.
  std::string_view read();

 private:
  std::string what_;
  int fd_ = -1;
  std::string buffer_;
};

template <class Each>
void each_line_of(const std::string &path, const std::string &what, const std::string &not_text,
                  std::string *kept, Each &&each) {
  Stream stream(path, what);
  try {
    Lines lines(what, not_text);
    for (auto piece = stream.read(); !piece.empty(); piece = stream.read()) {
      if (kept != nullptr) kept->append(piece);
      lines.feed(piece, each);
    }
    lines.finish();
  } catch (const ParseError &error) {
    throw ParseError(path + ": " + error.what());
  }
}

}  // namespace reading
