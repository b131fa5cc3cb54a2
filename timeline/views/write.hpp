// SPDX-License-Identifier: MIT
// The files a run is written to, as a set, the way coreutils writes files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace views {

// Refuses (timeline::Failure, "cannot write NAME: why") a name that cannot
// be written: its directory missing or not writable, a directory in its
// place. Called before the run too, so that a mistake costs no run.
void check_outputs(const std::vector<std::string> &names);

// A regular file, or a name not there yet, is written to a temporary file
// beside it (beside its target, for a symbolic link) and renamed into place
// only once every file of the set is whole; a device or FIFO is written in
// place, after those are whole. New files get 0666 less the umask, a
// replaced one keeps its permissions. An error (timeline::Failure) removes
// the temporaries and replaces nothing.
void write_outputs(const std::vector<std::pair<std::string, std::string>> &files);

// Standard output flushed and closed: the summary is an output too, and one
// that a full disk or a closed pipe lost is an error (said on standard
// error), as coreutils' close_stdout makes it.
bool stdout_written();

}  // namespace views
