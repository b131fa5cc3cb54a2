// SPDX-License-Identifier: MIT
// The module that starts every command of the suite and of the timeline
// tool: what a command leaves behind is ended with it, so that a failing
// test can neither hang on a leftover's open output nor leave it running.

#include "process/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "harness.hpp"

namespace {

// Whether a process has ended (a zombie counts), by its /proc/PID/stat.
bool ended(long pid) {
  const auto fields =
      harness::stat_fields(harness::proc_text("/proc/" + std::to_string(pid) + "/stat"));
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// Waits, with a bound that only a broken module reaches, for a process to end.
bool ends_soon(long pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Process, WhatACommandLeftHoldingItsOutputIsEndedWhenItExits) {
  // The shell exits at once; the sleep it left holds standard output and
  // error open, and would keep a reader waiting for ten minutes.
  const auto result = process::run({"sh", "-c", "sleep 600 & echo $!"});
  EXPECT_EQ(result.exit_code(), 0);
  const long leftover = std::stol(result.out);
  EXPECT_TRUE(ends_soon(leftover)) << "the sleep is still running";
}

TEST(Process, ACommandNeverWaitedForIsKilledWithEverythingItStarted) {
  long leftover = 0;
  {
    const harness::ScratchFile pid_file("multiexample-process-pid");
    process::Child child({"sh", "-c", "sleep 600 & echo $! >" + pid_file.path() + "; wait"});
    while (leftover == 0) {
      const auto lines = pid_file.lines();
      if (!lines.empty()) leftover = std::stol(lines[0]);
      ASSERT_TRUE(!ended(child.pid())) << "the shell ended before it said its child";
    }
  }  // the child goes out of scope here, never waited for
  EXPECT_TRUE(ends_soon(leftover)) << "the sleep is still running";
}

}  // namespace
