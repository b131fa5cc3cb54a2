// SPDX-License-Identifier: MIT
// The page for every reader: axe-core's rules (WCAG 2.1 A and AA, and its
// best practices) find nothing in it, in the light colour scheme or the
// dark, as opened, with an event or a line selected and with the events'
// table open, and each shape of the lanes stands out from their
// background; at 800, 1280 and 1920 px wide it never scrolls sideways, its
// panes never overlap and no text runs out of its box; and its events'
// table says what the lanes show. Two pages: the
// demonstration's, redrawn from its committed trace, and a learner's whose
// waits have long calls to write (tests/learners/h3b_cond.c).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

#ifdef HAVE_TIMELINE
using harness::ScratchDir;
using harness::slurp;

const std::string tool = TIMELINE_PATH;
const std::string source_dir = SOURCE_DIR;

std::optional<std::string> unavailable() {
  if (auto why = harness::no_timeline()) return why;
  if (std::string(NODE_EXECUTABLE_PATH).empty() || std::string(CHROMIUM_PATH).empty()) {
    return "node or chromium not found: install Debian's nodejs, node-ws and chromium "
           "(tools/setup browser)";
  }
  return {};
}

class TimelinePageAccess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unavailable()) return;
    dir_ = new ScratchDir;
    demonstration_ = harness::execute({tool, "--trace", source_dir + "/docs/timeline.trace",
                                       "--sched", source_dir + "/docs/timeline.sched", "--output",
                                       *dir_ / "demonstration"});
    learner_ = harness::execute(
        {tool, "--program", std::string(LEARNERS_DIR) + "/h3b_cond", "--output", *dir_ / "waits"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (const auto why = unavailable()) GTEST_SKIP() << *why;
    ASSERT_EQ(demonstration_.exit_code(), 0) << demonstration_.err;
    ASSERT_EQ(learner_.exit_code(), 0) << learner_.err;
  }
  static std::string output(const std::string &name) { return *dir_ / name; }
  static harness::Result check(const std::string &script, const std::vector<std::string> &args) {
    std::vector<std::string> command = {NODE_EXECUTABLE_PATH,
                                        source_dir + "/tests/devtools/" + script};
    command.insert(command.end(), args.begin(), args.end());
    return harness::execute(command, {.env = {"CHROMIUM=" + std::string(CHROMIUM_PATH)}});
  }

 private:
  static inline ScratchDir *dir_ = nullptr;
  static inline harness::Result demonstration_;
  static inline harness::Result learner_;
};

TEST_F(TimelinePageAccess, AxeFindsNoViolationInEitherScheme) {
  const auto pages = {output("demonstration.html"), output("waits.html")};
  const auto checked = check("axe.mjs", pages);
  EXPECT_EQ(checked.exit_code(), 0) << checked.out << checked.err;
  for (const auto &page : pages) {
    for (const std::string scheme : {" (light): ", " (dark): "}) {
      std::string said = page;
      said += scheme;
      EXPECT_NE(checked.out.find(said), std::string::npos)
          << page << " not checked in the " << scheme << " scheme: " << checked.out;
    }
  }
  EXPECT_EQ(checked.err, "");
}

// The lanes in words: the events' table, opened, says what each mark says,
// selects the event of a row and marks the row of a selected event, and
// follows a zoom.
TEST_F(TimelinePageAccess, TheEventsTableSaysWhatTheLanesShow) {
  for (const std::string name : {"demonstration", "waits"}) {
    const auto checked = check("table.mjs", {output(name + ".html")});
    EXPECT_EQ(checked.exit_code(), 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("each as its mark says it"), std::string::npos) << checked.out;
  }
}

TEST_F(TimelinePageAccess, EveryWidthFitsWithoutOverlapOrSidewaysScroll) {
  for (const std::string name : {"demonstration", "waits"}) {
    const auto checked = check("widths.mjs", {output(name + ".html"), output(name + "-width")});
    EXPECT_EQ(checked.exit_code(), 0) << checked.out << checked.err;
    for (const std::string width : {"800", "1280", "1920"}) {
      EXPECT_NE(checked.out.find("widths check: " + width + " px: "), std::string::npos)
          << checked.out;
      std::string shot = name;
      shot += "-width-";
      shot += width;
      shot += ".png";
      EXPECT_EQ(slurp(output(shot)).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
  }
}
#endif

}  // namespace
