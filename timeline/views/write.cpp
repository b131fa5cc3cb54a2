// SPDX-License-Identifier: MIT
#include "views/write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "errors.hpp"

namespace views {

void write_outputs(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<std::string> temporaries;
  auto fail = [&temporaries](const std::string &path) {
    const auto message = timeline::system_error("cannot write " + path);
    for (const auto &t : temporaries) std::remove(t.c_str());
    throw timeline::Failure(message);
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

}  // namespace views
