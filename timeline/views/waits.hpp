// SPDX-License-Identifier: MIT
// The waits and wakes as every view names them: which of the run's waits
// are drawn as waits of their own, a wait's call and object as the program
// wrote them ("pthread_cond_wait(&gate)"), and how it ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/run.hpp"

namespace timeline {

// Whether the wait is one of the run's joins, the main thread's or
// another's, which the joins' own drawing shows (and the exit that woke
// it).
[[nodiscard]] bool drawn_as_join(const Run &run, const Block &block);

// The waits drawn as waits, by their index in run.blocks, and the wakes
// that ended them, by theirs in run.wakes.
[[nodiscard]] std::vector<std::size_t> drawn_blocks(const Run &run);
[[nodiscard]] std::vector<std::size_t> drawn_wakes(const Run &run);

// A wait for a time the thread asked for, not for another thread.
[[nodiscard]] bool is_sleep(const Block &block);

// A wait, or a wake, on a futex word that is no object the program passed
// to its call: a lock that the C library takes inside the call
// (pthread_exit's first loads the unwinder under the dynamic loader's
// locks; printf takes standard output's). The file whose code took it, as
// the stack shows: "ld-linux-x86-64.so.2"; empty for a call on its own
// object (pthread_mutex_lock(&lock), one on the heap too) or where the
// stack does not say.
[[nodiscard]] std::string inner_lock(const Block &block);
[[nodiscard]] std::string inner_lock(const Wake &wake);
// That lock as every view names it: "ld-linux-x86-64.so.2's lock
// (0x7f5a88c1ca50)"; and what it is, for the JSON's object_is.
[[nodiscard]] std::string inner_lock_name(const std::string &library, const std::string &address);
[[nodiscard]] std::string inner_lock_is(const std::string &library, const std::string &call);

// "pthread_cond_wait(&gate)", "read(fd 3)", "pthread_join(worker 1)",
// "nanosleep", "pthread_cond_wait(&gate) re-locking &lock", "pthread_exit(),
// waiting on ld-linux-x86-64.so.2's lock (0x7f5a88c1ca50)"; a wake's:
// "pthread_cond_broadcast(&gate)", "exit", "dl_iterate_phdr()".
[[nodiscard]] std::string wait_call(const Block &block);
[[nodiscard]] std::string wake_call(const Wake &wake);

// The wake that ended the wait at `block` in run.blocks, if the trace
// shows one.
[[nodiscard]] const Wake *waker_of(const Run &run, std::size_t block);

// How the wait ended, as words that follow its duration: "until main's
// pthread_cond_broadcast(&gate) woke it", "until its time ran out".
[[nodiscard]] std::string ended_words(const Run &run, std::size_t block);
// What the scheduler said of the wake, as words that follow it:
// ", confirmed by the scheduler", ", as the scheduler saw it, not main as
// the futex calls alone paired", ", seen by the scheduler alone"; empty
// where it was not checked. And as an id: "confirmed", "corrected", "found", or
// empty.
[[nodiscard]] std::string scheduler_words(const Run &run, const Wake &wake);
[[nodiscard]] std::string seen_id(Wake::Seen seen);

// The same as an id for the page: "woken", "timed_out", "signal",
// "did_not_sleep", "no_waker", "unfinished".
[[nodiscard]] std::string ended_id(Block::Ended ended);

}  // namespace timeline
