// SPDX-License-Identifier: MIT
// tools/setup, the command that installs what the suite needs, run against
// fake dpkg-query, apt-get, sudo and id on a PATH of its own: which packages
// it finds missing, what it calls apt-get with, and what it says and
// returns where it may not install.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

const std::string setup = std::string(SOURCE_DIR) + "/tools/setup";

// What the fakes do, set through the environment:
//   FAKE_INSTALLED  packages dpkg-query reports "install ok installed"
//   FAKE_REMOVED    packages it reports "deinstall ok config-files"
//   FAKE_UID        what id -u prints
//   FAKE_LOG        where apt-get and sudo log how they were called
constexpr const char *dpkg_query = R"(#!/bin/sh
shift 2  # -W -f=FORMAT
for p; do
  case " $FAKE_INSTALLED " in *" $p "*) echo "$p install ok installed"; continue ;; esac
  case " $FAKE_REMOVED " in *" $p "*) echo "$p deinstall ok config-files"; continue ;; esac
  echo "dpkg-query: no packages found matching $p" >&2
done
exit 1
)";
constexpr const char *apt_get = "#!/bin/sh\necho \"apt-get $*\" >>\"$FAKE_LOG\"\n";
constexpr const char *sudo = "#!/bin/sh\necho sudo >>\"$FAKE_LOG\"\nexec \"$@\"\n";
constexpr const char *id = "#!/bin/sh\necho \"$FAKE_UID\"\n";

struct Machine {
  bool apt = true;
  bool sudo = false;
  int uid = 0;
  std::string installed;
  std::string removed;
};

class Setup : public ::testing::Test {
 protected:
  // A PATH holding only what the script may use: the shell's tools,
  // linked from this host, and the fakes.
  harness::Result run(const Machine &machine, const std::vector<std::string> &groups) {
    for (const char *tool : {"bash", "sh", "env", "sed", "awk", "grep", "cut", "tr", "dirname"}) {
      const std::string from = std::string("/usr/bin/") + tool;
      std::filesystem::create_symlink(
          std::filesystem::exists(from) ? from : std::string("/bin/") + tool, bin / tool);
    }
    make("id", id);
    if (machine.apt) {
      make("dpkg-query", dpkg_query);
      make("apt-get", apt_get);
    }
    if (machine.sudo) make("sudo", sudo);

    std::vector<std::string> command = {setup};
    command.insert(command.end(), groups.begin(), groups.end());
    return harness::execute(command, {.env = {"PATH=" + bin.path(), "FAKE_LOG=" + log.path(),
                                              "FAKE_UID=" + std::to_string(machine.uid),
                                              "FAKE_INSTALLED=" + machine.installed,
                                              "FAKE_REMOVED=" + machine.removed}});
  }

  void make(const std::string &name, const char *text) {
    std::ofstream(bin / name) << text;
    chmod((bin / name).c_str(), 0755);
  }

  harness::ScratchDir bin;
  harness::ScratchFile log{"multiexample-setup-log"};
};

const std::string all_tests =
    "ninja-build libgtest-dev strace valgrind librsvg2-bin "
    "libxml2-utils procps util-linux";

TEST_F(Setup, AsRootInstallsExactlyTheMissingPackagesOnce) {
  // strace is in both groups: asked for once. valgrind's configuration
  // files alone do not make it installed.
  const auto result = run({.installed = "cmake make g++ ninja-build libgtest-dev librsvg2-bin "
                                        "libxml2-utils procps util-linux",
                           .removed = "valgrind"},
                          {"build", "tests", "timeline"});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "apt-get update -qq",
                             "apt-get install -y -qq --no-install-recommends strace valgrind "
                             "nlohmann-json3-dev libdw-dev libtracefs-dev libtraceevent-dev "
                             "pkg-config libc6-dbg",
                         }));
  EXPECT_EQ(result.out,
            "tools/setup: installing strace valgrind nlohmann-json3-dev libdw-dev libtracefs-dev "
            "libtraceevent-dev pkg-config libc6-dbg\n");
}

TEST_F(Setup, InstallsNothingWhenAllIsThere) {
  const auto result =
      run({.uid = 1000, .installed = "cmake make g++ " + all_tests}, {"build", "tests"});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(result.out + result.err, "");
}

TEST_F(Setup, NotRootGoesThroughSudo) {
  const auto result = run({.sudo = true, .uid = 1000, .installed = "cmake g++"}, {"build"});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "sudo",
                             "apt-get update -qq",
                             "sudo",
                             "apt-get install -y -qq --no-install-recommends make",
                         }));
}

TEST_F(Setup, NotRootWithoutSudoPrintsTheLineToRunAndFails) {
  const auto result = run({.uid = 1000, .installed = "cmake g++"}, {"build", "musl"});
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(result.err.find("\n  apt-get update && apt-get install --no-install-recommends make "
                            "musl-tools\n"),
            std::string::npos)
      << result.err;
}

TEST_F(Setup, WithoutAptNamesWhatIsNeededAndFails) {
  const auto result = run({.apt = false}, {"musl"});
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_NE(result.err.find("not a Debian or Ubuntu system"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("musl-tools"), std::string::npos) << result.err;
}

TEST_F(Setup, RefusesAGroupItDoesNotHave) {
  const auto result = run({}, {"build", "nonesuch"});
  EXPECT_EQ(result.exit_code(), 2);
  EXPECT_EQ(result.err, "tools/setup: no group nonesuch in tools/packages\n");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
