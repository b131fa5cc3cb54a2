// SPDX-License-Identifier: MIT
// Runs the built multiexample the way a user does and collects what it shows
// from outside: standard output and standard error apart, the wait status and
// the resource usage of the finished process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/process.hpp"

namespace harness {

// Whether this suite, and so the program, is built with AddressSanitizer,
// whose own pthread_create comes before any preload library and whose
// shadow memory cannot live under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

using process::Output;

struct Options {
  std::string program;                         // the program to run, if not program()
  std::vector<std::string> args;               // arguments after the program name
  std::vector<std::string> env;                // extra NAME=VALUE entries
  std::vector<std::string> prefix;             // a command to run the program under
  std::vector<std::string> emulator_flags;     // given to the emulator, if any
  std::vector<std::pair<int, rlim_t>> limits;  // setrlimit(resource, value)
  Output output = Output::pipe;
  std::string cgroup;         // a cgroup directory to run in (as root)
  std::optional<uid_t> user;  // a user id to run as (from root), after the limits
};

struct Result : process::Result {
  [[nodiscard]] double cpu_seconds() const;
};

// The program under test: $MULTIEXAMPLE, or the one this suite was built with.
std::string program();
// The command prefix that runs a target binary on this host (empty when the
// build is native, the emulator when it is cross-built).
const std::vector<std::string> &emulator();
bool emulated();
// Why a test that looks at the program's threads from outside (/proc,
// strace) cannot run here, if it cannot: under an emulator, which runs
// threads of its own in the process and which strace cannot follow.
std::optional<std::string> not_native();
// Why the timeline tool's tests cannot run here: not_native()'s reason, or
// no tool built.
std::optional<std::string> no_timeline();

// The command line that runs the program (through the emulator, if any).
std::vector<std::string> command(const Options &options = {});

// Runs the program (through the emulator, if any) with these options.
Result run(const Options &options = {});
// Runs exactly this command line, with these options but for prefix and
// arguments: for tools that look at the program rather than run it.
Result execute(const std::vector<std::string> &command, const Options &options = {});

// A command started but not yet waited for, to be looked at from outside
// while it runs (/proc, signals). Its output is collected by wait(); one
// that is never waited for is killed and reaped with this object, and so
// is everything it started: it runs in a process group of its own.
class Process {
 public:
  Process(const std::vector<std::string> &command, const Options &options);

  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  Result wait();

 private:
  process::Child child_;
};

// What /proc shows of a running process: the ids of its tasks (threads),
// and one of the files of a task ("syscall", "stat", ...), "" once gone.
// A listing of the tasks is no snapshot: a thread that ends while it is
// read can hide another. The kernel's own count of them is one, 0 once
// the process is gone.
std::vector<long> tasks(pid_t pid);
std::size_t thread_count(pid_t pid);
std::string proc_file(pid_t pid, long task, const std::string &name);
// Any file of /proc, "" where it is gone, even while it is read.
std::string proc_text(const std::string &path);
// The fields of a stat file's text (/proc/PID/stat, or a task's) after the
// command's name, which may hold spaces: from field 3, the state, on; none
// where the text is not one (the task is gone).
std::vector<std::string> stat_fields(const std::string &stat);

std::vector<std::string> lines(const std::string &text);

// The first CPU this process may run on: a container may not allow CPU 0.
int first_allowed_cpu();

// A new, empty file for a tool to write into (strace -o, a preload
// library's log, cachegrind's totals), removed again with this object.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string &name);  // name: what the file's name begins with
  ~ScratchFile();
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] std::vector<std::string> lines() const;  // what it holds now, a line each

 private:
  std::string path_;
};

// A new, empty directory (a tool's output, fake commands on a PATH),
// removed again with everything in it with this object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] std::string operator/(const std::string &name) const {
    return (path_ / name).string();
  }
  [[nodiscard]] std::vector<std::string> files() const;  // the names in it, sorted

 private:
  std::filesystem::path path_;
};

// A whole file's contents, "" where it cannot be read.
std::string slurp(const std::string &path);

// The line, from 1, of the source that holds the comment "/* marker */",
// as the learners mark the lines their tests look for; 0, and a test
// failure, where none does.
int marked_line(const std::string &source, const std::string &marker);

}  // namespace harness
