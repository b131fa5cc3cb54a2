// SPDX-License-Identifier: MIT
// The words and colours of every view: each kind of event, each state the
// scheduler gives a thread, each ending and wake is one row here, and the
// picture, the JSON, the summary and the page all take theirs from it (the
// page receives the table in its data). A new kind of event is added here
// once. Colours are the Okabe-Ito palette, which colour-blind readers tell
// apart; the scheduler's states are black, yellow and greys.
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
};

struct Word {
  std::string_view id;        // the page's name for it: a CSS class and colour variable
  std::string_view label;     // a few words: a legend's, a mark's
  std::string_view sentence;  // what it means, for a reader who asks
  std::string_view colour;
};

inline constexpr std::array<Word, 21> vocabulary{{
    {"count", "count", "a worker counts, from its greeting to its end", "#0072B2"},
    {"wait", "join waits (futex)",
     "the main thread asleep in futex on the worker's tid word, until its exit clears the word",
     "#E69F00"},
    {"found", "already ended", "the tid word was clear, no wait", "#D55E00"},
    {"create", "clone3 creates", "clone3 makes a thread of the process", "#009E73"},
    {"refused", "clone3 refused", "the thread library asked for a thread and was refused",
     "#009E73"},
    {"line", "line printed", "a line written to standard output", "#CC79A7"},
    {"stderr", "line to standard error", "a line written to standard error (fd 2)", "#56B4E9"},
    {"exit", "exit(0) of a worker", "a thread ends itself with the exit system call", "#D55E00"},
    {"wake", "kernel wakes the join", "the kernel clears the tid word and wakes the join",
     "#D55E00"},
    {"end", "the process ends", "exit_group ends every thread of the process", "#000"},
    {"interrupted", "interrupted", "ended from outside", "#000"},
    {"killed", "killed by", "a signal ended the process before it ended itself", "#000"},
    {"nothing", "nothing was traced", "the run was stopped before the program ran", "#000"},
    {"life", "thread alive", "from its creation to its end", "#BBBBBB"},
    {"unmade", "not yet made", "before clone3 made it", "#FFFFFF"},
    {"ended", "ended", "after its exit, or the process's end", "#FFFFFF"},
    {"running", "running", "on a CPU", "#1A1A1A"},
    {"runnable", "runnable", "waiting for a CPU", "#F0E442"},
    {"sleeping", "asleep", "waiting for something: the join's futex, a write", "#D0D0D0"},
    {"held", "held by strace", "at a system call", "#8C8C8C"},
    {"migration", "moved to another CPU", "the scheduler moved it", "#000"},
}};

// A call of the thread library that a uprobe saw. Only a run recorded with
// uprobes has one, so it stands beside the table rather than in it: every
// page carries the table whole, and a run without such calls is drawn as
// it was before them.
inline constexpr Word library_call{
    "call", "thread library call (uprobe)",
    "a call of the thread library that a uprobe saw: strace sees system calls only, and an "
    "uncontended lock, a pthread_exit or a join of an ended thread make none",
    "#000"};

constexpr const Word &word(Term term) { return vocabulary[static_cast<std::size_t>(term)]; }

// The pieces as strings, for text built from them.
inline std::string label(Term term) { return std::string(word(term).label); }
inline std::string sentence(Term term) { return std::string(word(term).sentence); }
inline std::string colour(Term term) { return std::string(word(term).colour); }

}  // namespace timeline
