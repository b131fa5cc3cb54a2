// SPDX-License-Identifier: MIT
// The build on a machine without the timeline tool's libraries: the
// program is built and runs, and configuring says in one line what the
// tool would need; only the test suite, which tests the tool, refuses.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "expect.hpp"
#include "harness.hpp"

namespace {

// pkg-config finds nothing there: neither libdw nor libtracefs.
const std::string no_packages = "PKG_CONFIG_LIBDIR=/nonexistent";

harness::Result configure(const harness::ScratchDir &dir, const std::string &testing) {
  return harness::execute({CMAKE_COMMAND, "-S", SOURCE_DIR, "-B", dir / "build",
                           "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=" + testing},
                          {.env = {no_packages}});
}

TEST(Build, WithoutTheTimelinesLibrariesTheProgramIsBuiltAndOneLineSaysWhy) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  const harness::ScratchDir dir;
  const auto configured = configure(dir, "OFF");
  ASSERT_EQ(configured.exit_code(), 0) << configured.out << configured.err;
  const std::regex says(
      "The timeline tool is not built: it needs Debian's libdw-dev libtracefs-dev \\(tools/setup "
      "timeline installs them\\)");
  std::size_t lines = 0;
  for (const auto &line : harness::lines(configured.out + configured.err)) {
    if (line.find("timeline") != std::string::npos) {
      ++lines;
      EXPECT_TRUE(std::regex_search(line, says)) << line;
    }
  }
  EXPECT_EQ(lines, 1U) << configured.out;

  const auto built = harness::execute(
      {CMAKE_COMMAND, "--build", dir / "build", "--target", "multiexample", "--parallel", "2"},
      {.env = {no_packages}});
  ASSERT_EQ(built.exit_code(), 0) << built.out << built.err;
  const auto ran = harness::run({.program = dir / "build/multiexample"});
  EXPECT_EQ(ran.exit_code(), 0);
  EXPECT_TRUE(expect::normal_output(ran.out));
  // The tool's target says what it needs instead of building.
  const auto tool = harness::execute(
      {CMAKE_COMMAND, "--build", dir / "build", "--target", "multiexample-timeline"},
      {.env = {no_packages}});
  EXPECT_NE(tool.exit_code(), 0);
}

TEST(Build, TheTestSuiteNamesTheTimelinesMissingPackages) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  const harness::ScratchDir dir;
  const auto configured = configure(dir, "ON");
  EXPECT_NE(configured.exit_code(), 0);
  const auto said = std::regex_replace(configured.err, std::regex(R"(\s+)"), " ");
  EXPECT_NE(said.find("The tests need the timeline tool's packages: install Debian's libdw-dev "
                      "libtracefs-dev"),
            std::string::npos)
      << said;
}

}  // namespace
