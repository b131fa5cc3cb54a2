// SPDX-License-Identifier: MIT
// The timeline tool from outside: it traces a live run and draws it, draws
// a recorded refused run, and refuses bad input with one line, leaving no
// half-written picture or trace behind.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expect.hpp"
#include "harness.hpp"

#ifdef HAVE_TIMELINE
#include <nlohmann/json.hpp>

#include "read/reading.hpp"
#endif

namespace {

// Every test here runs the timeline tool, which is built only where it can
// trace the program (not in a cross build).
#ifdef HAVE_TIMELINE
namespace fs = std::filesystem;

const std::string tool = TIMELINE_PATH;

using harness::ScratchDir;
using harness::slurp;

using nlohmann::json;

std::vector<json> events_where(const json &trace, const std::string &key,
                               const std::string &value) {
  std::vector<json> found;
  for (const auto &event : trace["traceEvents"]) {
    if (event.contains(key) && event[key] == value) found.push_back(event);
  }
  return found;
}

std::string one_decimal(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// The one line that says the picture has no scheduler view, and why, if
// that is all the tool said.
std::optional<std::string> no_scheduler_view(const std::string &err) {
  const auto said = harness::lines(err);
  if (said.size() == 1 && said[0].rfind("multiexample-timeline: no scheduler view: ", 0) == 0) {
    return said[0];
  }
  return {};
}

// The number of the program's line that holds this code (not in a comment).
long line_in_program(const std::string &code) {
  const auto text =
      harness::lines(slurp(std::string(SOURCE_DIR) + "/exit-demo/pthread/multiexample.cpp"));
  const auto at = std::find_if(text.begin(), text.end(), [&](const std::string &line) {
    return line.find(code) != std::string::npos && line.find("//") > line.find(code);
  });
  return at == text.end() ? 0 : at - text.begin() + 1;
}

TEST(Timeline, DrawsALiveRunAsPictureTraceEventsAndSummary) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (std::string(RSVG_CONVERT_PATH).empty() || std::string(XMLLINT_PATH).empty()) {
    FAIL() << "rsvg-convert or xmllint not found: install Debian's librsvg2-bin and libxml2-utils";
  }
  const ScratchDir dir;
  const auto result = harness::execute({tool, "--program", harness::program(), "--output",
                                        dir / "run", "--save-trace", dir / "run.trace"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_TRUE(result.err.empty() || no_scheduler_view(result.err)) << result.err;

  // The picture: well-formed XML that a real renderer draws, with the
  // program's lines as real text.
  EXPECT_EQ(harness::execute({XMLLINT_PATH, "--noout", dir / "run.svg"}).exit_code(), 0);
  const auto rendered =
      harness::execute({RSVG_CONVERT_PATH, dir / "run.svg", "-o", dir / "run.png"});
  EXPECT_EQ(rendered.exit_code(), 0) << rendered.err;
  EXPECT_EQ(slurp(dir / "run.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto svg = slurp(dir / "run.svg");
  for (int k = 0; k < 4; ++k) {
    EXPECT_NE(svg.find(">Main here. Creating thread " + std::to_string(k) + "</text>"),
              std::string::npos);
    EXPECT_NE(svg.find(">Hello World. Greetings from thread " + std::to_string(k) + "</text>"),
              std::string::npos);
  }

  // The trace events: five named threads, four counts and exits, and one
  // flow from an exit to each join that waited.
  const auto trace = json::parse(slurp(dir / "run.json"));
  std::map<long, std::string> names;
  for (const auto &event : events_where(trace, "name", "thread_name")) {
    if (event["pid"] == events_where(trace, "name", "process_name").front()["pid"]) {
      names[event["tid"]] = event["args"]["name"];
    }
  }
  ASSERT_EQ(names.size(), 5U);
  const auto counts = events_where(trace, "cat", "count");
  const auto exits = events_where(trace, "name", "exit(0)");
  EXPECT_EQ(counts.size(), 4U);
  EXPECT_EQ(exits.size(), 4U);
  std::vector<json> waits;
  for (const auto &event : events_where(trace, "cat", "join")) {
    if (event["ph"] == "X") waits.push_back(event);
  }
  EXPECT_GE(waits.size(), 1U) << "join 0 always waits: worker 0 is still counting";
  std::map<std::string, int> flows;  // "join s", "create f"
  for (const auto &event : trace["traceEvents"]) {
    if (event["ph"] == "s" || event["ph"] == "f") {
      ++flows[event["cat"].get<std::string>() + " " + event["ph"].get<std::string>()];
    }
  }
  EXPECT_EQ(flows["join s"], static_cast<int>(waits.size()));
  EXPECT_EQ(flows["join f"], static_cast<int>(waits.size()));
  EXPECT_EQ(flows["create s"], 4) << "a flow from each clone3 to its thread";
  EXPECT_EQ(flows["create f"], 4);

  // Each event names the line of the program that made it, found in the
  // program's own debug information: the line that holds its call. The
  // tool runs here, outside the project, and names the file in full: the
  // program's source, or a copy of it (the mutants of tests/mutants.sh).
  auto made_by = [&](const json &event, const std::string &code) {
    const std::string source = event["args"].value("source", "");
    std::string want = ".cpp:";
    want += std::to_string(line_in_program(code));
    EXPECT_TRUE(source.size() > want.size() &&
                source.compare(source.size() - want.size(), want.size(), want) == 0)
        << event << " is not from " << want;
  };
  for (const auto &exit : exits) made_by(exit, "syscall(SYS_exit, 0)");
  for (const auto &create : events_where(trace, "cat", "create")) {
    if (create["tid"] == create["pid"] && create["ph"] == "I") made_by(create, "pthread_create(");
  }
  for (const auto &line : events_where(trace, "cat", "output")) {
    const bool greeting = line["name"].get<std::string>().rfind("Hello World", 0) == 0;
    made_by(line, greeting ? "printf(\"Hello World" : "printf(\"Main here");
  }

  // The summary tells the same numbers.
  for (const auto &count : counts) {
    const std::string worker = names[count["tid"]];
    const std::regex row("^" + worker + R"( +(\d+) +[0-9.]+ ms +[0-9.]+ ms +([0-9.]+) ms )");
    std::smatch m;
    bool found = false;
    for (const auto &line : harness::lines(result.out)) {
      if (std::regex_search(line, m, row)) {
        found = true;
        EXPECT_EQ(std::stol(m[1]), count["tid"].get<long>()) << line;
        EXPECT_EQ(m[2], one_decimal(count["dur"].get<double>() / 1000)) << line;
      }
    }
    EXPECT_TRUE(found) << worker << " in\n" << result.out;
  }
  for (const auto &wait : waits) {
    const std::string expected = "join " + std::to_string(wait["args"]["index"].get<int>()) +
                                 ": waited " + one_decimal(wait["dur"].get<double>() / 1000) +
                                 " ms";
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " in\n" << result.out;
  }
  EXPECT_NE(result.out.find(dir / "run.svg"), std::string::npos) << "says where the picture went";
}

TEST(Timeline, DrawsARefusedRunWithoutTheWorkersThatWereNeverMade) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto result = harness::execute(
      {tool, "--trace", std::string(FIXTURES_DIR) + "/refused.trace", "--output", dir / "refused"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "refused.json"));
  EXPECT_EQ(events_where(trace, "name", "thread_name").size(), 3U) << "main, workers 0 and 1";
  EXPECT_EQ(events_where(trace, "name", "Oops. pthread_create returned error code 11").size(), 1U);
  EXPECT_EQ(events_where(trace, "name", "exit_group(255)").size(), 1U);
  EXPECT_EQ(events_where(trace, "name", "create worker 2 refused").size(), 1U);
  EXPECT_EQ(events_where(trace, "cat", "join").size(), 0U);
  EXPECT_NE(result.out.find("clone3 refused"), std::string::npos) << result.out;
  EXPECT_NE(slurp(dir / "refused.svg").find("refused: EAGAIN</text>"), std::string::npos);
}

// Each worker's slices on a CPU, from the JSON's CPU tracks.
std::map<std::string, std::vector<std::pair<double, double>>> on_cpu(const json &trace) {
  std::map<std::string, std::vector<std::pair<double, double>>> slices;
  for (const auto &event : events_where(trace, "cat", "sched")) {
    const std::string name = event["name"];
    if (name.rfind("worker ", 0) != 0) continue;
    const double ts = event["ts"];
    slices[name].emplace_back(ts, ts + event["dur"].get<double>());
  }
  return slices;
}

// Whether two workers ran at once.
bool any_overlap(const std::map<std::string, std::vector<std::pair<double, double>>> &slices) {
  std::vector<std::pair<double, double>> all;
  for (const auto &[name, list] : slices) all.insert(all.end(), list.begin(), list.end());
  return expect::any_overlap(all);
}

// The milliseconds a CPU has spent so far on interrupts and, in a virtual
// machine, stolen by the host (/proc/stat's irq, softirq and steal, in
// clock ticks): time in which a task is on the CPU as the switches tell it,
// but which the kernel does not account to the task.
double unaccounted_ms(int cpu) {
  std::ifstream stat("/proc/stat");
  const std::string name = "cpu" + std::to_string(cpu);
  for (std::string line; std::getline(stat, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first != name) continue;
    std::vector<double> ticks(std::istream_iterator<double>(fields), {});
    if (ticks.size() < 8) return 0;
    return (ticks[5] + ticks[6] + ticks[7]) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Live, where perf can record: on one CPU the workers take turns, each
// getting at least the CPU time its count needs.
TEST(Scheduler, OnOneCpuTheWorkersTakeTurns) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const int cpu = harness::first_allowed_cpu();
  const ScratchDir dir;
  const double unaccounted_before = unaccounted_ms(cpu);
  const auto result = harness::execute({tool, "--program", harness::program(), "--cpus",
                                        std::to_string(cpu), "--output", dir / "one"});
  const double unaccounted = unaccounted_ms(cpu) - unaccounted_before;
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  if (const auto why = no_scheduler_view(result.err)) GTEST_SKIP() << *why;
  EXPECT_EQ(result.err, "");
  const auto trace = json::parse(slurp(dir / "one.json"));
  for (const auto &event : events_where(trace, "cat", "sched")) {
    EXPECT_EQ(event["args"]["cpu"], cpu) << event;
  }
  const auto slices = on_cpu(trace);
  ASSERT_EQ(slices.size(), 4U);
  EXPECT_FALSE(any_overlap(slices));
  for (const auto &[name, list] : slices) {
    double total = 0;
    for (const auto &[start, end] : list) total += end - start;
    // A billion increments, one a cycle at 6 GHz at the very most.
    EXPECT_GT(total, 1e6 / 6) << name;
  }
  EXPECT_NE(result.out.find("scheduler: aligned with strace on 8 writes"), std::string::npos)
      << result.out;
  // The workers' time on CPU, from the switches, against the CPU time the
  // kernel accounted to them (the sum wait4 reports is made of these). The
  // switches' time holds the CPU's interrupts and the host's steal too, which
  // a busy machine makes large: up to that much more, never less.
  double on_cpu = 0;
  double accounted = 0;
  const std::regex row(R"(^worker \d +([0-9.]+) ms .*\(kernel: ([0-9.]+) ms\)$)");
  for (const auto &line : harness::lines(result.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    on_cpu += std::stod(m[1]);
    accounted += std::stod(m[2]);
  }
  EXPECT_GT(accounted, 4 * 1000.0 / 6) << result.out;
  EXPECT_GE(on_cpu, accounted * 0.97) << result.out;
  EXPECT_LE(on_cpu, accounted * 1.03 + unaccounted)
      << result.out << "interrupts and steal on CPU " << cpu << ": " << unaccounted << " ms";
}

// Whether the workers of one live run happen to run at the same moment is
// the scheduler's choice (a busy machine may time-slice them all): the
// recorded pairs show them side by side (perf_test). What every live run
// on many CPUs must show is a machine's truth: no CPU runs two threads at
// once, each slice stands on the track of the CPU it ran on, and that is
// a CPU the run may use.
TEST(Scheduler, OnManyCpusNoCpuRunsTwoThreadsAtOnce) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
    GTEST_SKIP() << "fewer than two CPUs allowed here";
  }
  const ScratchDir dir;
  const auto result =
      harness::execute({tool, "--program", harness::program(), "--output", dir / "many"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  if (const auto why = no_scheduler_view(result.err)) GTEST_SKIP() << *why;
  const auto trace = json::parse(slurp(dir / "many.json"));
  std::map<int, std::vector<std::pair<double, double>>> by_cpu;
  for (const auto &event : events_where(trace, "cat", "sched")) {
    const int cpu = event["tid"];
    EXPECT_EQ(event["args"]["cpu"], cpu) << event;
    EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) << event;
    const double ts = event["ts"];
    by_cpu[cpu].emplace_back(ts, ts + event["dur"].get<double>());
  }
  for (const auto &[cpu, slices] : by_cpu) {
    EXPECT_FALSE(expect::any_overlap(slices)) << "CPU " << cpu << " ran two threads at once";
  }
  EXPECT_EQ(on_cpu(trace).size(), 4U) << "each worker ran";
}

// Copies of the program and the tool that another user may run, wherever
// the build tree lies (in a home directory only its owner may enter, say).
struct ForAnotherUser {
  ForAnotherUser() {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::copy_file(harness::program(), program);
    std::filesystem::copy_file(tool, timeline);
  }
  ScratchDir dir;
  std::string program = dir / "multiexample";
  std::string timeline = dir / "multiexample-timeline";
};

// What the tool said, less the lines about sources the other user may not
// read where the build tree lies (a home directory).
std::string said_but_sources(const std::string &err) {
  std::string said;
  for (const auto &l : harness::lines(err)) {
    if (l.rfind("multiexample-timeline: source ", 0) != 0) said += l + "\n";
  }
  return said;
}

// Root records the scheduler through the kernel's tracing file system, perf
// or none; anyone else needs perf, and without it the tool still draws the
// syscall view and says, in one line, what is missing.
TEST(Scheduler, WithoutPerfTheToolSaysWhatIsMissingAndDrawsTheRest) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir bin;
  std::filesystem::create_symlink(STRACE_PATH, bin / "strace");
  const std::string missing =
      "multiexample-timeline: no scheduler view: perf not found: install Debian's "
      "linux-perf package\n";
  {
    SCOPED_TRACE("as this user");
    const ScratchDir dir;
    const auto result =
        harness::execute({tool, "--program", harness::program(), "--output", dir / "run"},
                         {.env = {"PATH=" + bin.path()}});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    if (geteuid() == 0 && access("/sys/kernel/tracing/instances", W_OK) == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_NE(result.out.find("scheduler: aligned with strace on 8 writes"), std::string::npos)
          << result.out;
    } else {
      EXPECT_EQ(result.err.rfind(missing.substr(0, missing.size() - 1), 0), 0U) << result.err;
      EXPECT_EQ(result.out.find("scheduler"), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "run.svg"));
    EXPECT_TRUE(std::filesystem::exists(dir / "run.json"));
  }
  if (geteuid() == 0) {
    SCOPED_TRACE("as another user");
    const ForAnotherUser copies;
    std::filesystem::create_symlink(STRACE_PATH, copies.dir / "strace");
    const auto result = harness::execute(
        {copies.timeline, "--program", copies.program, "--output", copies.dir / "run"},
        {.env = {"PATH=" + copies.dir.path()}, .user = 65534});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(said_but_sources(result.err), missing);
    EXPECT_EQ(result.out.find("scheduler"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(copies.dir / "run.svg"));
  }
}

// The kernel's tracing file system and perf record the same events, and
// the tool reads both alike: the tracing file system's typed fields draw
// the run as the text saved of the same events (perf script's) redraws it.
TEST(Scheduler, PerfAndTheTracingFileSystemRecordTheSameEvents) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const std::string perf = PERF_PATH;
  if (geteuid() != 0 || perf.empty()) GTEST_SKIP() << "needs root and perf";
  const ScratchDir dir;
  std::map<std::string, std::set<std::string>> events;
  for (const std::string recorder : {"tracefs", "perf"}) {
    SCOPED_TRACE(recorder);
    const std::string saved = dir / recorder;
    std::vector<std::string> command = {
        tool,           "--program",      harness::program(), "--output",      saved,
        "--save-sched", saved + ".sched", "--save-trace",     saved + ".trace"};
    if (recorder == "perf") command.insert(command.end(), {"--perf", perf});
    const auto result = harness::execute(command);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    if (const auto why = no_scheduler_view(result.err)) GTEST_SKIP() << *why;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("scheduler: aligned with strace on 8 writes"), std::string::npos)
        << result.out;
    const std::string again = saved + "-redrawn";
    const auto redrawn = harness::execute(
        {tool, "--trace", saved + ".trace", "--sched", saved + ".sched", "--output", again});
    ASSERT_EQ(redrawn.exit_code(), 0) << redrawn.err;
    // The picture draws each thread's states, the JSON each CPU's tasks.
    for (const std::string drawing : {".svg", ".json"}) {
      EXPECT_TRUE(slurp(saved + drawing) == slurp(again + drawing))
          << drawing << ": the events as recorded and as saved differ";
    }
    const std::regex event(R"(^\s*-?\d+ \[\d+\]\s+\d+\.\d{9}:\s+([\w:]+): )");
    for (const auto &line : harness::lines(slurp(saved + ".sched"))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, event)) << line;
      events[recorder].insert(m[1]);
    }
  }
  // Whether the scheduler moves a thread to another CPU during a run is its
  // own choice: two runs may differ there. Every other kind happens in
  // every run (a switch, each thread's first wake-up, the joins' wakes and
  // their wakers' wakings, the exec, the kernel's accounting, the writes).
  for (auto &[recorder, kinds] : events) kinds.erase("sched:sched_migrate_task");
  EXPECT_EQ(events["tracefs"], events["perf"]);
  EXPECT_TRUE(events["tracefs"].contains("sched:sched_switch"));
  EXPECT_TRUE(events["tracefs"].contains("raw_syscalls:sys_enter"));
  EXPECT_TRUE(events["tracefs"].contains("sched:sched_waking"));
}

// The tracing instance keeps its own clock (switching it costs a grace
// period); the tool puts the events' times on the wall clock, which
// strace's -ttt reads, from two marks it makes around the run: the saved
// events lie within strace's run, not at the seconds since boot.
TEST(Scheduler, TheTracingFileSystemsEventsAreOnStracesClock) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for the tracing file system";
  const ScratchDir dir;
  const auto result =
      harness::execute({tool, "--program", harness::program(), "--output", dir / "run",
                        "--save-sched", dir / "run.sched", "--save-trace", dir / "run.trace"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  if (const auto why = no_scheduler_view(result.err)) GTEST_SKIP() << *why;
  const auto seconds_of = [](const std::string &text, const std::regex &time) {
    std::vector<double> at;
    for (const auto &line : harness::lines(text)) {
      std::smatch m;
      if (std::regex_search(line, m, time)) at.push_back(std::stod(m[1]));
    }
    return at;
  };
  const auto traced = seconds_of(slurp(dir / "run.trace"), std::regex(R"(^\d+ +(\d+\.\d{6}) )"));
  const auto recorded =
      seconds_of(slurp(dir / "run.sched"), std::regex(R"(^\s*\d+ \[\d+\]\s+(\d+\.\d{9}):)"));
  ASSERT_FALSE(traced.empty());
  ASSERT_FALSE(recorded.empty());
  // strace's first line is the program's execve, which the instance saw
  // strace start before; its last, the process's end, after which strace
  // reports and ends. A second either side is far less than the machine's
  // seconds since boot, and far more than the run's own stops.
  const auto [first, last] = std::minmax_element(traced.begin(), traced.end());
  EXPECT_GT(recorded.front(), *first - 1) << "the first event is before strace's run";
  EXPECT_LT(recorded.back(), *last + 1) << "the last event is after strace's run";
}

// A program that writes nothing to its output shares no such write with
// the scheduler's events: the two are aligned on its writes to standard
// error where it made some (an assertion's message, before the abort that
// no thread exits from), else on its threads' exits, each seen by both
// (the workers' exit, main's exit_group), else, where it made neither (a
// fault before any write), on the wall clock both were recorded on; the
// summary and the picture say which.
TEST(Scheduler, AProgramThatWritesNothingToItsOutputIsAlignedOnWhatBothSaw) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (geteuid() != 0 || access("/sys/kernel/tracing/instances", W_OK) != 0) {
    GTEST_SKIP() << "needs root and the tracing file system";
  }
  const struct {
    const char *learner;
    const char *aligned;
  } cases[] = {
      {"m2_quiet", "on 3 exits (the program wrote nothing), to within "},
      {"n2_assert",
       "on 1 write to standard error (the program wrote nothing to its output), to within "},
      {"n5_silent_crash",
       "on the wall clock both were recorded on (the program wrote nothing and no thread "
       "exited)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.learner);
    const ScratchDir dir;
    const auto result = harness::execute(
        {tool, "--output", dir / "run", "--", std::string(LEARNERS_DIR) + "/" + c.learner});
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err.find("no scheduler view"), std::string::npos) << result.err;
    const std::string aligned = std::string("aligned with strace ") + c.aligned;
    EXPECT_NE(result.out.find("scheduler: " + aligned), std::string::npos) << result.out;
    // The picture's note, up to its reason, after which it may be wrapped.
    EXPECT_NE(slurp(dir / "run.svg").find(aligned.substr(0, aligned.find(" ("))),
              std::string::npos);
    // The view is there: the main thread's time on a CPU, from the switches.
    const auto trace = json::parse(slurp(dir / "run.json"));
    EXPECT_FALSE(events_where(trace, "cat", "sched").empty());
  }
}

TEST(Scheduler, WhereRecordingIsForbiddenTheToolSaysWhichSetting) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as another user";
  const auto paranoid = slurp("/proc/sys/kernel/perf_event_paranoid");
  if (paranoid.empty() || std::stoi(paranoid) < 1) {
    GTEST_SKIP() << "kernel.perf_event_paranoid lets every user record here";
  }
  const ForAnotherUser copies;
  const auto result = harness::execute(
      {copies.timeline, "--program", copies.program, "--output", copies.dir / "run"},
      {.user = 65534});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  const auto line = no_scheduler_view(said_but_sources(result.err));
  ASSERT_TRUE(line) << result.err;
  EXPECT_NE(line->find("kernel.perf_event_paranoid is " + std::to_string(std::stoi(paranoid)) +
                       "): run as root, or sysctl -w kernel.perf_event_paranoid=-1"),
            std::string::npos)
      << *line;
  EXPECT_TRUE(std::filesystem::exists(copies.dir / "run.svg"));
}

// A process as /proc shows it: its id and when it started, as an id alone
// may be another process's by the time it is looked at again.
struct Task {
  pid_t pid = 0;
  std::string started;  // field 22 of /proc/PID/stat, in clock ticks since boot
};

std::vector<std::string> stat_fields(pid_t pid) {
  return harness::stat_fields(harness::proc_file(pid, pid, "stat"));
}

// The tasks a process started, and those they started.
std::vector<Task> descendants(pid_t pid) {
  std::vector<Task> found;
  std::vector<pid_t> parents{pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    std::istringstream children(harness::proc_file(parent, parent, "children"));
    for (pid_t child = 0; children >> child;) {
      const auto fields = stat_fields(child);
      if (fields.size() > 19) found.push_back({child, fields[19]});
      parents.push_back(child);
    }
  }
  return found;
}

// Whether it has ended: no such process, a zombie, or another process now.
bool gone(const Task &task) {
  const auto fields = stat_fields(task.pid);
  return fields.size() <= 19 || fields[0] == "Z" || fields[19] != task.started;
}

// Ctrl-C while the tool records: the first SIGINT ends the traced program
// and draws the run up to then; a second (here SIGTERM, delivered with it)
// quits at once. Either way the status is 130 and nothing the tool started
// or made in the kernel is left. The program runs on one CPU, so that its counts last far longer
// than the tool takes to act: it is signalled as soon as it has five
// threads, which it has well before its first count can end.
TEST(Timeline, CtrlCEndsTheRunAndDrawsItAsItWasOrQuitsAtASecond) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "two signals" : "one signal");
    const ScratchDir dir;
    harness::Process running(
        {tool, "--program", harness::program(), "--cpus",
         std::to_string(harness::first_allowed_cpu()), "--output", dir / "run"},
        harness::Options{});
    std::vector<Task> started;
    bool counting = false;
    while (!counting) {
      started = descendants(running.pid());
      for (const auto &task : started) counting = counting || harness::thread_count(task.pid) == 5;
      // Ended, it is a zombie until it is waited for, still with a thread.
      const auto tool_state = stat_fields(running.pid());
      ASSERT_TRUE(!tool_state.empty() && tool_state[0] != "Z")
          << "the tool ended before the program had its threads";
      if (!counting) usleep(1000);  // a poll, not a wait for some time to pass
    }
    if (twice) {
      // Both at once: stopped, the tool takes them together when continued.
      ASSERT_EQ(kill(running.pid(), SIGSTOP), 0);
      kill(running.pid(), SIGINT);
      kill(running.pid(), SIGTERM);
      ASSERT_EQ(kill(running.pid(), SIGCONT), 0);
    } else {
      kill(running.pid(), SIGINT);
    }
    const pid_t tool_pid = running.pid();
    const auto result = running.wait();
    // As the first signal taken ends a program: 128 + SIGINT, or + SIGTERM.
    if (twice) {
      EXPECT_TRUE(result.exit_code() == 130 || result.exit_code() == 143) << result.exit_code();
    } else {
      EXPECT_EQ(result.exit_code(), 130) << result.err;
    }
    for (const auto &task : started)
      EXPECT_TRUE(gone(task)) << "process " << task.pid << " is left";
    // Nor the tracing instance it records the scheduler in, as root.
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(
        "/sys/kernel/tracing/instances/multiexample-timeline-" + std::to_string(tool_pid), error));
    if (twice) {
      EXPECT_EQ(dir.files(), std::vector<std::string>{}) << "no output";
      continue;
    }
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"run.html", "run.json", "run.svg"}));
    EXPECT_NE(result.out.find("interrupted at "), std::string::npos) << result.out;
    EXPECT_NE(slurp(dir / "run.svg").find("Interrupted at "), std::string::npos);
    const auto trace = json::parse(slurp(dir / "run.json"));
    EXPECT_TRUE(trace["otherData"].contains("interrupted_at"));
    EXPECT_EQ(events_where(trace, "name", "interrupted").size(), 1U);
    EXPECT_FALSE(events_where(trace, "cat", "count").empty()) << "counts, cut short";
    EXPECT_EQ(trace["otherData"]["interrupted_at"], trace["traceEvents"].back()["ts"]);
  }
}

// What the tool starts to help it is reported with its own words, never
// drawn as the program's run: a CPU list this process cannot use, a
// launcher that fails (its own line reaches standard error as it wrote
// it, since the program's standard error is the tool's, then the tool's),
// a perf that cannot record (then the rest is drawn).
TEST(Timeline, HelpersThatFailAreReportedInTheirOwnWords) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  for (const char *fake : {"taskset", "perf"}) {
    std::filesystem::create_directories(dir / fake);
  }
  std::ofstream(dir / "taskset/taskset")
      << "#!/bin/sh\necho 'taskset: failed to set affinity' >&2\nexit 1\n";
  std::ofstream(dir / "perf/perf")
      << "#!/bin/sh\necho 'Error:' >&2\n"
         "echo 'No permission to enable sched:sched_switch event.' >&2\nexit 1\n";
  for (const char *fake : {"taskset/taskset", "perf/perf"}) {
    std::filesystem::permissions(dir / fake, std::filesystem::perms::owner_all);
  }
  const std::string cpu = std::to_string(harness::first_allowed_cpu());
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *fakes;  // the directory put first on PATH
    int status;
    const char *says;
  } cases[] = {
      {"a CPU it may not use",
       {"--cpus", "99999"},
       "",
       1,
       "--cpus 99999: CPU 99999 is not one it may use (this process may use CPUs "},
      {"an empty range", {"--cpus", "3-1"}, "", 1, "--cpus 3-1: 3-1 is an empty range"},
      {"a launcher that fails", {"--cpus", cpu}, "taskset", 1, "multiexample never ran"},
      // Named, as the tracing file system would otherwise record as root.
      {"a perf that cannot record",
       {"--perf", dir / "perf/perf"},
       "",
       0,
       "; perf said: No permission to enable sched:sched_switch event."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {tool, "--program", harness::program(), "--output",
                                        dir / "run"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const auto result =
        harness::execute(command, {.env = {"PATH=" + dir / c.fakes + ":" + std::getenv("PATH")}});
    EXPECT_EQ(result.exit_code(), c.status) << result.err;
    // One line; where perf cannot record here, the line that says so first.
    auto said = harness::lines(result.err);
    ASSERT_FALSE(said.empty());
    if (said.size() == 2 && no_scheduler_view(said[0] + "\n")) said.erase(said.begin());
    if (std::string(c.fakes) == "taskset") {
      ASSERT_EQ(said.size(), 2U) << result.err;
      EXPECT_EQ(said[0], "taskset: failed to set affinity");
      said.erase(said.begin());
    }
    ASSERT_EQ(said.size(), 1U) << result.err;
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    EXPECT_EQ(std::filesystem::exists(dir / "run.svg"), c.status == 0);
    std::filesystem::remove(dir / "run.svg");
    std::filesystem::remove(dir / "run.json");
  }
}

// A program that writes nothing shares no write with the scheduler's
// events to align the clocks on: it is drawn all the same.
TEST(Timeline, DrawsAProgramThatWritesNothing) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto result = harness::execute({tool, "--program", "/bin/true", "--output", dir / "true"});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  // A program built without -g: one line says its events have no lines.
  EXPECT_NE(result.err.find("bin/true has no line information"), std::string::npos) << result.err;
  EXPECT_NE(slurp(dir / "true.svg").find("true: one run of 1 threads"), std::string::npos);
}

// The committed pictures and JSON (the README's, the endings page's) are
// what the tool makes of the committed traces of those runs: redrawn, they
// come out the same.
TEST(Timeline, TheCommittedPicturesAreTheToolsDrawingsOfTheirTraces) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  // The traces name their sources as they lay in the project's top when
  // they were recorded: the program's own, and a variant's as the release
  // build made it, which this build has made the same.
  const ScratchDir top;
  fs::create_symlink(fs::path(SOURCE_DIR) / "exit-demo", top / "exit-demo");
  fs::create_directories(top / "build/release");
  fs::create_symlink(fs::path(VARIANTS_DIR) / "variants", top / "build/release/variants");
  for (const char *name :
       {"timeline", "one-cpu", "musl-hang", "endings/exit", "endings/exit-group"}) {
    SCOPED_TRACE(name);
    const std::string committed = std::string(SOURCE_DIR) + "/docs/" + name;
    std::vector<std::string> command = {tool,       "--trace",       committed + ".trace",
                                        "--output", dir / "redrawn", "--source-dir",
                                        top.path()};
    // With the scheduler's events of the same run, where they were recorded.
    if (fs::exists(committed + ".sched"))
      command.insert(command.end(), {"--sched", committed + ".sched"});
    const auto result = harness::execute(command);
    ASSERT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(slurp(dir / "redrawn.svg"), slurp(committed + ".svg"));
    EXPECT_EQ(slurp(dir / "redrawn.json"), slurp(committed + ".json"));
    EXPECT_EQ(slurp(dir / "redrawn.html"), slurp(committed + ".html"));
    EXPECT_EQ(result.err, "") << "every source file found";
  }
}

// A clone3's stack stops inside the C library: its line is the one that
// the calls around it in the same pthread_create were made from, and
// unknown where one of them is missing (here taken out of a real trace).
TEST(Timeline, AClone3TakesItsLineFromTheCallsAroundItOrHasNone) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  std::string doctored;
  bool dropping = false;
  bool dropped = false;
  for (const auto &line : harness::lines(slurp(std::string(SOURCE_DIR) + "/docs/timeline.trace"))) {
    if (dropping && line.rfind(" > ", 0) == 0) continue;
    dropping =
        !dropped && line.find(" rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0") != std::string::npos;
    dropped = dropped || dropping;
    if (!dropping) doctored += line + "\n";
  }
  ASSERT_TRUE(dropped);
  std::ofstream(dir / "doctored.trace") << doctored;
  const auto result =
      harness::execute({tool, "--trace", dir / "doctored.trace", "--output", dir / "doctored"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  const auto trace = json::parse(slurp(dir / "doctored.json"));
  std::vector<std::string> sources;
  for (const auto &create : events_where(trace, "cat", "create")) {
    if (create["ph"] == "I" && create["tid"] == create["pid"]) {
      sources.push_back(create["args"].value("source", "unknown"));
    }
  }
  const auto pthread_create =
      "exit-demo/pthread/multiexample.cpp:" + std::to_string(line_in_program("pthread_create("));
  EXPECT_EQ(sources,
            (std::vector<std::string>{"unknown", pthread_create, pthread_create, pthread_create}));
  EXPECT_NE(
      slurp(dir / "doctored.html").find("the stack stops in the C library: the line is unknown"),
      std::string::npos);
}

// A run too short to zoom into has one panel, which draws every mark the
// legend lists: here a wait that a worker's exit ends, and joins that
// found their worker already ended.
TEST(Timeline, TheOnlyPanelOfAShortRunDrawsEveryMark) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const auto result = harness::execute(
      {tool, "--trace", std::string(FIXTURES_DIR) + "/short-run.trace", "--output", dir / "short"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  ASSERT_NE(result.out.find("join 2: found worker 2 already ended"), std::string::npos)
      << result.out;
  const auto svg = slurp(dir / "short.svg");
  EXPECT_EQ(svg.find("Start, 0 to"), std::string::npos) << "one panel";
  EXPECT_NE(svg.find("worker 0's tid word and wakes the join</title>"), std::string::npos);
  EXPECT_NE(svg.find("join of worker 2: already ended"), std::string::npos);
  EXPECT_NE(svg.find(">join 0 waits</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>multiexample-short: one run of 5 threads</title>"), std::string::npos)
      << "the program's own name";
  EXPECT_NE(slurp(dir / "short.json").find("\"name\": \"multiexample-short\""), std::string::npos);
}

TEST(Timeline, BadInputGetsOneLineAndLeavesNoOutputBehind) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const std::string quiet = std::string(FIXTURES_DIR) + "/quiet.trace";
  // What fuzzing once found (undefined behaviour, before the reader refused
  // it), and the other traces no real run writes.
  const auto bad = [](const char *name) { return std::string(FIXTURES_DIR) + "/bad/" + name; };
  const auto recorded = slurp(quiet);
  std::ofstream(dir / "text.trace") << "Main here. Creating thread 0\n";
  std::ofstream(dir / "mid-line.trace") << recorded.substr(0, recorded.size() / 2);
  std::ofstream(dir / "early.trace") << recorded.substr(0, recorded.find("exit(0)"));
  std::ofstream(dir / "out.svg") << "an earlier picture";
  const std::string sched = std::string(FIXTURES_DIR) + "/one-cpu.sched";
  const auto events = slurp(sched);
  std::ofstream(dir / "bad.sched") << events.substr(0, events.find('\n', events.find('\n') + 1) + 1)
                                   << "  100 [001] 99999.000000000: irq:irq_handler_entry: irq=1\n";
  std::ofstream(dir / "binary.trace") << std::string(
      "\x7f"
      "ELF\x02\x01\x01\0\n",
      9);

  const struct {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *says;
  } cases[] = {
      {"strace not at the given path", {"--strace", dir / "no-strace"}, {}, "strace not found"},
      {"strace not on PATH", {}, {"PATH=" + dir / "empty"}, "install Debian's strace package"},
      {"not strace output", {"--trace", dir / "text.trace"}, {}, "is not strace output"},
      {"cut off mid-line", {"--trace", dir / "mid-line.trace"}, {}, "cut off"},
      {"cut off before the end", {"--trace", dir / "early.trace"}, {}, "cut off"},
      {"trace missing", {"--trace", dir / "missing.trace"}, {}, "cannot read"},
      {"bytes that are not text",
       {"--trace", dir / "binary.trace"},
       {},
       "binary.trace: line 1: not strace output: it holds bytes that are not text"},
      {"a scheduler trace with a line perf does not print",
       {"--trace", std::string(FIXTURES_DIR) + "/one-cpu.trace", "--sched", dir / "bad.sched"},
       {},
       "bad.sched: line 3: event irq:irq_handler_entry is not one the timeline records"},
      {"a scheduler trace without its strace trace",
       {"--sched", sched},
       {},
       "--sched needs --trace"},
      {"a time too late for any clock",
       {"--trace", bad("time-too-late.trace")},
       {},
       "time-too-late.trace: line 2: time 179791797930191.029557 s is out of range"},
      {"times far apart",
       {"--trace", bad("far-apart.trace")},
       {},
       "far-apart.trace: line 3: time 8574453850173.494840 s is out of range"},
      {"time running backwards, before the program's start",
       {"--trace", bad("backwards.trace")},
       {},
       "backwards.trace: line 3: time runs backwards: 1797930190.000000 s is before the time on "
       "line 2"},
      {"a call before the execve",
       {"--trace", bad("call-before-execve.trace")},
       {},
       "call-before-execve.trace: line 1: the trace does not begin with the program's execve"},
      {"a process's end before the execve",
       {"--trace", bad("exit-before-execve.trace")},
       {},
       "exit-before-execve.trace: line 1: the trace holds events before the program's execve on "
       "line 2"},
      {"a line without a time among timed ones",
       {"--trace", bad("untimed-line.trace")},
       {},
       "untimed-line.trace: line 2: no time, where line 1 has one"},
      {"a thread id beyond the kernel's",
       {"--trace", bad("tid-out-of-range.trace")},
       {},
       "tid-out-of-range.trace: line 2: thread id 87500000000000000000000 is out of the kernel's "
       "range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {tool, "--output", dir / "out"};
    // A run of the program under test, where the row draws no trace.
    if (c.args.empty() || c.args[0] != "--trace") {
      command.insert(command.end(), {"--program", harness::program()});
    }
    command.insert(command.end(), c.args.begin(), c.args.end());
    const auto result = harness::execute(command, {.env = c.env});
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(result.out, "");
    const auto said = harness::lines(result.err);
    ASSERT_EQ(said.size(), 1U) << result.err;
    EXPECT_EQ(said[0].rfind("multiexample-timeline: ", 0), 0U) << said[0];
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    EXPECT_EQ(slurp(dir / "out.svg"), "an earlier picture");
    EXPECT_FALSE(fs::exists(dir / "out.json"));
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"bad.sched", "binary.trace", "early.trace",
                                                     "mid-line.trace", "out.svg", "text.trace"}));
  }
}

// A saved trace is opened once and read in a stream, with lines of any
// length up to the bound: from a file, a named pipe or a shell's process
// substitution, and kept as read for --save-trace. A line over the bound,
// a trace cut off, bytes that are not text, a directory and a device or a
// pipe that never ends are refused with one line naming the file (and the
// line), in bounded memory, writing nothing.
TEST(Timeline, ReadsASavedTraceOnceInAStream) {
  if (const auto why = harness::no_timeline()) GTEST_SKIP() << *why;
  const ScratchDir dir;
  const std::string quiet = std::string(FIXTURES_DIR) + "/quiet.trace";
  const auto recorded = slurp(quiet);
  const auto first = recorded.substr(0, recorded.find('\n') + 1);
  // An execve whose first argument is 100 kB, as strace -s 102400 writes it.
  auto long_trace = recorded;
  long_trace.insert(long_trace.find("[\"") + 1,
                    "\"" + std::string(std::size_t{100} * 1024, 'a') + "\", ");
  std::ofstream(dir / "long.trace") << long_trace;
  std::ofstream(dir / "over.trace") << first << std::string(reading::longest_line + 1, 'a') << "\n";
  const auto cut = recorded.substr(0, recorded.size() / 2);
  std::ofstream(dir / "mid-line.trace") << cut;
  const auto cut_line = std::count(cut.begin(), cut.end(), '\n') + 1;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The trace as --save-trace keeps it, read from its file: what a pipe gives too.
  ASSERT_EQ(harness::execute(
                {tool, "--trace", quiet, "--save-trace", dir / "file.trace", "-o", dir / "file"})
                .exit_code(),
            0);
  const auto saved = slurp(dir / "file.trace");
  ASSERT_FALSE(saved.empty());
  const auto out = dir / "out";
  const auto bound = std::to_string(reading::longest_line);
  const std::string substitution = "exec \"$0\" --trace <(cat \"$1\") \"${@:2}\"";
  const std::vector<std::string> bash = {"bash", "-c"};
  const struct {
    const char *name;
    std::vector<std::string> command;  // the tool's arguments, or a shell's command line
    bool fifo_writer = false;          // a writer of the trace to the named pipe beside it
    std::string file;                  // the file the one error names; empty: the run is drawn
    std::string says;                  // what the error says after the file's name
  } cases[] = {
      {"a line of 100 kB", {"--trace", dir / "long.trace"}, false, {}, {}},
      {"a line over the bound",
       {"--trace", dir / "over.trace"},
       false,
       dir / "over.trace",
       ": line 2: line longer than " + bound + " bytes"},
      {"cut off mid-line",
       {"--trace", dir / "mid-line.trace"},
       false,
       dir / "mid-line.trace",
       ": line " + std::to_string(cut_line) + ": the trace is cut off in the middle of a line"},
      {"a named pipe, which has one writer", {"--trace", dir / "fifo"}, true, {}, {}},
      {"process substitution", {"bash", "-c", substitution, tool, quiet}, false, {}, {}},
      {"a character device that never ends",
       {"--trace", "/dev/zero"},
       false,
       "/dev/zero",
       ": a character device is not a trace"},
      {"random bytes",
       {"--trace", "/dev/urandom"},
       false,
       "/dev/urandom",
       ": a character device is not a trace"},
      {"a scheduler trace that never ends",
       {"--trace", quiet, "--sched", "/dev/zero"},
       false,
       "/dev/zero",
       ": a character device is not a scheduler trace"},
      {"a pipe of bytes that never ends",
       {"bash", "-c", "exec \"$0\" --trace <(cat /dev/zero) \"$@\"", tool},
       false,
       "/dev/fd/",
       ": line 1: not strace output: it holds bytes that are not text"},
      {"a pipe of a line that never ends",
       {"bash", "-c", "exec \"$0\" --trace <(tr '\\0' a </dev/zero) \"$@\"", tool},
       false,
       "/dev/fd/",
       ": line 1: line longer than " + bound + " bytes"},
      {"a directory", {"--trace", dir.path()}, false, dir.path(), ": a directory is not a trace"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = c.command;
    if (command[0] != "bash") command.insert(command.begin(), tool);
    command.insert(command.end(), {"--save-trace", out + ".trace", "-o", out});
    std::optional<harness::Process> writer;
    if (c.fifo_writer) {
      writer.emplace(
          std::vector<std::string>{"sh", "-c", "cat \"$0\" > \"$1\"", quiet, dir / "fifo"},
          harness::Options{});
    }
    // Memory bounded by the run, not the input: far less than an endless
    // input would take, more than the longest line.
    harness::Options options;
    if (!harness::address_sanitized) options.limits = {{RLIMIT_AS, rlim_t{256} << 20}};
    const auto result = harness::execute(command, options);
    if (writer) {
      EXPECT_EQ(writer->wait().exit_code(), 0);
    }
    const auto said = harness::lines(result.err);
    if (c.file.empty()) {
      EXPECT_EQ(result.exit_code(), 0) << result.err;
      EXPECT_EQ(result.err, "");
      const auto kept = slurp(out + ".trace");
      if (c.command[0] == "--trace" && c.command[1] == dir / "long.trace") {
        EXPECT_NE(kept.find("[\"" + std::string(std::size_t{100} * 1024, 'a') + "\", "),
                  std::string::npos);
      } else {
        EXPECT_EQ(kept, saved) << "the whole trace, read once";
      }
      EXPECT_TRUE(fs::exists(out + ".svg"));
    } else {
      EXPECT_EQ(result.exit_code(), 1);
      EXPECT_EQ(result.out, "");
      ASSERT_EQ(said.size(), 1U) << result.err;
      EXPECT_EQ(said[0].rfind("multiexample-timeline: " + c.file, 0), 0U) << said[0];
      EXPECT_TRUE(said[0].ends_with(c.says)) << said[0];
      for (const char *written : {".trace", ".svg", ".json", ".html"}) {
        EXPECT_FALSE(fs::exists(out + written)) << written;
      }
    }
    for (const char *written : {".trace", ".svg", ".json", ".html"}) fs::remove(out + written);
  }
}

#endif  // HAVE_TIMELINE

}  // namespace
