// SPDX-License-Identifier: MIT
#include "views/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "errors.hpp"

namespace views {
namespace {

// Where a name's contents go: the file at the end of its symbolic links.
struct Destination {
  std::string name;  // as the user gave it, for messages
  std::string path;
  bool in_place = false;       // a device, FIFO or socket: opened and written, never replaced
  std::optional<mode_t> mode;  // an existing regular file's permissions
};

[[noreturn]] void refuse(const std::string &name) {
  throw timeline::Failure(timeline::system_error("cannot write " + name));
}

std::string directory_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's own limit on links followed in one lookup.
constexpr int max_links = 40;

Destination destination(const std::string &name) {
  Destination where{name, name, false, {}};
  for (int links = 0;; ++links) {
    struct stat st {};
    if (lstat(where.path.c_str(), &st) != 0) {
      if (errno != ENOENT) refuse(name);
      break;  // a new file, where its directory allows one
    }
    if (S_ISLNK(st.st_mode)) {
      if (links == max_links) {
        errno = ELOOP;
        refuse(name);
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t length = readlink(where.path.c_str(), target.data(), target.size());
      if (length < 0) refuse(name);
      if (length == 0 || static_cast<std::size_t>(length) == target.size()) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        refuse(name);
      }
      target.resize(static_cast<std::size_t>(length));
      where.path = target.front() == '/' ? target : directory_of(where.path) + "/" + target;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      refuse(name);
    }
    if (S_ISREG(st.st_mode)) {
      where.mode = st.st_mode & 0777;
    } else {
      where.in_place = true;
    }
    break;
  }
  if (where.in_place) {
    if (access(where.path.c_str(), W_OK) != 0) refuse(name);
    return where;
  }
  // The temporary is made in the directory and renamed there.
  const auto directory = directory_of(where.path);
  struct stat st {};
  if (stat(directory.c_str(), &st) != 0) refuse(name);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    refuse(name);
  }
  if (access(directory.c_str(), W_OK | X_OK) != 0) refuse(name);
  return where;
}

bool write_all(int fd, const std::string &contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes what was written: false, with errno the first failure's, where
// writing it (`written` false) or closing it failed.
bool closed(int fd, bool written) {
  if (written) return close(fd) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return false;
}

// The umask, which cannot be read without being set.
mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void check_outputs(const std::vector<std::string> &names) {
  for (const auto &name : names) destination(name);
}

void write_outputs(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<Destination> destinations;
  destinations.reserve(files.size());
  for (const auto &file : files) destinations.push_back(destination(file.first));

  std::vector<std::string> temporaries(files.size());
  auto fail = [&temporaries](const std::string &name) {
    const int error = errno;  // the failure's, not the removals'
    for (const auto &t : temporaries) {
      if (!t.empty()) std::remove(t.c_str());
    }
    errno = error;
    refuse(name);
  };
  const mode_t created = 0666 & ~current_umask();
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto &where = destinations[k];
    if (where.in_place) continue;
    std::string temporary = where.path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) fail(where.name);
    temporaries[k] = temporary;
    // mkstemp makes the file 0600; the set is made as any other file is.
    if (!closed(fd,
                fchmod(fd, where.mode.value_or(created)) == 0 && write_all(fd, files[k].second))) {
      fail(where.name);
    }
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto &where = destinations[k];
    if (!where.in_place) continue;
    // Interrupted while a FIFO waits for its reader, the run is given up.
    const int fd = open(where.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(where.name);
    if (!closed(fd, write_all(fd, files[k].second))) fail(where.name);
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (temporaries[k].empty()) continue;
    if (std::rename(temporaries[k].c_str(), destinations[k].path.c_str()) != 0) {
      fail(destinations[k].name);
    }
    temporaries[k].clear();
  }
}

bool stdout_written() {
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout;
  int error = failed ? errno : 0;
  if (std::fclose(stdout) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (!failed) return true;
  std::cerr << "multiexample-timeline: cannot write standard output"
            << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
  return false;
}

}  // namespace views
