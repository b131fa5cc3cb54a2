// SPDX-License-Identifier: MIT
// The timeline tool's command line and files from outside: what cannot work
// is refused before anything runs, and the files are written as coreutils
// writes them: whole or not at all, through symbolic links, in place for a
// FIFO or a device, with the umask's permissions; a lost summary is an
// error. Each case draws a recorded trace, or is refused before any run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using harness::ScratchDir;
using harness::slurp;

const std::string tool = TIMELINE_PATH;
const std::string fixture = std::string(FIXTURES_DIR) + "/quiet.trace";

// The tool with these arguments, run by a shell that first runs `setup`
// (a umask) and changes to `dir`: what an empty --output would write lands
// there. The paths are the shell's arguments, never its script.
harness::Result run_in(const std::string &dir, const std::string &setup,
                       const std::vector<std::string> &args, const harness::Options &options = {}) {
  std::vector<std::string> command = {
      "/bin/sh", "-c", setup + " && cd \"$1\" && shift && exec \"$@\"", "sh", dir, tool};
  command.insert(command.end(), args.begin(), args.end());
  return harness::execute(command, options);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t permissions(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t type(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// What the tool makes of the fixture where nothing is in its way.
struct Drawn {
  std::string svg;
  std::string trace;  // as --save-trace keeps it
};

const Drawn &drawn() {
  static const Drawn once = [] {
    const ScratchDir dir;
    const auto result =
        run_in(dir.path(), ":", {"--trace", fixture, "-o", "plain", "--save-trace", "plain.trace"});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return Drawn{slurp(dir / "plain.svg"), slurp(dir / "plain.trace")};
  }();
  return once;
}

// Mistakes on the command line are found before the program would run (a
// script that leaves a file beside itself, were it run) and cost no file:
// a usage error (2) names the option, then the usage follows as for an
// unknown argument; a file that cannot be written is an error (1).
TEST(Options, WhatCannotWorkIsRefusedBeforeAnythingRuns) {
  const ScratchDir dir;
  const auto marker = dir / "program";
  std::ofstream(marker) << "#!/bin/sh\n: > \"$0.ran\"\n";
  fs::permissions(marker, fs::perms::owner_all);
  std::ofstream(dir / "out.svg") << "an earlier picture";
  std::ofstream(dir / "busy.svg") << "an earlier picture";
  fs::create_directory(dir / "busy.json");
  const auto before = dir.files();

  const auto unknown = harness::lines(run_in(dir.path(), ":", {"--no-such-option"}).err);
  ASSERT_GT(unknown.size(), 1U);
  const std::vector<std::string> usage(unknown.begin() + 1, unknown.end());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  std::vector<Case> cases = {
      {"an empty --trace", {"--program", marker, "--trace", ""}, 2, "empty value for --trace"},
      {"an empty --output", {"--trace", fixture, "--output", ""}, 2, "empty value for --output"},
      {"an empty -o", {"--trace", fixture, "-o", ""}, 2, "empty value for -o"},
      {"a value missing at the end", {"--trace", fixture, "--output"}, 2, "--output needs a value"},
      {"a program missing",
       {"--program", dir / "missing"},
       2,
       "--program " + dir / "missing" + ": No such file or directory"},
      {"a program not executable",
       {"--program", fixture},
       2,
       "--program " + fixture + ": not an executable file"},
      {"a program that is a directory",
       {"--program", dir.path()},
       2,
       "--program " + dir.path() + ": a directory, not an executable file"},
      {"a program missing after --",
       {"--", dir / "missing", "-x"},
       2,
       dir / "missing" + ": No such file or directory"},
      {"a program not executable after --",
       {"--", fixture},
       2,
       fixture + ": not an executable file"},
      {"a directory after --",
       {"--", dir.path()},
       2,
       dir.path() + ": a directory, not an executable file"},
      {"a name not on PATH after --",
       {"--", "no-such-program-anywhere", "a"},
       2,
       "no-such-program-anywhere: not found on PATH"},
      {"a name not on PATH for --program",
       {"--program", "no-such-program-anywhere"},
       2,
       "--program no-such-program-anywhere: not found on PATH"},
      {"an empty program after --", {"--", ""}, 2, "empty program after --"},
      {"nothing after --", {"--"}, 2, "-- needs a program after it"},
      {"--program and -- both",
       {"--program", marker, "--", marker},
       2,
       "--program and -- both name a program"},
      {"--trace with --",
       {"--trace", fixture, "--", marker},
       2,
       "-- PROG is for a run recorded now, not with --trace"},
      {"the output's directory missing",
       {"-o", dir / "missing/out", "--", marker, "-o", dir / "out"},
       1,
       "cannot write " + dir / "missing/out.svg" + ": No such file or directory"},
      {"the saved trace's directory missing",
       {"--program", marker, "--save-trace", dir / "missing/run.trace"},
       1,
       "cannot write " + dir / "missing/run.trace" + ": No such file or directory"},
      {"the saved scheduler's directory missing",
       {"--program", marker, "--save-sched", dir / "missing/run.sched"},
       1,
       "cannot write " + dir / "missing/run.sched" + ": No such file or directory"},
      {"PREFIX.json a directory",
       {"--trace", fixture, "-o", dir / "busy"},
       1,
       "cannot write " + dir / "busy.json" + ": Is a directory"},
  };
  for (const char *option : {"--program", "--strace", "--perf", "--cpus", "--sched", "--save-trace",
                             "--save-sched", "--source-dir"}) {
    cases.push_back({std::string("an empty ") + option,
                     {"--trace", fixture, option, ""},
                     2,
                     std::string("empty value for ") + option});
  }
  // What only a recording uses, given with a trace to draw.
  for (const auto &[option, value] :
       std::vector<std::pair<std::string, std::string>>{{"--program", marker},
                                                        {"--cpus", "0"},
                                                        {"--strace", marker},
                                                        {"--perf", marker},
                                                        {"--save-sched", dir / "run.sched"}}) {
    cases.push_back({"--trace with " + option,
                     {"--trace", fixture, option, value},
                     2,
                     option + " is for a run recorded now, not with --trace"});
  }

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-o", dir / "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_in(dir.path(), ":", args);
    EXPECT_EQ(result.exit_code(), c.status) << result.err;
    EXPECT_EQ(result.out, "");
    auto said = harness::lines(result.err);
    EXPECT_EQ(said.empty() ? "" : said.front(), "multiexample-timeline: " + c.says);
    if (!said.empty()) said.erase(said.begin());
    EXPECT_EQ(said, c.status == 2 ? usage : std::vector<std::string>{});
    EXPECT_EQ(dir.files(), before) << "nothing ran, nothing was written";
    EXPECT_EQ(slurp(dir / "out.svg"), "an earlier picture");
    EXPECT_EQ(slurp(dir / "busy.svg"), "an earlier picture");
  }
}

// New files are made 0666 less the umask; a file replaced keeps its own
// permissions.
TEST(Outputs, TakeTheirPermissionsFromTheUmask) {
  const struct {
    const char *name;
    const char *umask;
    std::optional<fs::perms> svg_before;  // an earlier out.svg's permissions
    mode_t svg;
    mode_t others;
  } cases[] = {
      {"umask 077", "umask 077", {}, 0600, 0600},
      {"umask 002", "umask 002", {}, 0664, 0664},
      {"a file replaced", "umask 022", fs::perms(0640), 0640, 0644},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    if (c.svg_before) {
      std::ofstream(dir / "out.svg") << "an earlier picture";
      fs::permissions(dir / "out.svg", *c.svg_before);
    }
    const auto result =
        run_in(dir.path(), c.umask, {"--trace", fixture, "-o", "out", "--save-trace", "out.trace"});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(permissions(dir / "out.svg"), c.svg);
    for (const char *name : {"out.json", "out.html", "out.trace"}) {
      EXPECT_EQ(permissions(dir / name), c.others) << name;
    }
  }
}

// A symbolic link is followed: its target is written (made, where it is
// not there yet), the link left as it was, no temporary left behind.
TEST(Outputs, ASymbolicLinkIsFollowedToItsTarget) {
  const struct {
    const char *name;
    const char *link;    // in the directory
    const char *target;  // as the link names it, under sub/
    bool target_there;
    std::vector<std::string> args;
    std::string written;
  } cases[] = {
      {"--save-trace to an existing file",
       "run.trace",
       "sub/kept.trace",
       true,
       {"--save-trace", "run.trace"},
       drawn().trace},
      {"PREFIX.svg to a file not made yet", "out.svg", "sub/made.svg", false, {}, drawn().svg},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    fs::create_directory(dir / "sub");
    if (c.target_there) std::ofstream(dir / c.target) << "earlier";
    fs::create_symlink(c.target, dir / c.link);
    std::vector<std::string> args = {"--trace", fixture, "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run_in(dir.path(), ":", args);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    std::error_code not_a_link;
    EXPECT_EQ(fs::read_symlink(dir / c.link, not_a_link), c.target) << "still the same link";
    EXPECT_EQ(slurp(dir / c.target), c.written);
    EXPECT_EQ(names_in(dir / "sub"), std::vector<std::string>{fs::path(c.target).filename()});
    const std::set<std::string> left = {c.link, "out.html", "out.json", "out.svg", "sub"};
    EXPECT_EQ(dir.files(), std::vector<std::string>(left.begin(), left.end()));
  }
}

// A FIFO is written in place, after the regular files are whole, never
// replaced: its reader reads the saved trace.
TEST(Outputs, AFifoIsWrittenInPlace) {
  const ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  harness::Process reader({"cat", dir / "fifo"}, {});
  const auto result =
      run_in(dir.path(), ":", {"--trace", fixture, "-o", "out", "--save-trace", "fifo"});
  ASSERT_EQ(result.exit_code(), 0) << result.err;
  // Else the reader waits for a writer for ever: returning kills it.
  ASSERT_EQ(type(dir / "fifo"), S_IFIFO);
  EXPECT_EQ(reader.wait().out, drawn().trace);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"fifo", "out.html", "out.json", "out.svg"}));
}

// A write that fails is an error naming the file, and replaces nothing:
// here a device that is always full (one of the machine's own would be
// replaced by a tool that gets this wrong, as root).
TEST(Outputs, AFailedWriteReplacesNothingAndLeavesNoTemporary) {
  const ScratchDir dir;
  const auto full = dir / "full";
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make a device here (needs root)";
  }
  {
    const int fd = open(full.c_str(), O_WRONLY);
    const bool is_full = fd >= 0 && write(fd, "x", 1) < 0 && errno == ENOSPC;
    if (fd >= 0) close(fd);
    if (!is_full) GTEST_SKIP() << "devices cannot be opened here (a nodev mount)";
  }
  std::ofstream(dir / "out.svg") << "an earlier picture";
  const auto result =
      run_in(dir.path(), ":", {"--trace", fixture, "-o", "out", "--save-trace", full});
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_EQ(result.err,
            "multiexample-timeline: cannot write " + full + ": No space left on device\n");
  EXPECT_EQ(type(full), S_IFCHR);
  EXPECT_EQ(slurp(dir / "out.svg"), "an earlier picture");
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"full", "out.svg"}));
}

// The summary is an output too: lost to a full disk, it is an error, with
// the files written.
TEST(Outputs, ASummaryThatCannotBeWrittenIsAnError) {
  const ScratchDir dir;
  const auto result =
      run_in(dir.path(), ":", {"--trace", fixture, "-o", "out"}, {.output = harness::Output::full});
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_EQ(result.err,
            "multiexample-timeline: cannot write standard output: No space left on device\n");
  EXPECT_EQ(slurp(dir / "out.svg"), drawn().svg);
}

}  // namespace
