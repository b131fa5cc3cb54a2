// SPDX-License-Identifier: MIT
// The strace parser that the timeline tool and the kernel-view tests share,
// on traces recorded on this project's machine with the tool's own command
// (strace -f -ttt -s 256 -q -e trace=execve,clone,clone3,futex,exit,
// exit_group,write, standard output on a pseudo-terminal).

#include "read/strace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "expect.hpp"

namespace {

struct Fixture {
  const char *file;
  int workers;      // threads created
  int exits;        // workers that ended with exit(0)
  int join_waits;   // the main thread's futex waits on a tid word
  int status;       // exit_group's code, as the parent sees it
  int split_calls;  // calls that strace wrote in two halves
};

const Fixture fixtures[] = {
    {"quiet.trace", 4, 4, 4, 0, 4},             // every join waits
    {"concurrent.trace", 4, 4, 3, 0, 6},        // four traced runs at once
    {"joins-find-ended.trace", 4, 4, 2, 0, 3},  // two joins find their worker ended
    {"refused.trace", 2, 0, 0, 255, 2},         // pids.max refuses worker 2: EAGAIN
};

void PrintTo(const Fixture &fixture, std::ostream *out) { *out << fixture.file; }

class RecordedTrace : public ::testing::TestWithParam<Fixture> {};

TEST_P(RecordedTrace, IsReadWholeWithTimesSplitsAndFields) {
  const auto &f = GetParam();
  const auto trace = strace::parse_file(std::string(FIXTURES_DIR) + "/" + f.file);
  ASSERT_FALSE(trace.calls.empty());
  const long main_thread = trace.calls.front().pid;
  EXPECT_EQ(trace.calls.front().name, "execve");

  int workers = 0;
  int exits = 0;
  int waits = 0;
  int split = 0;
  std::vector<std::uint64_t> words;
  std::string out;
  for (std::size_t k = 0; k < trace.calls.size(); ++k) {
    const auto &call = trace.calls[k];
    SCOPED_TRACE(call.name + "(" + call.text);
    EXPECT_GT(call.start_us, 0);
    EXPECT_GE(call.end_us, call.start_us);
    if (k > 0) {
      EXPECT_GE(call.start_us, trace.calls[k - 1].start_us) << "in the order entered";
    }
    EXPECT_TRUE(call.returned || call.name == "exit" || call.name == "exit_group");
    if (call.split) {
      ++split;
      EXPECT_EQ(call.text.find("<unfinished"), std::string::npos);
    }
    if (strace::creates_thread(call) && strace::number(call).value_or(-1) > 0) {
      ++workers;
      EXPECT_EQ(call.pid, main_thread);
      ASSERT_TRUE(strace::child_tid(call));
      words.push_back(*strace::child_tid(call));
    }
    if (call.name == "exit") {
      EXPECT_EQ(strace::exit_code(call), 0);
      ++exits;
    }
    if (const auto futex = strace::futex(call);
        futex && call.pid == main_thread && strace::is_wait(*futex) &&
        std::count(words.begin(), words.end(), futex->address) > 0) {
      ++waits;
    }
    if (const auto write = strace::write(call)) {
      EXPECT_EQ(write->fd, 1);
      EXPECT_FALSE(write->cut) << "-s 256 keeps whole lines";
      out += write->data;
    }
    if (call.name == "exit_group") {
      EXPECT_EQ(strace::exit_code(call).value_or(0) & 0xff, f.status);
    }
  }
  EXPECT_EQ(workers, f.workers);
  EXPECT_EQ(exits, f.exits);
  EXPECT_EQ(waits, f.join_waits);
  EXPECT_EQ(split, f.split_calls);
  // The writes, put together, are the program's own output.
  if (f.status == 0) {
    EXPECT_TRUE(expect::normal_output(out));
  } else {
    EXPECT_TRUE(expect::refused_output(out, f.workers, 11));
  }
  // Each thread's end is there, the main thread's last.
  ASSERT_FALSE(trace.ends.empty());
  EXPECT_EQ(trace.ends.back().pid, main_thread);
  EXPECT_EQ(trace.ends.back().what, "exited with " + std::to_string(f.status));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedTrace, ::testing::ValuesIn(fixtures),
                         [](const auto &test) {
                           std::string name = test.param.file;
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(StraceParser, UndoesStracesEscapesInWrittenStrings) {
  const auto calls = strace::parse({R"(7 1.5 write(1, "a\"b\\c\tq\n\33[0m\x41", 12) = 12)",
                                    R"(7 1.6 write(1, "0123"..., 300) = 300)"})
                         .calls;
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].start_us, 1500000);
  EXPECT_EQ(strace::write(calls[0])->data, "a\"b\\c\tq\n\033[0mA");
  EXPECT_TRUE(strace::write(calls[1])->cut);
}

// Numbers too big for their field, or fields that are not strace's, read as
// no value: never an overflow, never an exception from a field reader.
TEST(StraceParser, FieldsThatDoNotFitReadAsNoValue) {
  const auto calls =
      strace::parse(
          {R"(7 1.0 clone3({flags=CLONE_THREAD, child_tid=0x1ffffffffffffffff}) = 99999999999999999999)",
           R"(7 1.1 futex(0x1ffffffffffffffff, FUTEX_WAIT_PRIVATE, 9, NULL) = 0)",
           R"(7 1.2 futex(0x10, FUTEX_WAIT_PRIVATE, 99999999999999999999, NULL) = 0)",
           R"(7 1.3 write(99999999999, "x", 1) = 1)", R"(7 1.4 write(1, "\xg1", 1) = 1)",
           R"(7 1.5 exit(99999999999) = ?)"})
          .calls;
  ASSERT_EQ(calls.size(), 6U);
  EXPECT_FALSE(strace::child_tid(calls[0]));
  EXPECT_FALSE(strace::number(calls[0]));
  EXPECT_FALSE(strace::futex(calls[1]));
  EXPECT_FALSE(strace::futex(calls[2]));
  EXPECT_FALSE(strace::write(calls[3]));
  EXPECT_FALSE(strace::write(calls[4]));
  EXPECT_FALSE(strace::exit_code(calls[5]));
}

// strace -T's time after a result: a call written on one line ends that
// long after it began; a split call ends at its resumed half, as before;
// the time is no part of the result, and where strace has none to give
// ("<unavailable>") or the line has none, the call ends where it began.
TEST(StraceParser, ACallsTimeFromDashTIsWhereItEnds) {
  const auto calls =
      strace::parse(
          {R"(7 1.000000 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=20000000}, NULL) = 0 <0.020251>)",
           R"(7 1.100000 futex(0x10, FUTEX_WAIT_PRIVATE, 2, NULL <unfinished ...>)",
           R"(8 1.150000 read(3, "<0.5>", 5) = 5)",
           R"(7 1.200000 <... futex resumed>) = 0 <0.099990>)",
           R"(7 1.300000 futex(0x10, FUTEX_WAIT_PRIVATE, 2, {tv_sec=0, tv_nsec=1000}) = -1 ETIMEDOUT (Connection timed out) <0.000090>)",
           R"(8 1.400000 exit(0) = ? <unavailable>)"})
          .calls;
  ASSERT_EQ(calls.size(), 5U);
  const struct {
    std::int64_t took_us;
    std::int64_t end_us;
    const char *result;
  } expected[] = {
      {20251, 1020251, "0"}, {99990, 1200000, "0"},
      {-1, 1150000, "5"},    {90, 1300090, "-1 ETIMEDOUT (Connection timed out)"},
      {-1, 1400000, "?"},
  };
  for (std::size_t k = 0; k < calls.size(); ++k) {
    SCOPED_TRACE(calls[k].name + "(" + calls[k].args);
    EXPECT_EQ(calls[k].took_us, expected[k].took_us);
    EXPECT_EQ(calls[k].end_us, expected[k].end_us);
    EXPECT_EQ(calls[k].result, expected[k].result);
  }
  EXPECT_EQ(calls[2].args, R"(3, "<0.5>", 5))");
}

// Lines of 100 kB, as strace writes with -s raised, and their fields:
// read without recursion on their length.
TEST(StraceParser, ReadsLongLinesAndTheirFields) {
  const std::string big(std::size_t{100} * 1024, 'a');
  const auto trace = strace::parse_text(
      "100 1.0 execve(\"/p\", [\"/p\", \"" + big + "\"], 0x1 /* 1 var */) = 0\n" + " > /p(" + big +
      "+0x1) [0x2] src/" + big + ".cpp:7\n" + "100 1.1 clone3({flags=CLONE_VM|" + big +
      "|CLONE_THREAD, child_tid=0x10, " + big + "}, 88) = 101\n" +
      "100 1.2 futex(0x10, FUTEX_WAIT_PRIVATE, 2, " + big + ") = -1 EAGAIN (" + big + ")\n" +
      "100 1.3 exit(3" + big + ") = ?\n" + "100 1.4 exit(3) " + big + " = ?\n");
  ASSERT_EQ(trace.calls.size(), 5U);
  EXPECT_EQ(strace::exec_path(trace.calls[0]), "/p");
  ASSERT_EQ(trace.calls[0].stack.size(), 1U);
  const auto &frame = trace.calls[0].stack[0];
  EXPECT_EQ(frame.symbol, big);
  EXPECT_EQ(frame.offset, 1U);
  EXPECT_EQ(frame.file, "src/" + big + ".cpp");
  EXPECT_EQ(frame.line, 7);
  EXPECT_EQ(strace::child_tid(trace.calls[1]), 0x10U);
  EXPECT_TRUE(strace::creates_thread(trace.calls[1]));
  ASSERT_TRUE(strace::futex(trace.calls[2]));
  EXPECT_EQ(strace::futex(trace.calls[2])->value, 2);
  EXPECT_EQ(strace::error(trace.calls[2]), "EAGAIN");
  EXPECT_FALSE(strace::exit_code(trace.calls[3]));
  EXPECT_EQ(strace::exit_code(trace.calls[4]), 3);
}

TEST(StraceParser, RefusesWhatStraceDoesNotWrite) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"plain text", "Main here. Creating thread 0\n"},
      {"a call without a thread id", "write(1, \"x\", 1) = 1\n"},
      {"cut off mid-line",
       "100 1.000001 execve(\"/bin/x\", [\"x\"], 0x0 /* 1 var */) = 0\n100 1.2 wri"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(strace::parse_text(c.text), strace::ParseError);
  }
}

}  // namespace

// strace -k prints each call's stack under the line that completes it: for a
// call split around another thread's, under its resumed half; for exit,
// which never returns, possibly after the thread's end. A saved trace
// carries each frame of the program resolved ("FILE:LINE", or "?").
TEST(StraceStacks, EachBlockOfFramesGoesToTheCallItFollows) {
  const auto trace = strace::parse_text(
      "100 1.000000 execve(\"/p\", [\"/p\"], 0x1 /* 1 vars */) = 0\n"
      "100 1.000100 write(1, \"a\\n\", 2 <unfinished ...>\n"
      "101 1.000150 futex(0x10, FUTEX_WAIT_PRIVATE, 2, NULL <unfinished ...>\n"
      "100 1.000200 <... write resumed>) = 2\n"
      " > /usr/lib/libc.so.6(__write+0x14) [0x10e0b4]\n"
      " > /p(main+0x45) [0x10f5] exit-demo/main.cpp:66\n"
      "101 1.000300 <... futex resumed>) = 0\n"
      " > /usr/lib/libc.so.6((anonymous namespace)::f(void*)+0x1d) [0x1000]\n"
      "101 1.000400 exit(0) = ?\n"
      "101 1.000500 +++ exited with 0 +++\n"
      " > /usr/lib/libc.so.6(start_thread+0x10) [0x2000]\n"
      " > /p() [0x3000] ?\n"
      "100 1.000600 exit_group(0) = ?\n"
      "100 1.000700 +++ exited with 0 +++\n");
  EXPECT_FALSE(trace.stack_problem) << *trace.stack_problem;
  ASSERT_EQ(trace.calls.size(), 5U);
  const auto &write = trace.calls[1].stack;
  ASSERT_EQ(write.size(), 2U);
  EXPECT_EQ(write[0].module, "/usr/lib/libc.so.6");
  EXPECT_EQ(write[0].symbol, "__write");
  EXPECT_EQ(write[0].offset, 0x14U);
  EXPECT_EQ(write[0].address, 0x10e0b4U);
  EXPECT_FALSE(write[0].resolved);
  EXPECT_TRUE(write[1].resolved);
  EXPECT_EQ(write[1].file, "exit-demo/main.cpp");
  EXPECT_EQ(write[1].line, 66);
  ASSERT_EQ(trace.calls[2].stack.size(), 1U) << "the futex, resumed after the write";
  EXPECT_EQ(trace.calls[2].stack[0].symbol, "(anonymous namespace)::f(void*)");
  const auto &exit = trace.calls[3].stack;
  ASSERT_EQ(exit.size(), 2U) << "the exit's, after its thread's end";
  EXPECT_EQ(exit[1].symbol, "");
  EXPECT_TRUE(exit[1].resolved);
  EXPECT_EQ(exit[1].line, 0) << "looked up: no line there";
  EXPECT_TRUE(trace.calls[4].stack.empty());
  // Each frame reads back as it is written.
  for (const auto &call : trace.calls) {
    for (const auto &f : call.stack) {
      const auto again = strace::frame(strace::frame_line(f).substr(3));
      ASSERT_TRUE(again) << strace::frame_line(f);
      EXPECT_EQ(strace::frame_line(*again), strace::frame_line(f));
    }
  }
}

// Threads ending at once, as pthread_exit's workers do: strace completes
// their exits in between one another, and each exit's stack comes under
// its own thread's end line (as recorded here, interleaved so).
TEST(StraceStacks, EachExitsStackComesUnderItsOwnThreadsEnd) {
  const auto trace = strace::parse_text(
      "100 1.000000 execve(\"/p\", [\"/p\"], 0x1 /* 1 vars */) = 0\n"
      "104 1.000100 exit(0 <unfinished ...>\n"
      "103 1.000200 exit(0 <unfinished ...>\n"
      "102 1.000300 rt_sigprocmask(SIG_BLOCK, ~[RT_1],  <unfinished ...>\n"
      "104 1.000400 <... exit resumed>) = ?\n"
      "103 1.000500 <... exit resumed>) = ?\n"
      "101 1.000600 exit(0 <unfinished ...>\n"
      "104 1.000700 +++ exited with 0 +++\n"
      " > /usr/lib/libc.so.6(start_thread+0x4) [0x4]\n"
      "103 1.000800 +++ exited with 0 +++\n"
      " > /usr/lib/libc.so.6(start_thread+0x3) [0x3]\n"
      "102 1.000900 <... rt_sigprocmask resumed>NULL, 8) = 0\n"
      " > /usr/lib/libc.so.6(start_thread+0x2) [0x2]\n"
      "101 1.001000 <... exit resumed>) = ?\n"
      "101 1.001100 +++ exited with 0 +++\n"
      " > /usr/lib/libc.so.6(start_thread+0x1) [0x1]\n"
      "102 1.001200 exit(0) = ?\n"
      "102 1.001300 +++ exited with 0 +++\n"
      " > /usr/lib/libc.so.6(start_thread+0x5) [0x5]\n");
  EXPECT_FALSE(trace.stack_problem) << *trace.stack_problem;
  std::map<long, std::vector<std::uint64_t>> exits;
  for (const auto &call : trace.calls) {
    if (call.name != "exit") continue;
    for (const auto &f : call.stack) exits[call.pid].push_back(f.address);
  }
  const std::map<long, std::vector<std::uint64_t>> want = {
      {101, {0x1}}, {102, {0x5}}, {103, {0x3}}, {104, {0x4}}};
  EXPECT_EQ(exits, want);
  const auto mask = std::find_if(trace.calls.begin(), trace.calls.end(),
                                 [](const auto &call) { return call.name == "rt_sigprocmask"; });
  ASSERT_NE(mask, trace.calls.end());
  ASSERT_EQ(mask->stack.size(), 1U);
  EXPECT_EQ(mask->stack[0].address, 0x2U);
}

// A stack line that is not strace's, or that follows no call, leaves the
// stacks out and says where; the trace itself is still read.
TEST(StraceStacks, LinesThatAreNotFramesAreLeftOutAndNamed) {
  const std::string head = "100 1.000000 execve(\"/p\", [\"/p\"], 0x1 /* 1 vars */) = 0\n";
  const struct {
    const char *name;
    std::string text;
    const char *says;
  } cases[] = {
      {"no frame", head + " > somewhere\n", "line 2: not a stack frame of strace -k"},
      {"no address", head + " > /p(main+0x45)\n", "line 2: not a stack frame"},
      {"a line 0", head + " > /p(main+0x45) [0x10f5] a.cpp:0\n", "line 2: not a stack frame"},
      {"a frame before any call", " > /p(main+0x45) [0x10f5]\n" + head,
       "line 1: a stack frame that follows no system call"},
      {"a second stack for one call",
       head + " > /p(main+0x1) [0x1]\n100 1.000100 +++ exited with 0 +++\n > /p(main+0x2) [0x2]\n",
       "line 4: a stack frame that follows no system call"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto trace = strace::parse_text(c.text);
    EXPECT_EQ(trace.calls.size(), 1U);
    ASSERT_TRUE(trace.stack_problem);
    EXPECT_NE(trace.stack_problem->find(c.says), std::string::npos) << *trace.stack_problem;
  }
}

// A trace the tool saved keeps, under the program's execve, the program's
// variables that its futex words lay in: lines of their own, none a frame
// (an older reader notes the first and reads on), read back as written.
TEST(StraceSavedProgram, ItsLinesAreReadAsWrittenAndAreNoFrames) {
  const struct {
    const char *line;  // without " > "
    bool read;
  } cases[] = {
      {"the program at 0x5600000000-0x5600005188, loaded at 0x5600000000", true},
      {"the program at 0x400000-0x405000, loaded at 0x0", true},  // a fixed one
      {"the program's variable gate at 0x5600004100, 48 bytes", true},
      {"the program's variable ns::table at 0x5600004200, 1 bytes", true},
      {"the program's variable table<int, 3> at 0x5600004200, 12 bytes", true},
      {"the program's variables unnamed: p has no debug information (build it with -g)", true},
      {"the program at 0x5600005188-0x5600000000, loaded at 0x5600000000", false},  // backwards
      {"the program at 0x5600000000-0x5600005188, loaded at 0x5600000001",
       false},  // past its start
      {"the program at 0x5600000000-0x56000zz188, loaded at 0x5600000000", false},
      {"the program at 0x5600000000, loaded at 0x5600000000", false},
      {"the program's variable gate at 0x5600004100, 0 bytes", false},
      {"the program's variable gate at 0x5600004100, 48", false},
      {"the program's variable gate at 0x, 48 bytes", false},
      {"the program's variable  at 0x5600004100, 48 bytes", false},
      {"the program's variable gate at 0x5600004100, -48 bytes", false},
      {"the program's variables unnamed: ", false},
      {"the programme at 0x0-0x1, loaded at 0x0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    strace::SavedProgram program;
    EXPECT_EQ(strace::program_line(c.line, program), c.read);
    EXPECT_FALSE(strace::frame(c.line)) << "an older reader takes it for no frame";
    if (!c.read) {
      EXPECT_FALSE(program.base);
      EXPECT_TRUE(program.variables.empty());
      EXPECT_TRUE(program.unnamed.empty());
      continue;
    }
    const auto lines = strace::program_lines(program);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], std::string(" > ") + c.line);
  }
  strace::SavedProgram program;
  ASSERT_TRUE(
      strace::program_line("the program's variable gate at 0x5600004100, 48 bytes", program));
  ASSERT_EQ(program.variables.size(), 1U);
  EXPECT_EQ(program.variables[0].name, "gate");
  EXPECT_EQ(program.variables[0].address, 0x5600004100U);
  EXPECT_EQ(program.variables[0].size, 48U);
}

// In a trace, the lines are the trace's program, not a stack's: the
// execve's frames above them and the next call's below are each their
// call's, and nothing is left out. A trace without them has no program.
TEST(StraceSavedProgram, InATraceTheyAreTheProgramsAndLeaveTheStacksAlone) {
  const std::string exec =
      "100 1.000000 execve(\"/p\", [\"/p\"], 0x1 /* 1 vars */) = 0\n"
      " > /l/ld.so(_dl_catch_error+0x26f0) [0x1ab70]\n";
  const std::string program =
      " > the program at 0x5600000000-0x5600005188, loaded at 0x5600000000\n"
      " > the program's variable lock at 0x56000040c0, 40 bytes\n"
      " > the program's variable gate at 0x5600004100, 48 bytes\n";
  const std::string rest =
      "100 1.000100 futex(0x5600004128, FUTEX_WAIT_PRIVATE, 0, NULL) = 0\n"
      " > /l/libc.so.6(syscall+0x1d) [0x1000]\n"
      "100 1.000200 exit_group(0) = ?\n"
      "100 1.000300 +++ exited with 0 +++\n";
  const auto trace = strace::parse_text(exec + program + rest);
  EXPECT_FALSE(trace.stack_problem) << *trace.stack_problem;
  ASSERT_EQ(trace.calls.size(), 3U);
  EXPECT_EQ(trace.calls[0].stack.size(), 1U);
  EXPECT_EQ(trace.calls[1].stack.size(), 1U);
  ASSERT_TRUE(trace.program);
  EXPECT_EQ(trace.program->base, 0x5600000000U);
  EXPECT_EQ(trace.program->start, 0x5600000000U);
  EXPECT_EQ(trace.program->end, 0x5600005188U);
  ASSERT_EQ(trace.program->variables.size(), 2U);
  EXPECT_EQ(trace.program->variables[1].name, "gate");
  std::string again;
  for (const auto &line : strace::program_lines(*trace.program)) again += line + "\n";
  EXPECT_EQ(again, program);

  const auto plain = strace::parse_text(exec + rest);
  EXPECT_FALSE(plain.program);
  EXPECT_FALSE(plain.stack_problem);
}

// musl's stdio writes a line as two buffers, the text and its newline.
TEST(StraceWrites, WritevIsItsBuffersInOrder) {
  const auto trace = strace::parse_text(
      "100 1.000000 writev(1, [{iov_base=\"Main here. Creating thread 0\", iov_len=28}, "
      "{iov_base=\"\\n\", iov_len=1}], 2) = 29\n"
      "100 1.000100 writev(1, [{iov_base=\"Hello World. Greetings from\"..., iov_len=36}, "
      "{iov_base=\"\\n\", iov_len=1}], 2) = 37\n");
  ASSERT_EQ(trace.calls.size(), 2U);
  const auto first = strace::write(trace.calls[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fd, 1);
  EXPECT_EQ(first->data, "Main here. Creating thread 0\n");
  EXPECT_FALSE(first->cut);
  const auto second = strace::write(trace.calls[1]);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cut) << "strace printed only the start of a buffer";
}

// Which calls make a process and which replace its program, as strace 6.1
// prints them.
TEST(StraceProcesses, ForksAndExecsAreToldFromThreadsAndFailures) {
  const struct {
    const char *line;
    bool process;
    bool exec;
  } cases[] = {
      {"100 1.0 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
       "child_tidptr=0x7f0000000a10) = 4243",
       true, false},
      {"100 1.0 fork() = 4243", true, false},
      {"100 1.0 vfork() = 4243", true, false},
      {"100 1.0 clone3({flags=CLONE_VM|CLONE_THREAD|CLONE_SIGHAND, child_tid=0x7f0000000990}, 88) "
       "= 101",
       false, false},
      {"100 1.0 fork() = -1 EAGAIN (Resource temporarily unavailable)", false, false},
      {R"(100 1.0 execve("/bin/echo", ["echo", "hello"], 0x7ffc /* 1 var */) = 0)", false, true},
      {R"(100 1.0 execve("/nowhere", ["nowhere"], 0x7ffc /* 1 var */) = -1 ENOENT (No such file)",
       false, false},
  };
  for (const auto &c : cases) {
    const auto trace = strace::parse({c.line});
    ASSERT_EQ(trace.calls.size(), 1U) << c.line;
    EXPECT_EQ(strace::creates_process(trace.calls[0]), c.process) << c.line;
    EXPECT_EQ(strace::replaces_program(trace.calls[0]), c.exec) << c.line;
  }
}

// A thread other than the first that calls execve goes on with the
// process's pid: strace says the first is superseded, and the execve
// returns under that pid.
TEST(StraceProcesses, ExecveOfAThreadReturnsUnderTheProcesssPid) {
  const auto trace = strace::parse({
      R"(13997 1.000100 execve("/bin/echo", ["echo", "x"], 0x7ffc /* 1 var */ <unfinished ...>)",
      "13996 1.000200 +++ exited with 0 +++",
      "13993 1.000300 +++ superseded by execve in pid 13997 +++",
      "13993 1.000400 <... execve resumed>) = 0",
      R"(13993 1.000500 write(1, "x\n", 2) = 2)",
  });
  ASSERT_EQ(trace.calls.size(), 2U);
  const auto &exec = trace.calls[0];
  EXPECT_EQ(exec.pid, 13997);
  EXPECT_TRUE(exec.returned);
  EXPECT_EQ(exec.result, "0");
  EXPECT_EQ(exec.end_us, 1000400);
  EXPECT_TRUE(strace::replaces_program(exec));
  ASSERT_EQ(trace.ends.size(), 1U) << "the superseded thread's process did not end";
  EXPECT_EQ(trace.ends[0].pid, 13996);
}
