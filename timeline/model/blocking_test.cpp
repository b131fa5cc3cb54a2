// SPDX-License-Identifier: MIT
#include "model/blocking.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace timeline {
namespace {

constexpr long main_tid = 100;
constexpr std::uint64_t gate = 0x5000;

BlockingTracker::Call call(long tid, std::int64_t start, std::int64_t end, std::string result,
                           std::string called = "pthread_cond_wait") {
  BlockingTracker::Call c;
  c.tid = tid;
  c.start = start;
  c.end = end;
  c.syscall = "futex";
  c.call = std::move(called);
  c.returned = result != "?";
  c.result = std::move(result);
  return c;
}

std::string name(long tid) { return "thread " + std::to_string(tid); }

// A broadcast that woke two pairs with the two waits that came back
// after it; a third wait, that came back too but was not among them,
// has no waker; one that found the word changed never slept.
TEST(BlockingTracker, AWakeEndsAsManyWaitsAsItWoke) {
  BlockingTracker t(main_tid);
  t.push_futex(call(101, 10, 50, "0"), "FUTEX_WAIT_PRIVATE", gate, {"gate", true});
  t.push_futex(call(102, 12, 52, "0"), "FUTEX_WAIT_BITSET_PRIVATE|FUTEX_CLOCK_REALTIME", gate,
               {"gate", true});
  t.push_futex(call(103, 14, 54, "0"), "FUTEX_WAIT_PRIVATE", gate, {"gate", true});
  t.push_futex(call(104, 15, 16, "-1 EAGAIN (Resource temporarily unavailable)"),
               "FUTEX_WAIT_PRIVATE", gate, {"gate", true});
  t.push_futex(call(main_tid, 40, 41, "2", "pthread_cond_broadcast"), "FUTEX_WAKE_PRIVATE", gate,
               {"gate", true});
  const auto w = t.finish(name);
  ASSERT_EQ(w.blocks.size(), 3U);
  ASSERT_EQ(w.wakes.size(), 2U);
  for (const auto &wake : w.wakes) {
    EXPECT_EQ(wake.tid, main_tid);
    EXPECT_EQ(wake.call, "pthread_cond_broadcast");
    EXPECT_EQ(w.blocks[wake.block].ended, Block::Ended::woken);
  }
  EXPECT_EQ(w.blocks[0].object, "gate");
  EXPECT_TRUE(w.blocks[0].object_named);
  EXPECT_EQ(w.blocks[2].ended, Block::Ended::no_waker);
}

// How a wait ended, from its result; a sleep that came back slept its
// time.
TEST(BlockingTracker, AWaitEndsAsItsResultSays) {
  const struct {
    const char *result;
    Block::Ended ended;
  } cases[] = {
      {"-1 ETIMEDOUT (Connection timed out)", Block::Ended::timed_out},
      {"-1 EINTR (Interrupted system call)", Block::Ended::signal},
      {"? ERESTARTSYS (To be restarted if SA_RESTART is set)", Block::Ended::signal},
      {"?", Block::Ended::unfinished},
      {"0", Block::Ended::no_waker},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    BlockingTracker t(main_tid);
    t.push_futex(call(101, 10, 50, c.result), "FUTEX_WAIT_PRIVATE", gate, {"0x5000", false});
    auto sleep = call(102, 10, 50, c.result, "usleep");
    sleep.syscall = "clock_nanosleep";
    t.push_sleep(sleep);
    const auto w = t.finish(name);
    ASSERT_EQ(w.blocks.size(), 2U);
    EXPECT_EQ(w.blocks[0].ended, c.ended);
    EXPECT_EQ(w.blocks[1].ended,
              c.ended == Block::Ended::no_waker ? Block::Ended::timed_out : c.ended);
  }
}

// A wait on a thread's tid word is its join, which the thread's exit
// ends; the main thread's of a worker is one Run::joins tells too.
TEST(BlockingTracker, AJoinIsWokenByItsThreadsExit) {
  BlockingTracker t(main_tid);
  t.push_thread(main_tid, 101, 0x7f00, true);
  t.push_futex(call(main_tid, 10, 50, "0", "futex"), "FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME",
               0x7f00, {"0x7f00", false});
  auto exit = call(101, 45, 45, "?", "exit");
  exit.syscall = "exit";
  t.push_exit(exit);
  const auto w = t.finish(name);
  ASSERT_EQ(w.blocks.size(), 1U);
  EXPECT_EQ(w.blocks[0].call, "pthread_join");
  EXPECT_EQ(w.blocks[0].object, "thread 101");
  EXPECT_TRUE(w.blocks[0].join);
  EXPECT_EQ(w.blocks[0].thread, 101);
  ASSERT_EQ(w.wakes.size(), 1U);
  EXPECT_EQ(w.wakes[0].call, "exit");
  EXPECT_EQ(w.wakes[0].tid, 101);
}

// A thread made once another was joined may have the other's stack, and
// its tid word: each join is of the thread made latest before it, woken
// by that thread's exit.
TEST(BlockingTracker, AJoinOnAWordAThreadTookOverIsOfTheThreadMadeLatest) {
  BlockingTracker t(main_tid);
  auto exit = [](long tid, std::int64_t at) {
    auto c = call(tid, at, at, "?", "exit");
    c.syscall = "exit";
    return c;
  };
  t.push_thread(main_tid, 101, 0x7f00, true);
  t.push_futex(call(main_tid, 10, 50, "0", "futex"), "FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME",
               0x7f00, {"0x7f00", false});
  t.push_exit(exit(101, 45));
  t.push_thread(main_tid, 102, 0x7f00, true);
  t.push_futex(call(main_tid, 60, 90, "0", "futex"), "FUTEX_WAIT_BITSET|FUTEX_CLOCK_REALTIME",
               0x7f00, {"0x7f00", false});
  t.push_exit(exit(102, 85));
  const auto w = t.finish(name);
  ASSERT_EQ(w.blocks.size(), 2U);
  ASSERT_EQ(w.wakes.size(), 2U);
  for (std::size_t k = 0; k < 2; ++k) {
    const long thread = 101 + static_cast<long>(k);
    EXPECT_EQ(w.blocks[k].thread, thread);
    EXPECT_EQ(w.blocks[k].object, name(thread));
    EXPECT_EQ(w.wakes[k].block, k);
    EXPECT_EQ(w.wakes[k].tid, thread);
  }
}

// A read of a pipe slept where the pipe was empty when it began: the
// first read finds it empty and the later write wakes it; the second
// finds a write's data already there, though another write comes while
// it reads.
TEST(BlockingTracker, AReadOfAnEmptyPipeWaitsForTheWrite) {
  BlockingTracker t(main_tid);
  t.push_thread(main_tid, 101, 0, true);
  t.push_pipe(main_tid, 3, 4);
  auto read = [](std::int64_t start, std::int64_t end) {
    auto c = call(101, start, end, "5", "read");
    c.syscall = "read";
    return c;
  };
  auto write = [](std::int64_t start) {
    auto c = call(main_tid, start, start + 1, "5", "write");
    c.syscall = "write";
    return c;
  };
  t.push_read(read(10, 40), 3);
  t.push_write(write(30), 4);
  t.push_write(write(50), 4);
  t.push_read(read(60, 80), 3);
  t.push_write(write(70), 4);
  t.push_read(read(70, 71), 5);  // not a pipe
  const auto w = t.finish(name);
  ASSERT_EQ(w.blocks.size(), 1U);
  EXPECT_EQ(w.blocks[0].start, 10);
  EXPECT_EQ(w.blocks[0].object, "fd 3");
  ASSERT_EQ(w.wakes.size(), 1U);
  EXPECT_EQ(w.wakes[0].at, 30);
  EXPECT_EQ(w.wakes[0].object, "fd 4");
}

// A write to a pipe slept where what it wrote could not fit in what the
// pipe held: a page-long pipe that a first write fills, the second
// woken by the other thread's read that came while it waited. One that
// fits, and one with no read to wake it, are none.
TEST(BlockingTracker, AWriteToAFullPipeWaitsForTheRead) {
  auto io = [](long tid, std::int64_t start, std::int64_t end, std::string result,
               const std::string &syscall) {
    auto c = call(tid, start, end, std::move(result), syscall);
    c.syscall = syscall;
    return c;
  };
  const struct {
    const char *name;
    long size;   // what fcntl said the pipe holds, 0 for no fcntl
    long first;  // the first write's count
    bool read;   // whether the main thread reads while the second write waits
    bool waited;
    bool returned = true;  // whether the second write came back before the run ended
  } cases[] = {
      {"full, then read", 4096, 4096, true, true},
      {"room for both", 4096, 4000, true, false},
      {"full, read by nobody the trace shows", 4096, 4096, false, false},
      // 16 pages.
      {"the kernel's own size, filled", 0, 16 * sysconf(_SC_PAGESIZE), true, true},
      {"full, still waiting when the run ended", 4096, 4096, false, true, false},
      {"room for more, still writing when the run ended", 4096, 4000, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BlockingTracker t(main_tid);
    t.push_thread(main_tid, 101, 0, true);
    t.push_pipe(main_tid, 3, 4);
    if (c.size > 0) t.push_pipe_size(main_tid, 4, c.size);
    const auto first = std::to_string(c.first);
    t.push_write(io(101, 10, 10, first, "write"), 4);
    t.push_write(io(101, 20, c.returned ? 60 : 20, c.returned ? "4" : "?", "write"), 4);
    if (c.read) t.push_read(io(main_tid, 50, 51, first, "read"), 3);
    const auto w = t.finish(name);
    if (!c.waited) {
      EXPECT_TRUE(w.blocks.empty());
      continue;
    }
    ASSERT_EQ(w.blocks.size(), 1U);
    EXPECT_EQ(w.blocks[0].start, 20);
    EXPECT_EQ(w.blocks[0].call, "write");
    EXPECT_EQ(w.blocks[0].object, "fd 4");
    if (!c.returned) {
      EXPECT_EQ(w.blocks[0].ended, Block::Ended::unfinished);
      EXPECT_TRUE(w.wakes.empty());
      continue;
    }
    EXPECT_EQ(w.blocks[0].ended, Block::Ended::woken);
    ASSERT_EQ(w.wakes.size(), 1U);
    EXPECT_EQ(w.wakes[0].tid, main_tid);
    EXPECT_EQ(w.wakes[0].call, "read");
    EXPECT_EQ(w.wakes[0].at, 50);
    EXPECT_EQ(w.wakes[0].object, "fd 3");
  }
}

// A write's descriptor is the pipe's while it stands: a copy of it
// writes to the pipe, and once it is closed and its number given to
// another file, what is written to that is not the pipe's.
TEST(BlockingTracker, AWriteIsToThePipeWhileItsDescriptorIs) {
  auto write = [](std::int64_t start, std::int64_t end, std::string result) {
    auto c = call(101, start, end, std::move(result), "write");
    c.syscall = "write";
    return c;
  };
  auto read = [](std::int64_t start) {
    auto c = call(main_tid, start, start + 1, "4096", "read");
    c.syscall = "read";
    return c;
  };
  {
    BlockingTracker t(main_tid);
    t.push_thread(main_tid, 101, 0, true);
    t.push_pipe(main_tid, 3, 4);
    t.push_pipe_size(main_tid, 3, 4096);  // the reading end's tells it as well
    t.push_dup(main_tid, 4, 7);
    t.push_write(write(10, 10, "4096"), 4);
    t.push_write(write(20, 60, "4"), 7);
    t.push_read(read(50), 3);
    const auto w = t.finish(name);
    ASSERT_EQ(w.blocks.size(), 1U);
    EXPECT_EQ(w.blocks[0].object, "fd 7");
  }
  {
    BlockingTracker t(main_tid);
    t.push_thread(main_tid, 101, 0, true);
    t.push_pipe(main_tid, 3, 4);
    t.push_pipe_size(main_tid, 4, 4096);
    t.push_write(write(10, 10, "4096"), 4);
    t.push_close(101, 4);
    t.push_write(write(20, 60, "4"), 4);  // a file's now
    t.push_read(read(50), 3);
    EXPECT_TRUE(t.finish(name).blocks.empty());
  }
}

// A wait for a child slept where the child ended after it began, woken
// by its end; one for a child that had ended already did not sleep.
TEST(BlockingTracker, AWaitForAChildIsWokenByItsEnd) {
  BlockingTracker t(main_tid);
  auto wait = [](std::int64_t start, std::int64_t end, const char *pid) {
    auto c = call(main_tid, start, end, pid, "waitpid");
    c.syscall = "wait4";
    return c;
  };
  auto end = [](long child, std::int64_t at) {
    auto c = call(child, at, at, "?", "exit");
    c.syscall = "exit_group";
    return c;
  };
  t.push_exit(end(200, 5));
  t.push_exit(end(201, 30));
  t.push_wait_child(wait(10, 11, "200"), 200);
  t.push_wait_child(wait(20, 40, "201"), 201);
  const auto w = t.finish(name);
  ASSERT_EQ(w.blocks.size(), 1U);
  EXPECT_EQ(w.blocks[0].object, "child 201");
  EXPECT_EQ(w.blocks[0].ended, Block::Ended::woken);
  ASSERT_EQ(w.wakes.size(), 1U);
  EXPECT_EQ(w.wakes[0].tid, 201);
  EXPECT_EQ(w.wakes[0].at, 30);
}

// Signalled, a pthread_cond_wait takes its mutex again and may wait for
// it there: that wait is on the mutex, in the call on the condition
// variable, as the stack tells it; a wait of the same call without that
// frame is not.
TEST(BlockingTracker, ACondWaitReLockingItsMutexSaysSo) {
  constexpr std::uint64_t lock = 0x5040;
  auto in_cond_wait = [](long tid, std::int64_t start, std::int64_t end, bool relocks) {
    auto c = call(tid, start, end, "0");
    c.from.file = "prog.c";
    c.from.line = 9;
    if (relocks) {
      c.from.stack.push_back({"__lll_lock_wait", "libc.so.6", "", 0, ""});
      c.from.stack.push_back({"__pthread_mutex_cond_lock", "libc.so.6", "", 0, ""});
    } else {
      c.from.stack.push_back({"__futex_abstimed_wait_common", "libc.so.6", "", 0, ""});
    }
    c.from.stack.push_back({"pthread_cond_wait", "libc.so.6", "", 0, ""});
    c.from.stack.push_back({"work", "prog", "prog.c", 9, "pthread_cond_wait"});
    return c;
  };
  BlockingTracker t(main_tid);
  t.push_futex(in_cond_wait(101, 10, 20, false), "FUTEX_WAIT_BITSET_PRIVATE", gate, {"gate", true});
  t.push_futex(in_cond_wait(101, 21, 30, true), "FUTEX_WAIT_PRIVATE", lock, {"lock", true});
  // Another thread's re-lock, whose own wait on the condition variable the
  // trace does not hold.
  t.push_futex(in_cond_wait(102, 22, 31, true), "FUTEX_WAIT_PRIVATE", lock, {"lock", true});
  const auto w = t.finish(name);
  ASSERT_EQ(w.blocks.size(), 3U);
  EXPECT_FALSE(w.blocks[0].relocking);
  EXPECT_EQ(w.blocks[0].object, "gate");
  EXPECT_TRUE(w.blocks[1].relocking);
  EXPECT_EQ(w.blocks[1].object, "lock");
  EXPECT_EQ(w.blocks[1].call_object, "gate");
  EXPECT_TRUE(w.blocks[1].call_object_named);
  EXPECT_TRUE(w.blocks[2].relocking);
  EXPECT_EQ(w.blocks[2].call_object, "");
}

// The call is the frame just inside the program's own innermost one,
// unless the program's call instruction was read: a tail call leaves the
// public function no frame.
TEST(BlockingTracker, TheCallIsTheFunctionTheProgramCalled) {
  Origin from;
  from.stack = {{"__futex_abstimed_wait_common", "libc.so.6", "", 0, ""},
                {"pthread_cond_wait@@GLIBC_2.3.2", "libc.so.6", "", 0, ""},
                {"worker", "prog", "prog.c", 18, ""}};
  EXPECT_EQ(library_call(from, "prog", "futex"), "pthread_cond_wait");
  EXPECT_EQ(library_call(from, "other", "futex"), "futex");
  EXPECT_EQ(library_call({}, "prog", "read"), "read");
  Origin unlock;
  unlock.stack = {{"__lll_lock_wake", "libc.so.6", "", 0, ""},
                  {"__pthread_mutex_unlock_usercnt", "libc.so.6", "", 0, ""},
                  {"worker", "prog", "prog.c", 20, "pthread_mutex_unlock"},
                  {"start_thread", "libc.so.6", "", 0, ""}};
  EXPECT_EQ(library_call(unlock, "prog", "futex"), "pthread_mutex_unlock");
  // A process that returned from main exits from inside _start, which the
  // program's file holds but the program never wrote a call in.
  Origin returned;
  returned.stack = {{"_exit", "libc.so.6", "", 0, ""},
                    {"exit", "libc.so.6", "", 0, ""},
                    {"__libc_start_call_main", "libc.so.6", "", 0, ""},
                    {"__libc_start_main", "libc.so.6", "", 0, ""},
                    {"_start", "prog", "", 0, ""}};
  EXPECT_EQ(library_call(returned, "prog", "exit_group"), "exit_group");
}

// Where the system's headers' code compiled into the program makes its
// futex call through the C library's syscall() (a C++20 semaphore), the
// call is what the frame of the program's own source called; and a C++
// name is told as a call names it, without return type, parameters or a
// function template's arguments, a class template's kept.
TEST(BlockingTracker, TheCallIsWhatTheProgramsOwnSourceCalledNamedAsACallNamesIt) {
  const std::string header = "/usr/include/c++/12/bits/atomic_wait.h";
  Origin from;
  from.stack = {
      {"syscall", "libc.so.6", "", 0, ""},
      {"void std::__detail::__platform_wait<int>(int const*, int)", "prog", header, 108, "syscall"},
      {"std::counting_semaphore<4l>::acquire()", "prog", "/usr/include/c++/12/semaphore", 72, ""},
      {"main::{lambda()#1}::operator()() const", "prog", "prog.cpp", 16, ""}};
  EXPECT_EQ(library_call(from, "prog", "futex"), "std::counting_semaphore<4l>::acquire");
  const struct {
    const char *function;
    const char *call;
  } names[] = {
      {"void std::condition_variable::wait<main::{lambda()#1}::operator()() const::{lambda()#1}>"
       "(std::unique_lock<std::mutex>&, main::{lambda()#1}::operator()() const::{lambda()#1})",
       "std::condition_variable::wait"},
      {"std::thread std::jthread::_S_create<main::{lambda()#1}>(std::stop_source&, "
       "main::{lambda()#1}&&)",
       "std::jthread::_S_create"},
      {"std::unique_lock<std::mutex>::~unique_lock()",
       "std::unique_lock<std::mutex>::~unique_lock"},
      {"std::shared_ptr<int>::operator->() const", "std::shared_ptr<int>::operator->"},
      {"thing::operator<=>(thing const&) const", "thing::operator<=>"},
      {"operator new(unsigned long)", "operator new"},
      {"pthread_cond_wait@@GLIBC_2.3.2", "pthread_cond_wait"},
  };
  for (const auto &n : names) {
    Origin called;
    called.stack = {{n.function, "libc.so.6", "", 0, ""}, {"work", "prog", "prog.c", 9, ""}};
    EXPECT_EQ(library_call(called, "prog", "futex"), n.call) << n.function;
  }
}

}  // namespace
}  // namespace timeline
