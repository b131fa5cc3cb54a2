// SPDX-License-Identifier: MIT
// Every thread's blocking calls, each by the call the program made, the
// object it waited on and the line it waited at, and who woke whom: a
// futex wait and the other thread's wake on the same word, a join and its
// thread's exit, a read of a pipe and the write to it, a write to a full
// pipe and the read of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

// One blocking call of one thread: it slept in the kernel from start to end.
struct Block {
  long tid = 0;
  std::int64_t start = 0;  // run time, µs, as every time in Run
  std::int64_t end = 0;
  std::string call;           // the function the program called: "pthread_cond_wait"; the system
                              // call's name where no frame says
  std::string syscall;        // "futex", "clock_nanosleep", "read", "write", "wait4"
  std::string object;         // "gate", "lock", "thread 3", "fd 3", "child 1234", empty for a sleep
  bool object_named = false;  // object is a variable's (or thread's) name, not an address
  std::uint64_t address = 0;  // the futex word's, 0 where none
  enum class Ended { woken, timed_out, signal, did_not_sleep, no_waker, unfinished };
  Ended ended = Ended::no_waker;
  Origin from;  // the caller's line in the program's own source
  // A wait inside the call on another object than the call's own: a
  // pthread_cond_wait, signalled, re-locking its mutex. `object` is then
  // the mutex; `call_object` the condition variable, where the thread's
  // wait on it at the same line is in the trace.
  bool relocking = false;
  std::string call_object;
  bool call_object_named = false;
  std::uint64_t call_address = 0;  // that condition variable's futex word, 0 where none
  // The main thread's join of a worker, which Run::joins tells (and the
  // views draw) as they always have.
  bool join = false;
  long thread = 0;  // a join's: the thread it waited for
};

// What ended a wait: another thread's call.
struct Wake {
  long tid = 0;         // the waker
  std::int64_t at = 0;  // its call's start
  std::string call;     // "pthread_cond_broadcast", "pthread_mutex_unlock", "exit" (a thread's
                        // end wakes its join)
  std::string object;
  std::uint64_t address = 0;  // the futex word woken, 0 where none
  Origin from;
  std::size_t block = 0;  // index in Run::blocks of the wait it ended
  std::string signal;     // where the call sent a signal that ended the wait: "SIGRTMIN"
  // What the scheduler's own record of the wake says of it (model/wakings.hpp),
  // where one was recorded: the waker the calls paired it with, confirmed;
  // another thread, whose call this is (`paired` the one the calls named);
  // or a wake no call pairs with, found by it alone.
  enum class Seen { unchecked, confirmed, corrected, found };
  Seen scheduler = Seen::unchecked;
  long paired = 0;
};

}  // namespace timeline

namespace timeline {

// The function the program called, on the stack of a call it made: the
// one its innermost frame's call instruction called, where resolve/ read
// it, else the frame just inside that one, named as a call names it; where
// that is the C library's syscall() called from the system's headers' code
// compiled into the program, what the frame of its own source called; the
// system call's name where no frame says.
[[nodiscard]] std::string library_call(const Origin &from, const std::string &program,
                                       const std::string &syscall);

class BlockingTracker {
 public:
  // One system call, as far as a wait or a wake is told by it.
  struct Call {
    long tid = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool returned = true;  // it came back before the process ended
    std::string syscall;   // "futex"
    std::string call;      // the function the program called (library_call)
    std::string result;    // as strace gave it: "0", "-1 ETIMEDOUT (...)", "?"
    Origin from;
  };
  // What a futex word lies in: a variable's name, or its address.
  struct Object {
    std::string name;
    bool named = false;
  };

  // `pid` is the process's, and its main thread's.
  explicit BlockingTracker(long pid) : pid_(pid) {}

  // A thread made by `parent`, its tid word what the kernel clears at its
  // exit (a join waits on it); `worker` says the main thread made it,
  // whose joins Run::joins tells as well.
  void push_thread(long parent, long tid, std::uint64_t tid_word, bool worker);
  // A thread's exit, and a process's exit_group.
  void push_exit(Call call);
  void push_futex(Call call, const std::string &op, std::uint64_t address, Object object);
  // nanosleep, clock_nanosleep.
  void push_sleep(Call call);
  // A wait for a signal: sigwait's rt_sigtimedwait on `set` ("[USR1]"),
  // pause, sigsuspend (`set` empty).
  void push_signal_wait(Call call, std::string set);
  // The descriptors a pipe or pipe2 made, a copy of one, one closed.
  void push_pipe(long tid, int read_fd, int write_fd);
  void push_dup(long tid, int from, int to);
  void push_close(long tid, int fd);
  // A pipe's size as fcntl set or read it (F_SETPIPE_SZ, F_GETPIPE_SZ), in
  // bytes, given a descriptor of either end.
  void push_pipe_size(long tid, int fd, long size);
  // read, readv, pread64 on a descriptor; write, writev.
  void push_read(Call call, int fd);
  void push_write(Call call, int fd);
  // wait4, waitid: `child` the one it returned, or asked for.
  void push_wait_child(Call call, long child);

  struct Waits {
    std::vector<Block> blocks;  // in the order they were entered
    std::vector<Wake> wakes;
  };
  // Each call that slept, and the other thread's call that woke it where
  // the trace shows one: a futex wake on the same word, entered before the
  // wait came back, that woke at least as many as it is paired with; a
  // thread's exit for a join of it; the write to the pipe a read waited
  // on; the read of a pipe a write waited to fit in; a child's end for a
  // wait4 of it. A call that did not sleep (a futex word that had changed
  // already: EAGAIN) is none.
  // Joins name their threads as `thread_name` does.
  [[nodiscard]] Waits finish(const std::function<std::string(long)> &thread_name) const;

 private:
  struct Futex {
    Call call;
    std::uint64_t address = 0;
    Object object;
    bool wait = false;
    long wakes = 0;  // how many a wake woke, at most
    // A wait's: the thread whose tid word it is on, the latest made
    // before it (a thread made once another was joined may have the
    // other's stack, and its word); -1 for none.
    int tid_word = -1;
  };
  struct Thread {
    long tid = 0;
    bool worker = false;
  };
  struct Io {
    Call call;
    int fd = -1;
    int pipe = -1;  // where its descriptor was a pipe's reading end (a read's) or writing end (a
                    // write's) in the process
  };
  struct Pipe {
    std::vector<int> writers;  // every descriptor that may have been its writing end
    long size = 0;             // bytes it holds, where fcntl told it; else the kernel's default
  };
  [[nodiscard]] bool in_process(long tid) const;
  void futexes(Waits &waits, const std::function<std::string(long)> &thread_name) const;
  void sleeps(Waits &waits) const;
  void signal_waits(Waits &waits) const;
  void reads(Waits &waits) const;
  void writes(Waits &waits) const;
  void children(Waits &waits) const;

  long pid_ = 0;
  std::vector<long> threads_;  // the process's, the main thread's first
  std::vector<std::pair<std::uint64_t, Thread>> tid_words_;
  std::vector<Call> exits_;
  std::vector<Futex> futexes_;
  std::vector<Call> sleeps_;
  std::vector<std::pair<Call, std::string>> signal_waits_;
  std::vector<Pipe> pipes_;
  std::vector<std::pair<int, int>> read_ends_;   // descriptor, pipe: as they stand now
  std::vector<std::pair<int, int>> write_ends_;  // the same, the process's writing ends
  std::vector<Io> reads_;
  std::vector<Io> writes_;
  std::vector<std::pair<Call, long>> child_waits_;
};

}  // namespace timeline
