// SPDX-License-Identifier: MIT
// A learner's thread makes a thread of its own and joins it
// (tests/learners/h8_nested.c): the tool tells the second thread as one of
// the run's, made and joined by the first, not by the main thread, in the
// JSON (its track, the creation's flow from its creator's track at the
// creator's line, the join on the joiner's track), the picture, the page
// (and the page in Chromium) and the summary. Lines are found by their
// marker comments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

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

// "h8_nested.c:LINE" for the line of the fixture's source that holds the
// marker comment.
std::string place_of(const std::string &marker) {
  const std::string source = std::string(SOURCE_DIR) + "/tests/learners/h8_nested.c";
  std::ifstream in(source);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find("/* " + marker + " */") != std::string::npos) {
      return "h8_nested.c:" + std::to_string(number);
    }
  }
  ADD_FAILURE() << "no marker " << marker << " in " << source;
  return "no line";
}

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.ends_with(suffix);
}

// The one event of this phase, category and name; a failure where there
// is none or more than one.
json only(const json &trace, const std::string &ph, const std::string &cat,
          const std::string &name) {
  json found;
  int count = 0;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("ph", "") == ph && e.value("cat", "") == cat && e.value("name", "") == name) {
      found = e;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << ph << " " << cat << " " << name;
  return found;
}

// The start of the flow of this category that ends on `tid`, and its end.
std::pair<json, json> flow_into(const json &trace, const std::string &cat, long tid) {
  for (const auto &f : trace["traceEvents"]) {
    if (f.value("ph", "") != "f" || f.value("cat", "") != cat || f.value("tid", 0L) != tid) {
      continue;
    }
    for (const auto &s : trace["traceEvents"]) {
      if (s.value("ph", "") == "s" && s.value("cat", "") == cat && s["id"] == f["id"]) {
        return {s, f};
      }
    }
  }
  ADD_FAILURE() << "no " << cat << " flow into " << tid;
  return {json::object(), json::object()};
}

TEST(TimelineNested, AThreadMadeAndJoinedByAnotherIsTheRunsMadeAndJoinedByItsCreator) {
  if (const auto why = harness::not_native()) GTEST_SKIP() << *why;
  if (tool.empty()) GTEST_SKIP() << "the timeline tool is not built here";
  const ScratchDir dir;
  const auto result = harness::execute(
      {tool, "--program", std::string(LEARNERS_DIR) + "/h8_nested", "-o", dir / "run"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "run.json"));

  // Three tracks of the program's, named in the order made.
  std::map<std::string, long> tids;
  for (const auto &e : trace["traceEvents"]) {
    if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name" &&
        e.value("pid", 0L) == trace["traceEvents"][0].value("pid", 0L)) {
      tids[e["args"].value("name", "")] = e.value("tid", 0L);
    }
  }
  ASSERT_EQ(tids.size(), 3U) << trace.dump();
  ASSERT_TRUE(tids.contains("main") && tids.contains("thread 2") && tids.contains("thread 3"));
  const long main = tids["main"];
  const long maker = tids["thread 2"];
  const long helper = tids["thread 3"];

  // Each creation on its creator's track at its creator's line, its flow
  // from there to the new thread's track.
  const struct {
    const char *made;
    long by;
    long tid;
    const char *marker;
  } creations[] = {
      {"thread 2", main, maker, "main makes maker"},
      {"thread 3", maker, helper, "maker makes helper"},
  };
  for (const auto &c : creations) {
    SCOPED_TRACE(c.made);
    const auto created = only(trace, "I", "create", std::string("create ") + c.made);
    EXPECT_EQ(created.value("tid", 0L), c.by);
    EXPECT_TRUE(ends_with(created["args"].value("source", ""), place_of(c.marker)))
        << created.dump();
    const auto flow = flow_into(trace, "create", c.tid);
    EXPECT_EQ(flow.first.value("tid", 0L), c.by);
    EXPECT_EQ(flow.first.value("ts", -1L), created.value("ts", -2L));
  }

  // Each join a wait on its joiner's track at its line, woken by the
  // joined thread's exit; and no wait of its own beside it.
  const struct {
    const char *name;
    long by;
    long joined;
    const char *marker;
  } joins[] = {
      {"pthread_join(thread 2)", main, maker, "main joins maker"},
      {"pthread_join(thread 3)", maker, helper, "maker joins helper"},
  };
  for (const auto &j : joins) {
    SCOPED_TRACE(j.name);
    const auto join = only(trace, "X", "join", j.name);
    EXPECT_EQ(join.value("tid", 0L), j.by);
    EXPECT_TRUE(ends_with(join["args"].value("source", ""), place_of(j.marker))) << join.dump();
    EXPECT_GT(join.value("dur", 0L), 0);
    bool woken = false;
    for (const auto &e : trace["traceEvents"]) {
      if (e.value("ph", "") != "f" || e.value("cat", "") != "join" || e.value("tid", 0L) != j.by) {
        continue;
      }
      woken = woken || e.value("ts", -1L) == join.value("ts", 0L) + join.value("dur", 0L);
    }
    EXPECT_TRUE(woken) << "the join's return is where a wake flow ends";
    for (const auto &e : trace["traceEvents"]) {
      EXPECT_FALSE(e.value("cat", "") == "wait" && e.value("name", "") == j.name) << e.dump();
    }
  }
  // The helper's wake flow starts at its own exit.
  EXPECT_EQ(flow_into(trace, "join", maker).first.value("tid", 0L), helper);

  // The picture draws the creation from the creator's lane, and says so.
  const auto svg = slurp(dir / "run.svg");
  EXPECT_NE(svg.find("<title>thread 2's clone3 makes thread 3 (tid " + std::to_string(helper)),
            std::string::npos);
  // The page puts the creation and the join on the creator's lane.
  const auto page = harness::page_data(slurp(dir / "run.html"));
  std::size_t on_maker = 0;
  for (const auto &e : page["events"]) {
    const bool made = e.value("kind", "") == "create" && e.value("child", 0L) == helper;
    const bool joined = e.value("kind", "") == "join" && e.value("worker", 0L) == helper;
    if (made || joined) {
      EXPECT_EQ(e.value("tid", 0L), maker) << e.dump();
      ++on_maker;
    }
  }
  EXPECT_EQ(on_maker, 2U);

  // The summary's row for the helper names its creator, and its join line
  // its joiner; the maker's, made by main, names none.
  // (The scheduler's table has rows of the same names, without tids.)
  // Appended a piece at a time: GCC 12 at -O3 sees an overlap in a
  // concatenation of temporaries that is none (-Wrestrict).
  auto is_row = [&line_tid = std::as_const(tids)](const std::string &line,
                                                  const std::string &name) {
    std::string tid = " ";
    tid += std::to_string(line_tid.at(name));
    tid += " ";
    return line.starts_with(name + " ") && line.find(tid) != std::string::npos;
  };
  std::istringstream out(result.out);
  bool row = false;
  bool joined = false;
  for (std::string line; std::getline(out, line);) {
    if (is_row(line, "thread 3")) {
      row = true;
      EXPECT_NE(line.find(" ms by thread 2 "), std::string::npos) << line;
    }
    if (is_row(line, "thread 2")) {
      EXPECT_EQ(line.find(" by "), std::string::npos) << line;
    }
    if (line.starts_with("pthread_join(thread 3) by thread 2: waited ")) joined = true;
    if (line.starts_with("pthread_join(thread 2)")) {
      EXPECT_TRUE(line.starts_with("pthread_join(thread 2): waited ")) << line;
    }
  }
  EXPECT_TRUE(row) << result.out;
  EXPECT_TRUE(joined) << result.out;

  // The page, opened in Chromium, draws the three lanes without a trouble.
  const std::string node = NODE_EXECUTABLE_PATH;
  // The browser group (tools/setup browser): tools/test does not install it.
  if (node.empty() || std::string(CHROMIUM_PATH).empty() ||
      !std::filesystem::exists("/usr/share/nodejs/ws")) {
    GTEST_SKIP() << "node, node-ws or chromium not found: install Debian's nodejs, node-ws and "
                    "chromium (tools/setup browser)";
  }
  const auto loaded = harness::execute({node, std::string(SOURCE_DIR) + "/tests/devtools/loads.mjs",
                                        dir / "run.html", dir / "page.png"});
  ASSERT_EQ(loaded.exit_code(), 0) << loaded.out << loaded.err;
  const auto drawn = json::parse(loaded.out);
  EXPECT_EQ(drawn["troubles"], json::array());
  EXPECT_EQ(drawn["lanes"], json::array({"main", "thread 2", "thread 3"}));
}
#endif

}  // namespace
