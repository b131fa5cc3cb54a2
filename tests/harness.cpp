// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace harness {
namespace {

// Runs programs as child processes and gives tests what they need around them: command lines,
// views of a process through /proc, text cut into lines, and scratch files that are removed on
// destruction. run() builds the command from its options and passes it to execute(), which starts
// a Process and waits for it; execute() also takes a ready-made command. The /proc readers answer
// with an empty result or zero when the process cannot be read, while failed system calls in the
// setup helpers throw. The thrown text comes from errno, so the throwing helper has to be called
// right after the call that failed.
[[noreturn]] void fail(const char *what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Empty parts are dropped: "a||b" split at '|' gives "a" and "b", and an empty list gives no
// parts.
std::vector<std::string> split(std::string_view list, char separator) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto end = list.find(separator);
    if (end != 0) parts.emplace_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

// User plus system time, so threads busy at the same moment can push it above the elapsed time.
double Result::cpu_seconds() const {
  auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string program() {
  const char *override = std::getenv("MULTIEXAMPLE");
  if (override == nullptr || *override == '\0') return MULTIEXAMPLE_PATH;
  const std::filesystem::path given = override;
  if (given.is_absolute()) return given;
  // ctest runs each test in the build tree, not where the user typed the
  // path: a relative one is taken from the shell's directory ($PWD).
  const char *typed_in = std::getenv("PWD");
  if (typed_in != nullptr && std::filesystem::path(typed_in).is_absolute() &&
      std::filesystem::exists(std::filesystem::path(typed_in) / given)) {
    // Normalizing works on the text alone: /home/u joined with ../b/prog becomes /home/b/prog.
    return (std::filesystem::path(typed_in) / given).lexically_normal();
  }
  // Falling back to the built program here would test a different binary from the one that was
  // named.
  throw std::runtime_error("MULTIEXAMPLE=" + given.string() +
                           " is not found from this directory: give an absolute path");
}

const std::vector<std::string> &emulator() {
  // Split once, on the first call. With '|' as the separator, a single argument may contain
  // spaces.
  static const std::vector<std::string> command = split(MULTIEXAMPLE_EMULATOR, '|');
  return command;
}

bool emulated() { return !emulator().empty(); }

std::optional<std::string> not_native() {
  if (emulated()) return "the program runs under an emulator, whose threads strace cannot follow";
  return {};
}

std::optional<std::string> no_timeline() {
  // The emulator is asked about first, so its reason is the one given when both apply.
  if (auto why = not_native()) return why;
  if (std::string(TIMELINE_PATH).empty()) return "the timeline tool is not built here";
  return {};
}

// The prefix stays outermost, so a wrapper given there starts the emulator, which in turn starts
// the program. The emulator flags are left out when there is no emulator.
std::vector<std::string> command(const Options &options) {
  std::vector<std::string> argv = options.prefix;
  if (emulated()) {
    argv.insert(argv.end(), emulator().begin(), emulator().end());
    argv.insert(argv.end(), options.emulator_flags.begin(), options.emulator_flags.end());
  }
  argv.push_back(options.program.empty() ? program() : options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

Result run(const Options &options) { return execute(command(options), options); }

Result execute(const std::vector<std::string> &command, const Options &options) {
  return Process(command, options).wait();
}

// Prefix, emulator flags, program and arguments are not passed on: only command() reads them, so
// they have no effect on a direct execute().
process::Options child_options(const Options &options) {
  process::Options child;
  child.env = options.env;
  child.limits = options.limits;
  child.output = options.output;
  child.cgroup = options.cgroup;
  child.user = options.user;
  return child;
}

Process::Process(const std::vector<std::string> &command, const Options &options)
    : child_(command, child_options(options)) {}

Result Process::wait() { return {child_.wait()}; }

std::vector<long> tasks(pid_t pid) {
  std::vector<long> ids;
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return ids;
  while (const dirent *entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are named by thread id, which std::stol can read.
    if (entry->d_name[0] != '.') ids.push_back(std::stol(entry->d_name));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // "Threads:" is 8 characters long, and stoul skips the blank space that follows it.
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

std::string proc_text(const std::string &path) {
  // Read by hand: a task that ends while its file is read makes read()
  // fail with ESRCH, which libstdc++'s filebuf throws as an exception.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal arrived before any data was read; nothing is lost by reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();  // gone mid-read: as if never there
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The command name stands in parentheses and may itself hold spaces or ')', so the fields are
// taken after the last ')'. For "7 (a b) c) S 1" the result is "S", "1": index 0 is the process
// state, not the pid.
std::vector<std::string> stat_fields(const std::string &stat) {
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(stat.substr(close + 1));
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

std::string proc_file(pid_t pid, long task, const std::string &name) {
  return proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/" + name);
}

// Newlines are not kept. "a\n\nb" gives "a", "" and "b", while a final newline adds no empty line
// at the end.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      result.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// CPU 0 may lie outside the calling thread's affinity mask: with CPUs 2 and 3 allowed the answer
// is 2.
int first_allowed_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity");
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  return cpu;
}

ScratchFile::ScratchFile(const std::string &name) {
  std::string pattern = "/tmp/" + name + ".XXXXXX";
  // mkstemp writes the chosen name over the X's in place, so pattern must be writable and holds
  // the real path afterwards. The file already exists at that point; only its name is kept.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) fail("mkstemp");
  close(fd);
  path_ = pattern;
}

ScratchFile::~ScratchFile() { std::remove(path_.c_str()); }

std::vector<std::string> ScratchFile::lines() const {
  std::vector<std::string> result;
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "multiexample.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports file errors instead of throwing them; an exception
  // leaving a destructor would end the whole test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::files() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename());
  }
  // Directory iteration has no fixed order; sorting lets a test compare the names with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Finds the first line that holds the marker as a comment with exactly one space on each side,
// counting from 1. A missing marker fails the running test without stopping it, and the 0 returned
// then matches no real line.
int marked_line(const std::string &source, const std::string &marker) {
  const auto text = lines(slurp(source));
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k].find("/* " + marker + " */") != std::string::npos) return static_cast<int>(k) + 1;
  }
  ADD_FAILURE() << "no marker " << marker << " in " << source;
  return 0;
}

}  // namespace harness
