// SPDX-License-Identifier: MIT
// A module's file opened once for all of a trace's frames in it: a file
// that cannot be opened (not on this machine, [vdso]) is remembered as
// none, and its frames keep what the trace says of them.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>

namespace resolve {

template <typename File>
const File *opened(std::map<std::string, std::unique_ptr<File>> &files, const std::string &path) {
  auto found = files.find(path);
  if (found == files.end()) {
    std::unique_ptr<File> file;
    try {
      file = std::make_unique<File>(path);
    } catch (const std::exception &) {
      // None: the frame's own words stand.
    }
    found = files.emplace(path, std::move(file)).first;
  }
  return found->second.get();
}

}  // namespace resolve
