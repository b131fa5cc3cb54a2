// SPDX-License-Identifier: MIT
// Each program drawn in its own words: the demonstration's workers,
// greetings, counts and joins are its own, and another program gets only
// what its run shows (its threads by creation order, its joins where it
// waited); and a program of a thousand threads is drawn in lanes of
// groups, its JSON keeping every thread and event, its page loading in
// Chromium without an error.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "page_data.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>
#endif

namespace {

#ifdef HAVE_TIMELINE
namespace fs = std::filesystem;
using harness::ScratchDir;
using harness::slurp;
using nlohmann::json;

const std::string tool = TIMELINE_PATH;
const std::string learners = LEARNERS_DIR;

bool holds(const std::string &text, const std::string &word) {
  return text.find(word) != std::string::npos;
}

// The events of the JSON whose `key` is `value`.
std::size_t count_where(const json &trace, const std::string &key, const std::string &value) {
  std::size_t count = 0;
  for (const auto &event : trace["traceEvents"]) count += event.value(key, "") == value ? 1 : 0;
  return count;
}

// The summary's lines that name a join: "join 0: ..." or "pthread_join(...): ...".
std::vector<std::string> join_lines(const std::string &summary) {
  std::vector<std::string> found;
  for (const auto &line : harness::lines(summary)) {
    if (line.starts_with("join ") || line.starts_with("pthread_join(")) found.push_back(line);
  }
  return found;
}

// The demonstration, a learner's program, the same program under the
// demonstration's name (its stacks say whose source it is), and a script
// without threads: each run's summary and picture have their own words,
// and none of the other's.
TEST(TimelineWords, EachProgramIsDrawnInItsOwnWords) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  fs::copy_file(learners + "/h5_plain", dir / "multiexample-copy");
  fs::permissions(dir / "multiexample-copy", fs::perms::owner_all);
  {
    std::ofstream(dir / "script") << "#!/bin/sh\necho one line\n";
    fs::permissions(dir / "script", fs::perms::owner_all);
  }
  // "greet" is in the picture only where the start is short enough to be
  // zoomed (not under a sanitizer's slower start): the summary's column
  // says it in every run.
  const std::vector<std::string> demonstration = {"worker 0", "worker 3", "count"};
  const std::vector<std::string> plain = {"thread 2", "thread 3"};
  const std::vector<std::string> theirs = {"worker", "greet", "count", "workers joined"};
  const struct {
    const char *name;
    std::string program;
    bool demonstrated;
    std::vector<std::string> words;  // in the summary and the picture
    std::string ending;              // the picture's
  } cases[] = {
      {"the demonstration", MULTIEXAMPLE_PATH, true, demonstration, "All 4 workers joined; "},
      {"a learner's program", learners + "/h5_plain", false, plain, " 2 threads made, "},
      {"a learner's program named as the demonstration", dir / "multiexample-copy", false, plain,
       " 2 threads made, "},
      {"a script that makes no thread",
       dir / "script",
       false,
       {"main"},
       " 0 threads made, 0 joined with a wait; exit status 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = harness::execute({tool, "--program", c.program, "-o", dir / "run"});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    const auto svg = slurp(dir / "run.svg");
    const auto page = slurp(dir / "run.html");
    for (const auto &word : c.words) {
      EXPECT_TRUE(holds(result.out, word)) << word << " in\n" << result.out;
      EXPECT_TRUE(holds(svg, word)) << word;
    }
    EXPECT_EQ(holds(result.out, "greeted"), c.demonstrated) << result.out;
    const auto trace = json::parse(slurp(dir / "run.json"));
    EXPECT_EQ(count_where(trace, "cat", "count") > 0, c.demonstrated) << "count spans";
    EXPECT_EQ(harness::page_data(page).value("demonstration", true), c.demonstrated);
    for (const auto &line : join_lines(result.out)) {
      EXPECT_EQ(line.starts_with("join "), c.demonstrated) << line;
    }
    EXPECT_TRUE(holds(svg, c.ending)) << c.ending;
    if (c.demonstrated) continue;
    for (const auto &word : theirs) {
      EXPECT_FALSE(holds(result.out, word)) << word << " in\n" << result.out;
      EXPECT_FALSE(holds(svg, word)) << word;
    }
    for (const auto &event : trace["traceEvents"]) {
      const std::string name = event.value("name", "");
      EXPECT_FALSE(holds(name, "worker")) << name;
      if (name.starts_with("join") || name.starts_with("pthread_join")) {
        EXPECT_TRUE(name.starts_with("pthread_join(thread ")) << name;
      }
    }
  }
}

// A thousand threads: every thread and event in the JSON, the picture's
// and the summary's lanes grouped fifty to a lane with the main thread's
// apart, and the page, grouped too, loads in Chromium with no error and
// draws every event, those too close together as one mark.
TEST(TimelineWords, AThousandThreadsAreDrawnInGroupsAndKeptWhole) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto result =
      harness::execute({tool, "--program", learners + "/h5_many", "-o", dir / "many"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "many.json"));
  ASSERT_EQ(trace["otherData"]["status"], 0) << "every thread was made";
  // The process's threads, apart from the scheduler's CPU tracks.
  const auto pid = trace["traceEvents"][0]["pid"];
  std::size_t threads = 0;
  std::size_t creations = 0;
  for (const auto &event : trace["traceEvents"]) {
    threads += event.value("name", "") == "thread_name" && event["pid"] == pid ? 1 : 0;
    creations += event.value("name", "").starts_with("create thread ") ? 1 : 0;
  }
  EXPECT_EQ(threads, 1001U);
  EXPECT_EQ(creations, 1000U);
  EXPECT_EQ(count_where(trace, "name", "exit(0)"), 1000U);
  EXPECT_EQ(count_where(trace, "cat", "output"), 100U) << "every tenth thread's line";

  const auto svg = slurp(dir / "many.svg");
  EXPECT_TRUE(holds(svg, "1000 threads in 20 lanes of 50, in the order made")) << "the caption";
  EXPECT_TRUE(holds(svg, ">threads 2-51</text>"));
  EXPECT_TRUE(holds(svg, ">threads 952-1001</text>"));
  EXPECT_FALSE(holds(svg, ">thread 500</text>")) << "no lane of its own";
  EXPECT_TRUE(holds(result.out, "\nthreads 2-51 ")) << result.out;
  EXPECT_FALSE(holds(result.out, "\nthread 500 ")) << result.out;

  const std::string node = NODE_EXECUTABLE_PATH;
  // The browser group (tools/setup browser): tools/test does not install it.
  if (node.empty() || std::string(CHROMIUM_PATH).empty() ||
      !std::filesystem::exists("/usr/share/nodejs/ws")) {
    GTEST_SKIP() << "node, node-ws or chromium not found: install Debian's nodejs, node-ws and "
                    "chromium (tools/setup browser)";
  }
  const auto loaded = harness::execute({node, std::string(SOURCE_DIR) + "/tests/devtools/loads.mjs",
                                        dir / "many.html", dir / "page.png"});
  ASSERT_EQ(loaded.exit_code(), 0) << loaded.out << loaded.err;
  const auto page = json::parse(loaded.out);
  EXPECT_EQ(page["troubles"], json::array());
  ASSERT_EQ(page["lanes"].size(), 21U) << page["lanes"];
  EXPECT_EQ(page["lanes"][0], "main");
  EXPECT_EQ(page["lanes"][1], "threads 2-51");
  EXPECT_EQ(page["rows"], page["lanes"]) << "a row of the replay for each lane";
  // Every event in a mark, its own or one that holds it with those too
  // close to it to draw apart: the main thread's thousand creations are
  // more than its lane has pixels.
  EXPECT_EQ(page["held"], page["events"]);
  EXPECT_EQ(page["ids"], page["marks"]) << "no event in two marks";
  EXPECT_GT(page["merged"], 0);
  EXPECT_LT(page["marks"], page["events"]);
  // The line of the thousand creations lists the first hundred, and says
  // how many more it made.
  ASSERT_TRUE(page["line"].is_object()) << page["line"];
  EXPECT_GE(page["line"]["made"], 1000);
  EXPECT_EQ(page["line"]["listed"], 100);
  EXPECT_EQ(page["line"]["more"], "and " + std::to_string(page["line"]["made"].get<int>() - 100) +
                                      " more, marked in the lanes.");
  // By keyboard, a few stops of Tab for its two thousand events, and the keys work
  // on grouped lanes.
  const auto keyboard =
      harness::execute({node, std::string(SOURCE_DIR) + "/tests/devtools/keys.mjs",
                        dir / "many.html", dir / "keyboard"});
  EXPECT_EQ(keyboard.exit_code(), 0) << keyboard.out << keyboard.err;
  std::smatch stops;
  ASSERT_TRUE(
      std::regex_search(keyboard.out, stops, std::regex("(\\d+) stops of Tab for \\d+ marks")))
      << keyboard.out;
  EXPECT_LE(std::stoi(stops[1]), 30) << keyboard.out;
}

#endif  // HAVE_TIMELINE

}  // namespace
