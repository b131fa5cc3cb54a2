// SPDX-License-Identifier: MIT
#include "read/reading.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace reading {
namespace {

// strace escapes every byte that is not printable: anything else is some
// other file.
bool is_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte < 0x7f) || c == '\t';
}

// What a file of this type is, where it cannot be a trace: a directory
// holds none, a device is no recording (a character device such as
// /dev/zero or a terminal never ends).
const char *not_a_trace(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return nullptr;
}

// A piece read at a time: a pipe's buffer, and few enough calls for a file.
constexpr std::size_t piece_size = std::size_t{64} * 1024;

}  // namespace

void Lines::add(std::string_view part) {
  if (!not_text_.empty()) {
    const auto *const binary = std::find_if_not(part.begin(), part.end(), is_text);
    if (binary != part.end()) fail_at(number_ + 1, not_text_);
  }
  if (part.size() > longest_line - line_.size()) {
    fail_at(number_ + 1, "line longer than " + std::to_string(longest_line) + " bytes");
  }
  line_.append(part);
}

void Lines::finish() const {
  if (!line_.empty()) fail_at(number_ + 1, what_ + " is cut off in the middle of a line");
}

Stream::Stream(const std::string &path, const std::string &what)
    : what_(what), buffer_(piece_size, '\0') {
  // Opened once: a named pipe has one writer, which a second open would
  // wait for forever.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw ParseError("cannot read " + what + " " + path);
  struct stat status {};
  if (fstat(fd_, &status) != 0) {
    close(fd_);
    throw ParseError("cannot read " + what + " " + path);
  }
  if (const char *type = not_a_trace(status.st_mode)) {
    close(fd_);
    // "the trace": "a directory is not a trace".
    throw ParseError(path + ": " + type + " is not a " + what.substr(what.find(' ') + 1));
  }
}

Stream::~Stream() { close(fd_); }

std::string_view Stream::read() {
  for (;;) {
    const auto n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n >= 0) return {buffer_.data(), static_cast<std::size_t>(n)};
    if (errno != EINTR) {
      throw ParseError("cannot read " + what_ + ": " + std::strerror(errno));
    }
  }
}

}  // namespace reading
