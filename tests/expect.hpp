// SPDX-License-Identifier: MIT
// Checks of the program's standard output, shared by the tests. The main
// thread's lines (announcements, error line) come in a fixed order; each
// worker's greeting may land anywhere after its own announcement.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace expect {

// The worker index of an announcement or a greeting, if line is one.
std::optional<int> announced(const std::string &line);
std::optional<int> greeted(const std::string &line);

// A complete run: four announcements 0 to 3 in order, one greeting per
// worker after its own announcement, nothing else, every line whole.
::testing::AssertionResult normal_output(const std::string &out);

// A run whose start of worker `refused` failed with `code`: announcements 0
// to `refused`, then the error line as the main thread's next line, then
// nothing from the main thread; greetings only from workers that were made.
::testing::AssertionResult refused_output(const std::string &out, int refused, int code);

// Whether any two of these spans of time (start, end) overlap: two threads
// running at once.
bool any_overlap(std::vector<std::pair<double, double>> spans);

}  // namespace expect
