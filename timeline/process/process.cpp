// SPDX-License-Identifier: MIT
#include "process/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace process {
namespace {

[[noreturn]] void fail(const char *what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> result;
  result.reserve(strings.size() + 1);
  for (auto &s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The descriptor the child gets as standard output, and (for a pipe or a
// terminal) the parent's end to read it from.
struct Sink {
  int child = -1;
  int parent = -1;
  std::FILE *file = nullptr;
};

int open_or_fail(const char *path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) fail(path);
  return fd;
}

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
        fail("cannot open a pseudo-terminal");
      }
      char name[128];
      if (ptsname_r(sink.parent, name, sizeof name) != 0) fail("ptsname_r");
      sink.child = open_or_fail(name, O_RDWR | O_NOCTTY);
      break;
    }
    case Output::full:
      sink.child = open_or_fail("/dev/full", O_WRONLY);
      break;
    case Output::null:
      sink.child = open_or_fail("/dev/null", O_WRONLY);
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

// Whether the process has exited, without reaping it: its pid, and so its
// group's id, stays taken until it is reaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

bool Result::exited() const { return WIFEXITED(status); }

int Result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

Child::Child(const std::vector<std::string> &command, const Options &options)
    : group_(options.own_group), output_(options.output), echo_(options.echo) {
  if (command.empty()) throw std::invalid_argument("no command to run");
  std::vector<std::string> argv = command;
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

  // Everything the child needs is made before fork: after it, in a process
  // that may have other threads, only async-signal-safe calls.
  auto argv_pointers = pointers(argv);
  auto envp_pointers = pointers(envp);

  Sink sink = open_sink(options.output);
  int err_pipe[2] = {-1, -1};
  const bool keep_errors = options.keep_errors && !options.shared_errors;
  if (keep_errors && pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");
  const int null = open_or_fail("/dev/null", O_RDWR);

  const std::string cgroup_procs = options.cgroup.empty() ? "" : options.cgroup + "/cgroup.procs";
  const uid_t user = options.user.value_or(0);
  const bool group = options.own_group;
  const bool shared_input = options.shared_input;
  const bool shared_errors = options.shared_errors;

  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    if (group && setpgid(0, 0) != 0) _exit(126);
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
    for (const int fd : options.inherit) {
      if (fcntl(fd, F_SETFD, 0) != 0) _exit(126);
    }
    if (!shared_input && dup2(null, STDIN_FILENO) < 0) _exit(126);
    if (sink.child >= 0) {
      if (dup2(sink.child, STDOUT_FILENO) < 0) _exit(126);
    } else {
      close(STDOUT_FILENO);
    }
    if (!shared_errors && dup2(err_pipe[1] >= 0 ? err_pipe[1] : null, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execvpe(argv_pointers[0], argv_pointers.data(), envp_pointers.data());
    _exit(127);
  }
  // The parent sets the group too, so that a signal sent to it at once
  // finds it, whichever of the two runs first.
  if (group) setpgid(pid_, pid_);

  close(null);
  if (sink.child >= 0) close(sink.child);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  out_ = sink.parent;
  err_ = err_pipe[0];
  file_ = sink.file;
}

Child::~Child() {
  if (pid_ <= 0) return;
  signal(SIGKILL);
  try {
    wait();
  } catch (const std::exception &) {  // nothing more to be done for it
  }
}

void Child::signal(int number) const {
  if (pid_ <= 0) return;
  // Until it is reaped, its pid (and its group's id) are its own.
  kill(group_ ? -pid_ : pid_, number);
}

namespace {

// What the command writes, passed on as it comes (Options::echo). A
// terminal's "\r\n" becomes "\n"; a '\r' that ends a piece is held until
// the next shows whether a '\n' follows it.
class Echo {
 public:
  Echo(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

  void write(const char *data, std::size_t size, bool last = false) {
    if (fd_ < 0) return;
    std::string text = held_return_ ? "\r" : "";
    text.append(data, size);
    held_return_ = !last && terminal_ && !text.empty() && text.back() == '\r';
    if (held_return_) text.pop_back();
    if (terminal_) text = from_terminal(text);
    // What the reader does not take is not the command's concern.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // The '\r' held at the very end, written as it is.
  void finish() {
    if (held_return_) write("", 0, true);
  }

 private:
  int fd_;
  bool terminal_;
  bool held_return_ = false;
};

}  // namespace

Result Child::wait(const std::function<void()> &tick) {
  Result result;
  std::vector<pollfd> polled;
  std::vector<std::string *> sinks;
  if (err_ >= 0) {
    polled.push_back({err_, POLLIN, 0});
    sinks.push_back(&result.err);
  }
  if (out_ >= 0) {
    polled.push_back({out_, POLLIN, 0});
    sinks.push_back(&result.out);
  }
  std::size_t open = polled.size();
  bool exited = false;
  int quiet_after_exit = 0;  // polls that timed out since it exited
  char buffer[65536];
  Echo echo(echo_, output_ == Output::terminal);
  while (open > 0) {
    const int ready = poll(polled.data(), polled.size(), 100);
    if (ready < 0 && errno != EINTR) fail("poll");
    if (tick) tick();
    // Once the command itself has exited, whatever it started that still
    // holds its output is ended, so that the output closes; what escaped
    // its group is left, and no longer read once it falls quiet.
    if (!exited && has_exited(pid_)) {
      exited = true;
      if (group_) kill(-pid_, SIGKILL);
    }
    if (ready <= 0) {
      if (exited && ++quiet_after_exit > 2) break;
      continue;
    }
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].fd < 0 || polled[k].revents == 0) continue;
      const ssize_t n = read(polled[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
        if (sinks[k] == &result.out) echo.write(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == EIO) {
        close(polled[k].fd);
        polled[k].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        fail("read");
      }
    }
  }
  echo.finish();
  for (auto &p : polled) {
    if (p.fd >= 0) close(p.fd);
  }
  out_ = err_ = -1;
  reap(result);
  return result;
}

// The command's status and resource usage, and what it wrote to a file.
void Child::reap(Result &result) {
  while (wait4(pid_, &result.status, 0, &result.usage) < 0) {
    if (errno != EINTR) fail("wait4");
  }
  pid_ = -1;

  if (output_ == Output::terminal) result.out = from_terminal(result.out);
  if (file_ != nullptr) {
    std::rewind(file_);
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) result.out.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
  }
}

Result run(const std::vector<std::string> &command, const Options &options) {
  return Child(command, options).wait();
}

}  // namespace process
