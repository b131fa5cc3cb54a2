// SPDX-License-Identifier: MIT
// The timeline tool draws a program's waits in calls and who woke them: in
// the picture, each wait a span on its thread's lane that names its call,
// object and line, and each wake an arrow from the waker's call; in the
// page, the same waits and wakes among the events, tied to their lines,
// which a reader selects and follows from one to the other. The program is
// a learner's (tests/learners/h3b_cond.c): two workers wait at a gate that
// the main thread opens for both with one broadcast, once the kernel shows
// each asleep in its wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_data.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>
#endif

namespace {

#ifdef HAVE_TIMELINE
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;
const std::string learner = std::string(LEARNERS_DIR) + "/h3b_cond";
const std::string learner_source = std::string(SOURCE_DIR) + "/tests/learners/h3b_cond.c";

// The code of that line, without its comment: what the page must mark.
std::string code_at(int number) {
  auto line = harness::lines(slurp(learner_source)).at(static_cast<std::size_t>(number) - 1);
  line = line.substr(0, line.find("/*"));
  line = line.substr(line.find_first_not_of(' '));
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

std::string unescaped(std::string text) {
  for (const auto &[from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&quot;", "\""},
                                 {"&amp;", "&"}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The tooltips of the picture's elements of one kind ("rect", "line"),
// each the <title> the element holds.
std::vector<std::string> titles_of(const std::string &svg, const std::string &element) {
  std::vector<std::string> titles;
  const std::regex titled("<" + element + " [^>]*><title>([^<]*)</title></" + element + ">");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), titled); it != std::sregex_iterator();
       ++it) {
    titles.push_back(unescaped((*it)[1]));
  }
  return titles;
}

bool ends_with_line(const std::string &text, int line) {
  return text.ends_with("h3b_cond.c:" + std::to_string(line));
}

class TimelineWaitsView : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (harness::no_timeline()) return;
    dir_ = new ScratchDir;
    result_ = harness::execute({tool, "--program", learner, "--output", *dir_ / "run"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
    ASSERT_EQ(result_.exit_code(), 0) << result_.err;
    ASSERT_NE(wait_line, 0) << "no wait marked in " << learner_source;
    ASSERT_NE(wake_line, 0) << "no broadcast marked in " << learner_source;
  }
  static std::string output(const std::string &suffix) { return *dir_ / ("run" + suffix); }

  const int wait_line = harness::marked_line(learner_source, "the workers wait at the gate");
  const int wake_line = harness::marked_line(learner_source, "main opens the gate");

 private:
  static inline ScratchDir *dir_ = nullptr;
  static inline harness::Result result_;
};

// Each worker's wait is a span on its lane whose tooltip names the call
// with its object, as the program wrote it, and the line; the broadcast an
// arrow from the main thread to each wait it ended, naming the call and
// its line; the legend names both.
TEST_F(TimelineWaitsView, ThePictureDrawsEachWaitAndTheBroadcastThatEndedIt) {
  const auto svg = slurp(output(".svg"));
  EXPECT_EQ(harness::execute({XMLLINT_PATH, "--noout", output(".svg")}).exit_code(), 0);
  const auto rendered = harness::execute({RSVG_CONVERT_PATH, output(".svg"), "-o", output(".png")});
  EXPECT_EQ(rendered.exit_code(), 0) << rendered.err;

  std::set<std::string> waited;  // the workers with a span at the gate
  for (const auto &title : titles_of(svg, "rect")) {
    // The wait at the gate, not the wait to re-take the lock after it
    // ("pthread_cond_wait(&gate) re-locking &lock"), which the unlock ends.
    const std::regex span(
        R"(^(thread \d+): pthread_cond_wait\(&gate\) \(futex\) waits [0-9.]+ ms from )");
    std::smatch m;
    if (!std::regex_search(title, m, span)) continue;
    EXPECT_TRUE(ends_with_line(title, wait_line)) << title;
    EXPECT_NE(title.find("until main's pthread_cond_broadcast(&gate) woke it"), std::string::npos)
        << title;
    waited.insert(m[1]);
  }
  EXPECT_EQ(waited, (std::set<std::string>{"thread 2", "thread 3"})) << svg;

  std::set<std::string> woken;  // the workers an arrow from the broadcast reaches
  for (const auto &title : titles_of(svg, "line")) {
    const std::regex arrow(
        R"(^main's pthread_cond_broadcast\(&gate\) at [0-9.]+ ms wakes (thread \d+)'s pthread_cond_wait\(&gate\))");
    std::smatch m;
    if (!std::regex_search(title, m, arrow)) continue;
    EXPECT_TRUE(ends_with_line(title, wake_line)) << title;
    woken.insert(m[1]);
  }
  EXPECT_EQ(woken, waited) << "one arrow to each wait the broadcast ended";

  EXPECT_NE(svg.find(">waits in a call (its call and object above it)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">wakes a waiting thread: from its call to the wait's end</text>"),
            std::string::npos);
}

// The page's data holds each wait at the gate, with its call, object,
// line and ending, and the broadcast's wake of it, tied by the wait's
// index.
TEST_F(TimelineWaitsView, ThePageHoldsEachWaitAndItsWake) {
  const auto data = harness::page_data(slurp(output(".html")));
  ASSERT_TRUE(data.is_object());
  std::set<long> workers;
  for (const auto &thread : data["threads"]) {
    if (thread["tid"] != data["pid"]) workers.insert(thread["tid"].get<long>());
  }
  std::set<long> waited;
  for (const auto &wait : data["events"]) {
    if (wait["kind"] != "block" || wait["code"] != "pthread_cond_wait(&gate)") continue;
    SCOPED_TRACE(wait.dump());
    EXPECT_TRUE(workers.contains(wait["tid"].get<long>()));
    EXPECT_EQ(wait["call"], "pthread_cond_wait");
    EXPECT_EQ(wait["object"], "gate");
    EXPECT_EQ(wait["origin"]["line"], wait_line);
    EXPECT_EQ(wait["ended"], "woken");
    EXPECT_LT(wait["start"].get<long>(), wait["end"].get<long>());
    const auto wakes =
        std::count_if(data["events"].begin(), data["events"].end(), [&](const json &e) {
          return e["kind"] == "woken" && e["block"] == wait["block"] && e["tid"] == data["pid"] &&
                 e["wakes"] == wait["tid"] && e["code"] == "pthread_cond_broadcast(&gate)" &&
                 e["origin"]["line"] == wake_line && e["start"] <= wait["end"];
        });
    EXPECT_EQ(wakes, 1) << "the broadcast woke it";
    waited.insert(wait["tid"].get<long>());
  }
  EXPECT_EQ(waited, workers) << "each worker waited at the gate";
}

// The page in a browser, from file://: no console error; a worker's wait
// selected marks its line and names its waker, whose button goes to the
// broadcast's line and back; the replay inside the wait shows the worker
// asleep in the call at its line.
TEST_F(TimelineWaitsView, ThePageLetsTheReaderFollowAWaitToItsWaker) {
  if (std::string(NODE_EXECUTABLE_PATH).empty() || std::string(CHROMIUM_PATH).empty()) {
    GTEST_SKIP() << "node or chromium not found: install Debian's nodejs, node-ws and chromium";
  }
  const auto checked = harness::execute(
      {NODE_EXECUTABLE_PATH, std::string(SOURCE_DIR) + "/tests/devtools/waits.mjs", output(".html"),
       output("-page.png"), "pthread_cond_wait(&gate)", code_at(wait_line), code_at(wake_line)},
      {.env = {"CHROMIUM=" + std::string(CHROMIUM_PATH)}});
  EXPECT_EQ(checked.exit_code(), 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("waits check: thread "), std::string::npos) << checked.out;
  EXPECT_EQ(slurp(output("-page.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
}
#endif

}  // namespace
