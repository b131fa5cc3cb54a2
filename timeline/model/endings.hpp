// SPDX-License-Identifier: MIT
// How the run and each of its threads ended: a worker's own exit, the
// exit_group that ended the process and who called it, a run interrupted
// from outside by a signal, a signal of the program's own (a fault, an
// abort) and the thread it hit, and a thread creation the kernel refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/origin.hpp"

namespace timeline {

struct Refusal {
  int index = 0;
  std::int64_t at = 0;
  std::string error;  // "EAGAIN"
  Origin from;
};

// The signal that ended the process: which, the thread it hit, why (its
// si_code and address), who sent it where a process did, and the line the
// thread was on: a fault's own line, or the line that sent it.
struct FatalSignal {
  std::string name;           // "SIGSEGV"
  long tid = 0;               // the thread it hit; 0 where the trace does not say
  std::int64_t at = 0;        // when it arrived (for SIGKILL: when it was sent, or the end)
  std::string code;           // si_code: "SEGV_MAPERR", "SI_TKILL"; empty where unknown
  std::string address;        // si_addr of a fault: "NULL", "0x10"
  long sender = 0;            // si_pid, where a process sent it
  bool from_outside = false;  // sent by no task of the trace: a kill(1), the terminal
  bool abort = false;         // raised by abort(), which is on its stack
  Origin from;
};

// How one thread ended.
struct Ending {
  enum class How {
    exit,          // its own exit: the thread alone
    exit_group,    // it called exit_group: the whole process
    with_process,  // another thread's exit_group, or the process's end, took it
    interrupted,   // a signal ended the run while it still ran
    killed,        // the signal of the program's own that ended the process hit it
  };
  How how = How::with_process;
  std::int64_t at = 0;
  std::optional<int> code;  // exit's or exit_group's
  std::string call;  // the library call the thread ended by: "pthread_exit"; empty: none seen
  // Its exit came from the thread library's own exit path, after its start
  // function was left: no line of the program is on that exit's stack.
  bool library_exit = false;
  // It left its start function by returning: pthread_exit was watched for
  // (by a uprobe) and not called.
  bool returned = false;
};

// How a thread that ended itself left its start function, in a few words:
// "pthread_exit", "return", "return or pthread_exit" where the trace cannot
// tell; empty for an exit the program made itself (a raw SYS_exit).
std::string left_by(const Ending &ending);

class EndingTracker {
 public:
  // A thread's exit (its code where the trace gives one); `library_exit`:
  // made by the thread library after the start function was left.
  void push_exit(std::int64_t at, long tid, std::optional<int> code, Origin from,
                 bool library_exit = false);
  // An exit_group: only the first ends the process, whoever calls it.
  void push_exit_group(std::int64_t at, long tid, std::optional<int> code, Origin from);
  // The process's end as the tracer saw it: "exited with 0", "killed by SIGINT".
  void push_process_end(std::int64_t at, const std::string &what);
  // The thread called pthread_exit from `from`: seen by a uprobe (it makes
  // no system call of its own), or on the stack of a call it made inside
  // (its first in a process loads the unwinder, and may wait for the
  // loader's lock). The exit that the thread library then made, from no
  // line of the program, is placed at that line.
  void push_exit_call(long tid, std::string function, Origin from);
  // pthread_exit was watched for (uprobes were placed): a thread that left
  // through the thread library's exit path without calling it returned,
  // unless a signal reached it (a cancellation unwinds as pthread_exit
  // does, without calling it); `signalled` holds those threads.
  void push_exit_watched(const std::vector<long> &signalled);
  // Thread `tid` was cancelled (`by`: "main's pthread_cancel") at the
  // cancellation point `at`: its exit through the thread library's is that.
  void push_cancel(long tid, const std::string &by, const Origin &at);
  // The kernel refused to make worker `index`; the last refusal is kept.
  void push_refusal(int index, std::int64_t at, std::string error, Origin from);
  // A signal that reached thread `tid` (strace's "--- SIG"): its name and
  // details in `signal` (but from_outside), the origin of its stack in
  // `from`; `sender_traced`: its si_pid, if any, is a task of the trace.
  void push_signal(FatalSignal signal, bool sender_traced);
  // A kill, tkill or tgkill the program made: `target` a thread (or, for
  // kill, the process) of its own; SIGKILL's arrival is seen only so.
  void push_kill(std::int64_t at, long tid, long target, const std::string &signal, Origin from);

  [[nodiscard]] std::int64_t end() const;  // exit_group entered, or the process's end
  // exit_group's code as the parent sees it, or the process's where no
  // thread called it (its last thread's exit); 0 where a signal ended it.
  [[nodiscard]] int status() const;
  // The signal that ended the process ("SIGSEGV"), empty where it exited.
  [[nodiscard]] std::string signal() const;
  [[nodiscard]] long ended_by() const { return group_ ? group_->tid : 0; }
  // Ended from outside by a signal, before the program ended itself.
  [[nodiscard]] bool interrupted() const;
  [[nodiscard]] Origin ended_from() const { return group_ ? group_->from : Origin{}; }
  [[nodiscard]] const std::optional<Refusal> &refused() const { return refused_; }
  // The signal that ended the process, where one did: the last of its
  // name to arrive before the end (or the kill that sent it).
  [[nodiscard]] std::optional<FatalSignal> fatal() const;

  // The thread's own exit, if it made one.
  [[nodiscard]] const Ending *exit_of(long tid) const;
  [[nodiscard]] const Origin *exit_origin(long tid) const;
  // How the thread ended, given that it lived to the end or to its exit.
  [[nodiscard]] Ending ending(long tid) const;

 private:
  struct Exit {
    long tid = 0;
    Ending ending;
    Origin from;
  };
  // The pthread_exit call pushed for the exit's thread, if any, in the exit.
  void take_exit_call(Exit &exit) const;
  std::map<long, Exit> exits_;
  std::optional<Exit> group_;
  std::int64_t process_end_ = 0;
  std::string process_end_what_;
  std::optional<Refusal> refused_;
  std::vector<FatalSignal> signals_;  // each arrival, in the trace's order
  std::vector<FatalSignal> kills_;    // each kill the program sent, as the signal it sends
  std::map<long, std::pair<std::string, Origin>> exit_calls_;  // by tid
};

}  // namespace timeline
