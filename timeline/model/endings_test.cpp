// SPDX-License-Identifier: MIT
#include "model/endings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace timeline {
namespace {

constexpr long main_tid = 100;
constexpr long worker_tid = 101;

TEST(EndingTracker, WorkersExitIsItsOwnEnding) {
  EndingTracker endings;
  endings.push_exit(40, worker_tid, 0, {});
  endings.push_exit_group(70, main_tid, 0, {});
  endings.push_process_end(71, "exited with 0");
  const auto ending = endings.ending(worker_tid);
  EXPECT_EQ(ending.how, Ending::How::exit);
  EXPECT_EQ(ending.at, 40);
  EXPECT_EQ(ending.code, 0);
  EXPECT_EQ(endings.ending(main_tid).how, Ending::How::exit_group);
  EXPECT_EQ(endings.end(), 70);
  EXPECT_EQ(endings.ended_by(), main_tid);
}

TEST(EndingTracker, FirstExitGroupEndsTheProcessWhoeverCallsIt) {
  EndingTracker endings;
  Origin from;
  from.line = 12;
  endings.push_exit_group(50, worker_tid, -1, from);
  endings.push_exit_group(55, main_tid, 0, {});
  endings.push_process_end(60, "exited with 255");
  EXPECT_EQ(endings.ended_by(), worker_tid);
  EXPECT_EQ(endings.end(), 50);
  EXPECT_EQ(endings.status(), 255);  // as the parent sees -1
  EXPECT_EQ(endings.ended_from().line, 12);
  const auto main = endings.ending(main_tid);
  EXPECT_EQ(main.how, Ending::How::with_process);
  EXPECT_EQ(main.at, 50);
}

TEST(EndingTracker, OnlyASignalBeforeAnyExitGroupInterruptsTheRun) {
  struct Case {
    bool exit_group;
    std::string end;
    bool interrupted;
    std::int64_t at;  // the run's end
  };
  const std::vector<Case> cases = {
      {false, "killed by SIGINT", true, 90},
      {false, "killed by SIGKILL", true, 90},
      {false, "exited with 0", false, 90},
      {true, "killed by SIGKILL", false, 80},  // it had ended itself
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.exit_group ? "exit_group, then " : "") + c.end);
    EndingTracker endings;
    if (c.exit_group) endings.push_exit_group(80, main_tid, 0, {});
    endings.push_process_end(90, c.end);
    EXPECT_EQ(endings.interrupted(), c.interrupted);
    EXPECT_EQ(endings.end(), c.at);
    const auto running = endings.ending(worker_tid);
    EXPECT_EQ(running.how, c.interrupted ? Ending::How::interrupted : Ending::How::with_process);
    EXPECT_EQ(running.at, c.at);
  }
}

// A signal as strace saw it arrive in a thread.
FatalSignal arrival(const std::string &name, long tid, std::int64_t at, const std::string &code,
                    long sender = 0, int line = 0) {
  FatalSignal signal;
  signal.name = name;
  signal.tid = tid;
  signal.at = at;
  signal.code = code;
  signal.sender = sender;
  signal.from.line = line;
  return signal;
}

// The signal that ended the process is the last of its name to arrive
// before the end, in the thread it hit; that thread ends at the signal,
// the others with the process. Only a signal no task of the program sent
// comes from outside, and a fault never does; SIGKILL, unseen as it
// arrives, is the program's own only where it sent it.
TEST(EndingTracker, TheSignalThatEndedTheProcessIsTheLastOfItsNameInTheThreadItHit) {
  constexpr long outsider = 999;
  struct Case {
    const char *name;
    std::vector<std::pair<FatalSignal, bool>> arrivals;  // and whether the sender is traced
    std::optional<FatalSignal> kill;                     // a kill the program made
    std::string end;                                     // the process's end
    long tid;                                            // the thread hit, 0: none known
    std::int64_t at;
    bool outside;
    int line;
  };
  const std::vector<Case> cases = {
      {"a fault in the worker",
       {{arrival("SIGSEGV", worker_tid, 50, "SEGV_MAPERR", 0, 11), false}},
       {},
       "killed by SIGSEGV (core dumped)",
       worker_tid,
       50,
       false,
       11},
      {"the last arrival of the signal's name",
       {{arrival("SIGCHLD", main_tid, 20, "CLD_EXITED", 7, 3), true},
        {arrival("SIGFPE", main_tid, 30, "FPE_INTDIV", 0, 4), false},
        {arrival("SIGFPE", worker_tid, 40, "FPE_INTDIV", 0, 14), false}},
       {},
       "killed by SIGFPE",
       worker_tid,
       40,
       false,
       14},
      {"a fault is the thread's own, even as SI_KERNEL",
       {{arrival("SIGSEGV", worker_tid, 50, "SI_KERNEL"), false}},
       {},
       "killed by SIGSEGV",
       worker_tid,
       50,
       false,
       0},
      {"a signal the program sent itself",
       {{arrival("SIGABRT", worker_tid, 60, "SI_TKILL", main_tid, 9), true}},
       {},
       "killed by SIGABRT",
       worker_tid,
       60,
       false,
       9},
      {"a signal a process outside sent",
       {{arrival("SIGTERM", main_tid, 60, "SI_USER", outsider), false}},
       {},
       "killed by SIGTERM",
       main_tid,
       60,
       true,
       0},
      {"the terminal's Ctrl-C",
       {{arrival("SIGINT", main_tid, 60, "SI_KERNEL"), false}},
       {},
       "killed by SIGINT",
       main_tid,
       60,
       true,
       0},
      {"SIGKILL the program sent itself",
       {},
       arrival("SIGKILL", worker_tid, 70, "", 0, 21),
       "killed by SIGKILL",
       worker_tid,
       70,
       false,
       21},
      {"SIGKILL from outside", {}, {}, "killed by SIGKILL", 0, 90, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EndingTracker endings;
    for (const auto &[signal, traced] : c.arrivals) endings.push_signal(signal, traced);
    if (c.kill) endings.push_kill(c.kill->at, main_tid, c.kill->tid, c.kill->name, c.kill->from);
    endings.push_process_end(90, c.end);
    const auto fatal = endings.fatal();
    ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->name, c.end.substr(10, c.end.find(' ', 10) - 10));
    EXPECT_EQ(fatal->tid, c.tid);
    EXPECT_EQ(fatal->at, c.at);
    EXPECT_EQ(fatal->from_outside, c.outside);
    EXPECT_EQ(fatal->from.line, c.line);
    EXPECT_TRUE(endings.interrupted());
    // The thread it hit ends at the signal; where it was the program's
    // own, the others end with the process, else as an interrupted run.
    const long other = c.tid == worker_tid ? main_tid : worker_tid;
    if (!c.outside) {
      EXPECT_EQ(endings.ending(c.tid).how, Ending::How::killed);
      EXPECT_EQ(endings.ending(c.tid).at, c.at);
      EXPECT_EQ(endings.ending(other).how, Ending::How::with_process);
    } else {
      EXPECT_EQ(endings.ending(other).how, Ending::How::interrupted);
    }
    EXPECT_EQ(endings.ending(other).at, 90);
  }
}

// No signal ended a process that exited, or that ended itself with
// exit_group before a signal came.
TEST(EndingTracker, NoSignalEndedAProcessThatEndedItself) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "exit_group, then killed" : "exited");
    EndingTracker endings;
    endings.push_signal(arrival("SIGSEGV", worker_tid, 50, "SEGV_MAPERR"), false);
    if (group) endings.push_exit_group(60, main_tid, 0, {});
    endings.push_process_end(90, group ? "killed by SIGSEGV" : "exited with 0");
    EXPECT_FALSE(endings.fatal());
    EXPECT_NE(endings.ending(worker_tid).how, Ending::How::killed);
  }
}

// How a thread that ended itself left its start function: its own exit at
// a line of the program; pthread_exit, seen before or after the exit the
// thread library then made, which takes its line and keeps its own stack;
// a return, where pthread_exit was watched for and not called (but for a
// thread a signal reached, which a cancellation would be); else either.
TEST(EndingTracker, AThreadLibrarysExitIsToldAsHowTheThreadLeftItsStartFunction) {
  Origin own;
  own.file = "demo.c";
  own.line = 12;
  Origin library;
  library.stack = {{"start_thread", "libc.so.6", "", 0, ""}};
  library.note = "no line of the program is on the stack";
  Origin called;
  called.file = "demo.c";
  called.line = 30;
  const struct {
    const char *name;
    bool library_exit;
    bool call_before;  // pthread_exit seen before the exit, or after it
    bool call_after;
    bool watched;
    bool signalled;
    const char *left_by;
    int line;
  } cases[] = {
      {"its own exit", false, false, false, true, false, "", 12},
      {"unknown", true, false, false, false, false, "return or pthread_exit", 0},
      {"pthread_exit before", true, true, false, false, false, "pthread_exit", 30},
      {"pthread_exit after", true, false, true, true, false, "pthread_exit", 30},
      {"return", true, false, false, true, false, "return", 0},
      {"signalled", true, false, false, true, true, "return or pthread_exit", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EndingTracker endings;
    if (c.call_before) endings.push_exit_call(worker_tid, "pthread_exit", called);
    endings.push_exit(40, worker_tid, 0, c.library_exit ? library : own, c.library_exit);
    if (c.call_after) endings.push_exit_call(worker_tid, "pthread_exit", called);
    if (c.watched)
      endings.push_exit_watched(c.signalled ? std::vector<long>{worker_tid} : std::vector<long>{});
    const auto ending = endings.ending(worker_tid);
    EXPECT_EQ(ending.how, Ending::How::exit);
    EXPECT_EQ(left_by(ending), c.left_by);
    const auto *origin = endings.exit_origin(worker_tid);
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(origin->line, c.line);
    EXPECT_EQ(origin->stack.size(), c.library_exit ? 1U : 0U);  // the exit's own
  }
}

TEST(EndingTracker, RefusedCreationIsKeptWithItsIndexAndError) {
  EndingTracker endings;
  EXPECT_FALSE(endings.refused());
  endings.push_refusal(2, 30, "EAGAIN", {});
  ASSERT_TRUE(endings.refused());
  EXPECT_EQ(endings.refused()->index, 2);
  EXPECT_EQ(endings.refused()->at, 30);
  EXPECT_EQ(endings.refused()->error, "EAGAIN");
}

}  // namespace
}  // namespace timeline
