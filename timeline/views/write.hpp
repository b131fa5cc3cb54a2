// SPDX-License-Identifier: MIT
// The files a run is written to, as a set.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace views {

// Each file is written next to where it belongs and renamed into place
// only once all are whole: an error (timeline::Failure) leaves none
// half-written.
void write_outputs(const std::vector<std::pair<std::string, std::string>> &files);

}  // namespace views
