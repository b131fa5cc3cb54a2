// SPDX-License-Identifier: MIT
// Starts a command, drains what it writes and reaps it: the one place where
// the timeline tool and the test harness make processes. Standard output
// may go to a pipe, a file, a pseudo-terminal (so that a program writes
// each line as it prints it) or nowhere; standard error is kept apart.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace process {

// Where the command's standard output goes.
enum class Output {
  pipe,      // a pipe, read into Result::out
  file,      // a regular file, read back into Result::out after the run
  terminal,  // the slave side of a new pseudo-terminal, read into Result::out
  closed,    // no standard output at all
  full,      // /dev/full: every write fails with ENOSPC
  gone,      // a pipe whose reader has already gone: a write raises SIGPIPE
  null,      // /dev/null
};

struct Options {
  std::vector<std::string> env;  // extra NAME=VALUE entries, replacing any of the name
  std::vector<std::pair<int, rlim_t>> limits;  // setrlimit(resource, value)
  Output output = Output::pipe;
  bool keep_errors = true;  // standard error to Result::err; otherwise to /dev/null
  // This process's own standard input and error, in place of /dev/null and
  // the above: a command that is run as it would be at the terminal.
  bool shared_input = false;
  bool shared_errors = false;
  // A descriptor the output is copied to as it is read (a terminal's
  // "\r\n" as "\n"), as well as to Result::out; -1: none.
  int echo = -1;
  std::string cgroup;         // a cgroup directory to run in (as root)
  std::optional<uid_t> user;  // a user id to run as (from root), after the limits
  // In a process group of its own, which is ended as a whole: nothing it
  // starts outlives it. Off for a command that should share the caller's
  // terminal signals.
  bool own_group = true;
  std::vector<int> inherit;  // descriptors the command keeps, as they are numbered here
};

struct Result {
  int status = 0;  // as from wait4
  std::string out;
  std::string err;
  rusage usage{};

  [[nodiscard]] bool exited() const;
  [[nodiscard]] int exit_code() const;  // -1 when the process did not exit normally
};

// A command started but not yet waited for. Its output is collected by
// wait(); one that is never waited for is killed (with its process group,
// if it has one) and reaped with this object. The command is looked up on
// PATH when it has no slash; a command that cannot be run exits with 127.
class Child {
 public:
  Child(const std::vector<std::string> &command, const Options &options = {});
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Sends a signal to the command (its whole group, if it has one of its own).
  void signal(int number) const;
  // Drains the output until the command has ended and reaps it. Once the
  // command itself has exited, whatever of its group still holds the
  // output open is killed, so that a leftover can never make this wait
  // for ever. `tick`, if given, is called between reads (at least every
  // 100 ms) while the command runs: where a caller notices a signal of
  // its own.
  Result wait(const std::function<void()> &tick = {});

 private:
  void reap(Result &result);

  pid_t pid_ = -1;
  bool group_ = false;
  Output output_ = Output::pipe;
  int echo_ = -1;
  int out_ = -1;  // the parent's end of a pipe or terminal, if any
  int err_ = -1;
  std::FILE *file_ = nullptr;
};

// Runs a command to its end.
Result run(const std::vector<std::string> &command, const Options &options = {});

}  // namespace process
