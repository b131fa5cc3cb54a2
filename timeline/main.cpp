// SPDX-License-Identifier: MIT
// multiexample-timeline: runs multiexample under `strace -f -ttt` with its
// standard output on a pseudo-terminal (so that each line is a write of its
// own, with a time) and draws the run: an SVG picture, Chrome Trace Event
// JSON for Perfetto UI or chrome://tracing, and a summary on the terminal.
//
//   multiexample-timeline [--program PATH] [--output PREFIX] [--save-trace FILE]
//   multiexample-timeline --trace FILE [--output PREFIX]
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "render.hpp"
#include "run.hpp"
#include "strace.hpp"

namespace {

constexpr const char *usage =
    "usage: multiexample-timeline [--program PATH] [--strace PATH] [--output PREFIX]\n"
    "                             [--save-trace FILE] [--trace FILE]\n"
    "Runs multiexample under strace -f -ttt and writes PREFIX.svg (a picture of the run),\n"
    "PREFIX.json (Chrome Trace Event Format, for Perfetto UI and chrome://tracing) and a\n"
    "summary. --trace draws a recorded trace instead; the default PREFIX is\n"
    "multiexample-timeline, the default program the multiexample beside this tool.\n";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

bool executable(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_strace() {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    auto end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > begin ? dirs.substr(begin, end - begin) : ".") + "/strace";
    if (executable(candidate)) return candidate;
    begin = end + 1;
  }
  throw Failure("strace not found: install Debian's strace package");
}

std::string default_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "multiexample";
  return (self.parent_path() / "multiexample").string();
}

void check_program(const std::string &program) {
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) throw Failure(system_error(program));
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    throw Failure(program + ": not an executable file");
  }
}

// Runs strace on the program with standard output on a new pseudo-terminal;
// returns strace's own error output.
std::string trace_run(const std::string &strace, const std::string &program,
                      const std::string &trace_file) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw Failure(system_error("cannot open a pseudo-terminal"));
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) throw Failure(system_error("ptsname"));
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int errors[2];
  if (slave < 0 || pipe2(errors, O_CLOEXEC) != 0) throw Failure(system_error("open"));

  std::vector<std::string> argv = {
      strace, "-f",   "-ttt",     "-s", "256",
      "-q",   "-o",   trace_file, "-e", "trace=execve,clone,clone3,futex,exit,exit_group,write",
      "--",   program};
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (auto &arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw Failure(system_error("fork"));
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(slave, 1) < 0 || dup2(errors[1], 2) < 0) _exit(126);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(slave);
  close(errors[1]);

  // The program's lines are in the trace; drain the terminal so that its
  // writes never block, and keep what strace itself says.
  std::string said;
  pollfd fds[2] = {{master, POLLIN, 0}, {errors[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw Failure(system_error("poll"));
    }
    for (auto &fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t n = read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        if (fd.fd == errors[0]) said.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == EIO) {
        close(fd.fd);
        fd.fd = -1;
        --open_fds;
      } else if (errno != EINTR && errno != EAGAIN) {
        throw Failure(system_error("read"));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Failure(system_error("waitpid"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) throw Failure("cannot run " + strace);
  return said;
}

// Both files are written next to where they belong and renamed into place
// only once both are whole: an error leaves neither half-written.
void write_outputs(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<std::string> temporaries;
  auto fail = [&temporaries](const std::string &path) {
    const auto message = system_error("cannot write " + path);
    for (const auto &t : temporaries) std::remove(t.c_str());
    throw Failure(message);
  };
  for (const auto &[path, contents] : files) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) fail(path);
    temporaries.push_back(temporary);
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        fail(path);
      }
      done += static_cast<std::size_t>(n);
    }
    fchmod(fd, 0644);
    if (close(fd) != 0) fail(path);
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (std::rename(temporaries[k].c_str(), files[k].first.c_str()) != 0) fail(files[k].first);
  }
}

// The trace of a run that the user did not ask to keep, removed however
// the drawing ends.
struct ScratchTrace {
  std::string path;
  ScratchTrace() = default;
  ScratchTrace(const ScratchTrace &) = delete;
  ScratchTrace &operator=(const ScratchTrace &) = delete;
  ~ScratchTrace() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

int run(int argc, char **argv) {
  std::string program;
  std::string strace;
  std::string output = "multiexample-timeline";
  std::string recorded;
  std::string save;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) throw Failure(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
    if (arg == "--program") {
      program = value();
    } else if (arg == "--strace") {
      strace = value();
    } else if (arg == "--output" || arg == "-o") {
      output = value();
    } else if (arg == "--trace") {
      recorded = value();
    } else if (arg == "--save-trace") {
      save = value();
    } else {
      std::cerr << "multiexample-timeline: unknown argument " << arg << "\n" << usage;
      return 2;
    }
  }

  std::string trace_file = recorded;
  ScratchTrace scratch;
  if (recorded.empty()) {
    if (program.empty()) program = default_program();
    check_program(program);
    if (strace.empty()) {
      strace = find_strace();
    } else if (!executable(strace)) {
      throw Failure("strace not found at " + strace);
    }
    if (save.empty()) {
      std::string path =
          (std::filesystem::temp_directory_path() / "multiexample-timeline.XXXXXX").string();
      const int fd = mkstemp(path.data());
      if (fd < 0) throw Failure(system_error("cannot make a scratch file"));
      close(fd);
      scratch.path = trace_file = path;
    } else {
      trace_file = save;
    }
    const auto said = trace_run(strace, program, trace_file);
    if (std::filesystem::file_size(trace_file) == 0) {
      throw Failure("strace traced nothing: " + said.substr(0, said.find('\n')));
    }
  }

  timeline::Run run;
  try {
    run = timeline::build(strace::parse_file(trace_file));
  } catch (const std::exception &error) {
    throw Failure(trace_file + ": " + error.what());
  }

  const std::string caption = (run.program.empty() ? "multiexample" : run.program) +
                              ": one run of " + std::to_string(run.workers.size() + 1) + " threads";
  write_outputs({{output + ".svg", timeline::svg(run, caption)},
                 {output + ".json", timeline::chrome_json(run)}});
  std::cout << timeline::summary(run) << "picture: " << output << ".svg\n"
            << "trace events (Perfetto UI, chrome://tracing): " << output << ".json\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "multiexample-timeline: " << error.what() << "\n";
    return 1;
  }
}
