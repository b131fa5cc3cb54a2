// SPDX-License-Identifier: MIT
// Where the demonstration cannot work: built against musl libc, the program
// starts its four workers, each ends with exit(0), and then the main thread
// waits in pthread_join forever. musl's join waits for a flag in the thread's
// descriptor that only musl's own thread exit clears; the raw SYS_exit never
// touches it, and the kernel's clearing of the thread id goes to one word
// that musl shares among all threads. The build refuses this unless asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "read/strace.hpp"

namespace {

const std::string musl_program = MUSL_PROGRAM_PATH;

std::string collapse_spaces(const std::string &text) {
  std::string result;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!result.empty() && result.back() != ' ') result += ' ';
    } else {
      result += c;
    }
  }
  return result;
}

// The process's CPU time, its ended threads' included, from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
  const auto field =
      harness::stat_fields(harness::proc_text("/proc/" + std::to_string(pid) + "/stat"));
  if (field.size() < 13) return 0;  // gone; fields 14 and 15: utime, stime in ticks
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(field[11]) + std::stod(field[12])) / ticks;
}

// The program that strace started, once it runs: the child of strace's
// whose executable it is. strace forks short-lived children of its own
// first, to learn what ptrace can do here.
pid_t traced_program(pid_t tracer) {
  std::error_code error;
  const auto program = std::filesystem::canonical(musl_program, error);
  std::istringstream children(harness::proc_file(tracer, tracer, "children"));
  for (pid_t child = 0; children >> child;) {
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
    if (!error && exe == program) return child;
  }
  return -1;
}

std::string field_of(const std::string &status, const std::string &name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const auto begin = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(begin, status.find('\n', begin) - begin);
}

std::uint32_t read_word(pid_t pid, std::uint64_t address) {
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  mem.seekg(static_cast<std::streamoff>(address));
  std::uint32_t word = 0;
  mem.read(reinterpret_cast<char *>(&word), sizeof word);
  return mem ? word : UINT32_MAX;
}

TEST(Musl, TheJoinNeverReturnsAfterTheWorkersEndThroughTheRawExit) {
  if (musl_program.empty()) GTEST_SKIP() << "no musl toolchain: install Debian's musl-tools";
  if (std::string(STRACE_PATH).empty()) FAIL() << "strace not found: install Debian's strace";

  const harness::ScratchFile trace("multiexample-musl-trace");
  harness::Process tracer({STRACE_PATH, "-f", "-qq", "-o", trace.path(), "-e",
                           "trace=clone,clone3,exit,exit_group,futex", musl_program},
                          {});

  // Four counts of 10^9 dependent increments cost at least this much CPU
  // time on any processor (one a cycle, at most 6 GHz): once the process has
  // spent it and only one task is left, all four workers have counted and
  // ended. Polled with a generous bound, which only a broken run reaches.
  constexpr double four_counts = 4e9 / 6e9;
  pid_t pid = -1;
  std::size_t threads = 0;
  double cpu = 0;
  std::string syscall;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    if (pid < 0) pid = traced_program(tracer.pid());
    if (pid > 0) {
      // The kernel's count: a listing of /proc/PID/task can miss a thread
      // while another ends.
      threads = harness::thread_count(pid);
      ASSERT_NE(threads, 0U) << "the process ended: its join returned";
      cpu = cpu_seconds(pid);
      syscall = threads == 1 ? harness::proc_file(pid, pid, "syscall") : "";
      if (threads == 1 && cpu >= four_counts && syscall.rfind("202 ", 0) == 0) {
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the workers did not all end with the main thread waiting; threads: " << threads
        << ", CPU " << cpu << " s, main thread's call: " << syscall;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // What the last thread is doing: futex(addr, op, val, timeout, ...).
  std::istringstream words(syscall);
  std::string number;
  std::string address;
  std::string op;
  std::string value;
  std::string timeout;
  words >> number >> address >> op >> value >> timeout;
  const auto status = harness::proc_file(pid, pid, "status");
  SCOPED_TRACE("/proc/" + std::to_string(pid) + "/syscall: " + syscall);
  EXPECT_EQ(field_of(status, "State").substr(0, 1), "S") << "asleep in the kernel";
  EXPECT_EQ(op, "0x80") << "FUTEX_WAIT_PRIVATE: only a thread of this process can wake it";
  EXPECT_EQ(timeout, "0x0") << "no timeout: the wait ends only if woken";
  EXPECT_EQ(field_of(status, "SigPnd"), "0000000000000000") << "no signal to end the wait";
  EXPECT_EQ(field_of(status, "ShdPnd"), "0000000000000000") << "no signal to end the wait";
  EXPECT_EQ(read_word(pid, std::stoull(address, nullptr, 16)), std::stoul(value, nullptr, 16))
      << "the word still holds the value the wait sleeps on";
  EXPECT_EQ(harness::tasks(pid), std::vector<long>{pid}) << "and no thread is left to change it";

  kill(pid, SIGKILL);
  const auto result = tracer.wait();
  EXPECT_EQ(result.err, "");

  // The kernel's side: four thread creations that all hand the kernel the
  // same clear-on-exit word, and an exit(0) from each worker.
  std::set<std::uint64_t> tid_words;
  std::set<long> created;
  std::set<long> exited;
  for (const auto &call : strace::parse(trace.lines()).calls) {
    if (strace::creates_thread(call) && strace::number(call).value_or(-1) > 0) {
      tid_words.insert(strace::child_tid(call).value_or(0));
      created.insert(*strace::number(call));
    } else if (call.name == "exit" && strace::exit_code(call) == 0) {
      exited.insert(call.pid);
    }
  }
  EXPECT_EQ(created.size(), 4U) << "four workers started";
  EXPECT_EQ(exited, created) << "each ended with exit(0)";
  EXPECT_EQ(tid_words.size(), 1U) << "one child_tidptr for every thread";
}

TEST(Musl, ConfiguringWithoutTheOptionStopsWithTheGuardsMessage) {
  if (musl_program.empty()) GTEST_SKIP() << "no musl toolchain: install Debian's musl-tools";
  const auto build = std::filesystem::temp_directory_path() /
                     ("multiexample-musl-guard-" + std::to_string(getpid()));
  const auto result = harness::execute(
      {CMAKE_COMMAND, "-S", SOURCE_DIR, "-B", build.string(),
       std::string("-DCMAKE_TOOLCHAIN_FILE=") + MUSL_TOOLCHAIN_FILE, "-DBUILD_TESTING=OFF"});
  std::filesystem::remove_all(build);
  EXPECT_NE(result.exit_code(), 0);
  const auto said = collapse_spaces(result.err);
  EXPECT_NE(said.find("multiexample needs glibc. Its workers end through the raw SYS_exit call"),
            std::string::npos)
      << result.err;
  EXPECT_NE(said.find("-DMULTIEXAMPLE_ALLOW_HANG=ON"), std::string::npos) << result.err;
}

}  // namespace
