// SPDX-License-Identifier: MIT
// The words and colours of every view: each kind of event, each state the
// scheduler gives a thread, each ending and wake is one row here, and the
// picture, the JSON, the summary and the page all take theirs from it (the
// page receives the table in its data). A new kind of event is added here
// once. Colours are the Okabe-Ito palette, which colour-blind readers tell
// apart; the scheduler's states are black, yellow and greys. Each stands
// out from a white background by 3:1 at least (WCAG's least for a shape a
// reader must see): the palette's orange, sky blue and yellow do not, and
// are here as darker shades of their hues; on_dark gives the page's dark
// scheme its colours.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace timeline {

enum class Term : std::size_t {
  count,        // a worker's count, from its greeting to its end
  wait,         // a join asleep in futex on a worker's tid word
  found,        // a join that found its worker ended: no wait
  create,       // clone3 makes a thread
  refused,      // clone3 refused a thread
  line,         // a line written to standard output
  error_line,   // a line written to standard error
  exit,         // a thread ends itself
  wake,         // the kernel wakes a join at its worker's exit
  end,          // exit_group: the process ends
  interrupted,  // the run ended from outside
  killed,       // a signal of the program's own ended it
  nothing,      // stopped before the program ran
  life,         // a thread alive
  unmade,       // a thread before its creation
  ended,        // a thread after its end
  running,      // the scheduler's states
  runnable,
  sleeping,
  held,
  migration,  // a thread moved to another CPU
  fork,       // a fork makes a process
  exec,       // an execve replaces a process's program
  block,      // a thread asleep in a call that waits for another: a lock, a join, a read
  sleep,      // a thread asleep for a time it asked for
  woken,      // a call of one thread that ends another's wait
};

struct Word {
  std::string_view id;        // the page's name for it: a CSS class and colour variable
  std::string_view label;     // a few words: a legend's, a mark's
  std::string_view sentence;  // what it means, for a reader who asks
  std::string_view colour;
};

inline constexpr std::array<Word, 26> vocabulary{{
    {"count", "count", "a worker counts, from its greeting to its end", "#0072B2"},
    {"wait", "join waits (futex)",
     "the main thread asleep in futex on the worker's tid word, until its exit clears the word",
     "#B77D00"},
    {"found", "already ended", "the tid word was clear, no wait", "#D55E00"},
    {"create", "clone3 creates", "clone3 makes a thread of the process", "#009E73"},
    {"refused", "clone3 refused", "the thread library asked for a thread and was refused",
     "#009E73"},
    {"line", "line printed", "a line written to standard output", "#CC79A7"},
    {"stderr", "line to standard error", "a line written to standard error (fd 2)", "#3A8CC4"},
    {"exit", "exit(0) of a worker", "a thread ends itself with the exit system call", "#D55E00"},
    {"wake", "kernel wakes the join", "the kernel clears the tid word and wakes the join",
     "#D55E00"},
    {"end", "the process ends", "exit_group ends every thread of the process", "#000"},
    {"interrupted", "interrupted", "ended from outside", "#000"},
    {"killed", "killed by", "a signal ended the process before it ended itself", "#000"},
    {"nothing", "nothing was traced", "the run was stopped before the program ran", "#000"},
    {"life", "thread alive", "from its creation to its end", "#767676"},
    {"unmade", "not yet made", "before clone3 made it", "#FFFFFF"},
    {"ended", "ended", "after its exit, or the process's end", "#FFFFFF"},
    {"running", "running", "on a CPU", "#1A1A1A"},
    {"runnable", "runnable", "waiting for a CPU", "#8E8600"},
    {"sleeping", "asleep", "waiting for something: the join's futex, a write", "#949494"},
    {"held", "held by strace", "at a system call", "#5C5C5C"},
    {"migration", "moved to another CPU", "the scheduler moved it", "#000"},
    {"fork", "fork makes a process",
     "a fork (clone without CLONE_THREAD) makes a child process, with threads and an end of its "
     "own",
     "#0072B2"},
    {"exec", "execve runs another program",
     "the process's program is replaced; the kernel ends its other threads", "#CC79A7"},
    {"block", "waits in a call",
     "asleep in a call until another thread wakes it: a lock, a condition variable, a join, a "
     "read",
     "#B77D00"},
    {"sleep", "sleeps", "asleep for a time it asked for", "#3A8CC4"},
    {"woken", "wakes a waiting thread", "a call of one thread that ends another's wait", "#D55E00"},
}};

// The colours of the page's dark scheme, by id, where the white
// background's would not stand out from a dark one (black, the darker
// shades) or would not tell states apart: the palette's own hues.
struct DarkColour {
  std::string_view id;
  std::string_view colour;
};
inline constexpr std::array<DarkColour, 14> on_dark{{
    {"wait", "#E69F00"},
    {"stderr", "#56B4E9"},
    {"end", "#F2F2F2"},
    {"interrupted", "#F2F2F2"},
    {"killed", "#F2F2F2"},
    {"nothing", "#F2F2F2"},
    {"life", "#9A9A9A"},
    {"running", "#F2F2F2"},
    {"runnable", "#F0E442"},
    {"sleeping", "#707070"},
    {"held", "#B0B0B0"},
    {"migration", "#F2F2F2"},
    {"block", "#E69F00"},
    {"sleep", "#56B4E9"},
}};

// Why a fault's signal came, by its si_code: the words after the signal's
// name ("killed by SIGFPE (integer division by zero, FPE_INTDIV)"). Not
// events of their own: the page shows them in the signal's mark's words.
struct Cause {
  std::string_view signal;
  std::string_view code;
  std::string_view words;
};

inline constexpr std::array<Cause, 13> signal_causes{{
    {"SIGSEGV", "SEGV_MAPERR", "no memory mapped at the address"},
    {"SIGSEGV", "SEGV_ACCERR", "memory it may not access so"},
    {"SIGSEGV", "SI_KERNEL", "an address the processor refused"},
    {"SIGBUS", "BUS_ADRALN", "a misaligned address"},
    {"SIGBUS", "BUS_ADRERR", "no such physical address: a mapped file cut short"},
    {"SIGBUS", "BUS_OBJERR", "a hardware error at the address"},
    {"SIGFPE", "FPE_INTDIV", "integer division by zero"},
    {"SIGFPE", "FPE_INTOVF", "integer overflow"},
    {"SIGFPE", "FPE_FLTDIV", "floating-point division by zero"},
    {"SIGFPE", "FPE_FLTINV", "an invalid floating-point operation"},
    {"SIGILL", "ILL_ILLOPN", "an illegal operand"},
    {"SIGILL", "ILL_ILLOPC", "an illegal instruction"},
    {"SIGTRAP", "TRAP_BRKPT", "a breakpoint"},
}};

// How the scheduler's view was aligned with strace where the two traces
// shared no write or exit but were on one clock already.
inline constexpr std::string_view same_clock_text =
    "on the wall clock both were recorded on (the program wrote nothing and no thread exited)";

// The other words of a signal's cause.
inline constexpr std::string_view null_pointer =
    "null pointer";                                      // SIGSEGV at an address below 4096
inline constexpr std::string_view by_abort = "abort()";  // abort() is on its stack
inline constexpr std::string_view sent_inside = "sent by the program itself";
inline constexpr std::string_view from_outside = "from outside";  // no task of the program sent it

// What the scheduler's record of a wake (sched_waking, which the kernel
// fires in the waker's own context) says of the waker the calls name, in
// words that follow the wake's: the same thread; another ("as the
// scheduler saw it, not main as the futex calls alone paired"); a wake no
// call shows.
inline constexpr std::string_view wake_confirmed = "confirmed by the scheduler";
inline constexpr std::string_view wake_corrected = "as the scheduler saw it, not";
inline constexpr std::string_view wake_paired = "as the futex calls alone paired";
inline constexpr std::string_view wake_found = "seen by the scheduler alone";
inline constexpr std::string_view wake_record = "sched_waking";  // the JSON's source of it

// A call of the thread library that a uprobe saw. Only a run recorded with
// uprobes has one, so it stands beside the table rather than in it: every
// page carries the table whole, and a run without such calls is drawn as
// it was before them.
inline constexpr Word probed_call{
    "call", "thread library call (uprobe)",
    "a call of the thread library that a uprobe saw: strace sees system calls only, and an "
    "uncontended lock, a pthread_exit or a join of an ended thread make none",
    "#000"};

constexpr const Word &word(Term term) { return vocabulary[static_cast<std::size_t>(term)]; }

// The rows whose words are the demonstration's own, as another program's
// views say them: its threads are no workers, and its joins are its
// pthread_join calls where the trace shows them. Id and colour stay.
struct ProgramWord {
  Term term;
  std::string_view label;
  std::string_view sentence;
};
inline constexpr std::array<ProgramWord, 3> program_words{{
    {Term::wait, "pthread_join waits (futex)",
     "the main thread asleep in futex on the thread's tid word, until its exit clears the word"},
    {Term::exit, "a thread's exit", "a thread ends itself with the exit system call"},
    {Term::sleeping, "asleep", "waiting for something: a futex, a read, a write"},
}};

// The row as the run's views say it: the demonstration's own, or
// another program's.
constexpr Word word(Term term, bool demonstration) {
  Word w = word(term);
  if (demonstration) return w;
  for (const auto &other : program_words) {
    if (other.term == term) {
      w.label = other.label;
      w.sentence = other.sentence;
    }
  }
  return w;
}

// The pieces as strings, for text built from them.
inline std::string label(Term term) { return std::string(word(term).label); }
inline std::string sentence(Term term) { return std::string(word(term).sentence); }
inline std::string colour(Term term) { return std::string(word(term).colour); }

}  // namespace timeline
