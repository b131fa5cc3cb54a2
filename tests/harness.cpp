// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace harness {
namespace {

[[noreturn]] void fail(const char *what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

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

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> result;
  result.reserve(strings.size() + 1);
  for (auto &s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Reads every descriptor in fds into its string until each reports end of
// file (or EIO, which is how a pseudo-terminal master says the same).
void drain(std::vector<std::pair<int, std::string *>> fds) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (auto [fd, sink] : fds) polled.push_back({fd, POLLIN, 0});
  std::size_t open = polled.size();
  char buffer[65536];
  while (open > 0) {
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].fd < 0 || polled[k].revents == 0) continue;
      const ssize_t n = read(polled[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        fds[k].second->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == EIO) {
        close(polled[k].fd);
        polled[k].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        fail("read");
      }
    }
  }
}

// The descriptor the child gets as standard output, and (for a pipe or a
// terminal) the parent's end to read it from.
struct Sink {
  int child = -1;
  int parent = -1;
  std::FILE *file = nullptr;
};

Sink open_sink(Output output) {
  Sink sink;
  switch (output) {
    case Output::pipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
      sink.parent = fds[0];
      sink.child = fds[1];
      break;
    }
    case Output::file:
      sink.file = std::tmpfile();
      if (sink.file == nullptr) fail("tmpfile");
      sink.child = fcntl(fileno(sink.file), F_DUPFD_CLOEXEC, 3);
      if (sink.child < 0) fail("fcntl");
      break;
    case Output::terminal: {
      sink.parent = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (sink.parent < 0 || grantpt(sink.parent) != 0 || unlockpt(sink.parent) != 0) {
        fail("posix_openpt");
      }
      char name[128];
      if (ptsname_r(sink.parent, name, sizeof name) != 0) fail("ptsname_r");
      sink.child = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (sink.child < 0) fail("open pts");
      break;
    }
    case Output::full:
      sink.child = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (sink.child < 0) fail("open /dev/full");
      break;
    case Output::gone: {
      // The parent closes the reading end at once, and the child's copy
      // closes on exec: nobody is left to read.
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
      close(fds[0]);
      sink.child = fds[1];
      break;
    }
    case Output::closed:
      break;
  }
  return sink;
}

// A terminal turns each "\n" into "\r\n" on the way out; undo that.
std::string from_terminal(const std::string &text) {
  std::string result;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
    result += text[k];
  }
  return result;
}

}  // namespace

bool Result::exited() const { return WIFEXITED(status); }

int Result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

double Result::cpu_seconds() const {
  auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string program() {
  const char *override = std::getenv("MULTIEXAMPLE");
  return override != nullptr && *override != '\0' ? override : MULTIEXAMPLE_PATH;
}

const std::vector<std::string> &emulator() {
  static const std::vector<std::string> command = split(MULTIEXAMPLE_EMULATOR, '|');
  return command;
}

bool emulated() { return !emulator().empty(); }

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

Process::Process(const std::vector<std::string> &command, const Options &options)
    : output_(options.output) {
  std::vector<std::string> argv = command;
  // The extra entries replace any of the same name.
  std::vector<std::string> envp;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(options.env.begin(), options.env.end(),
                    [&name](const std::string &extra) { return extra.rfind(name, 0) == 0; });
    if (!replaced) envp.emplace_back(entry);
  }
  envp.insert(envp.end(), options.env.begin(), options.env.end());

  // Everything the child needs is made before fork: after it, in a test
  // process that may have other threads, only async-signal-safe calls.
  auto argv_pointers = pointers(argv);
  auto envp_pointers = pointers(envp);

  Sink sink = open_sink(options.output);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");

  const std::string cgroup_procs = options.cgroup.empty() ? "" : options.cgroup + "/cgroup.procs";
  const uid_t user = options.user.value_or(0);

  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    if (!cgroup_procs.empty()) {
      // "0" moves the writer itself.
      const int procs = open(cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, "0", 1) != 1) _exit(126);
      close(procs);
    }
    for (const auto &[resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (options.user && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
      _exit(126);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(126);
    if (sink.child >= 0) {
      if (dup2(sink.child, STDOUT_FILENO) < 0) _exit(126);
    } else {
      close(STDOUT_FILENO);
    }
    if (dup2(err_pipe[1], STDERR_FILENO) < 0) _exit(126);
    execvpe(argv_pointers[0], argv_pointers.data(), envp_pointers.data());
    _exit(127);
  }

  if (sink.child >= 0) close(sink.child);
  close(err_pipe[1]);
  out_ = sink.parent;
  err_ = err_pipe[0];
  file_ = sink.file;
}

Process::~Process() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  try {
    wait();
  } catch (const std::exception &) {  // nothing more to be done for it
  }
}

Result Process::wait() {
  Result result;
  std::vector<std::pair<int, std::string *>> readers{{err_, &result.err}};
  if (out_ >= 0) readers.emplace_back(out_, &result.out);
  drain(readers);

  while (wait4(pid_, &result.status, 0, &result.usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  pid_ = -1;

  if (output_ == Output::terminal) result.out = from_terminal(result.out);
  if (file_ != nullptr) {
    std::rewind(file_);
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) result.out.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
  }
  return result;
}

std::vector<long> tasks(pid_t pid) {
  std::vector<long> ids;
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return ids;
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.push_back(std::stol(entry->d_name));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string proc_file(pid_t pid, long task, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(task) + "/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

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

ScratchFile::ScratchFile(const std::string &name) {
  std::string pattern = "/tmp/" + name + ".XXXXXX";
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
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::files() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace harness
