// SPDX-License-Identifier: MIT
#include "views/page/sources.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace timeline {

std::map<std::string, std::string> sources_of(const timeline::Run &run, const std::string &dir) {
  std::map<std::string, std::string> sources;
  auto add = [&](const timeline::Origin &origin) {
    for (const auto &frame : origin.stack) {
      // A name already in the map is skipped even if reading it failed, so a file is tried, and
      // complained of, once.
      if (frame.file.empty() || sources.contains(frame.file)) continue;
      // With dir "src", "a.c" is opened as "src/a.c"; "/x/a.c" stays as it is.
      const auto path =
          frame.file.front() == '/' || dir.empty() ? frame.file : dir + "/" + frame.file;
      std::ifstream in(path, std::ios::binary);
      // Saved at once, before the stream calls below can change errno.
      const int why = errno;
      std::ostringstream text;
      text << in.rdbuf();
      // True when the open failed; an empty file sets the fail bit on text, not on in, and passes
      // quietly.
      if (!in) {
        std::cerr << "multiexample-timeline: source " << path << " cannot be read ("
                  << std::strerror(why) << "): the page shows its lines by number only\n";
      }
      // Keyed by the frame's own name, not the path opened, to match the names origin_json writes.
      sources[frame.file] = in ? text.str() : std::string();
    }
  };
  for (const auto &line : run.lines) add(line.from);
  for (const auto &w : run.workers) {
    add(w.created_from);
    add(w.exited_from);
  }
  for (const auto &join : run.joins) add(join.from);
  add(run.ended_from);
  if (run.refused) add(run.refused->from);
  return sources;
}

}  // namespace timeline
