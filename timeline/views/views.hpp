// SPDX-License-Identifier: MIT
// What the timeline tool makes of a run: a picture, trace-viewer JSON and a
// summary for the terminal.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "model/run.hpp"

namespace timeline {

// An SVG picture: one lane per thread, the start zoomed above the whole run
// (a short run has one panel).
std::string svg(const Run &run);

// Chrome Trace Event Format, for Perfetto UI and Chrome DevTools.
std::string chrome_json(const Run &run);

// A few lines: each worker's times, each join's wait.
std::string summary(const Run &run);

// How a signal ended the run: "interrupted" where the tool stopped it (or,
// in a saved trace, where it may have: SIGKILL, as the tool stops a run),
// else "killed by SIGTERM", "killed by SIGKILL from outside".
bool killed(const Run &run);
std::string interruption(const Run &run);
// The signal of the program's own that ended it (a fault, an abort, a kill
// it sent itself), where one did; nullptr otherwise.
const FatalSignal *own_signal(const Run &run);
// Why the signal came: "null pointer, SEGV_MAPERR", "abort(), SI_TKILL",
// "sent by pid 1234 from outside, SI_USER".
std::string signal_cause(const FatalSignal &signal);
// "worker 0 killed by SIGSEGV (null pointer, SEGV_MAPERR) at crash.c:12".
std::string killing(const Run &run, const FatalSignal &signal);

// Formatting that the picture and the reports share.
std::string milliseconds(std::int64_t us, int decimals = 1);  // 12345 -> "12.3"
std::string hex(std::uint64_t value);                         // "0x7f..."
std::string escape(const std::string &text);  // as XML and HTML text and attributes take it
// A join, as the run's views name it: the demonstration's "join of worker
// 2", another program's "pthread_join(thread 4)".
std::string join_name(const Run &run, const Join &join);
// The line an event came from, "exit-demo/pthread/multiexample.cpp:51";
// empty where it is unknown.
std::string place(const Origin &origin);

// A wait as every view names it: "pthread_cond_wait(&gate)",
// "pthread_join(worker 2)", "read(fd 3)", "usleep()", and a wait for a
// mutex inside another call: "pthread_cond_wait(&gate) re-locking &lock".
std::string waited_on(const Block &block);
// How it ended: "woken by main's pthread_cond_broadcast(&gate) at
// tests/learners/h3_cond.c:31", "timed out", "woken by a signal", "no
// waker seen".
std::string how_ended(const Run &run, std::size_t block);
// The waits the views tell beside the joins they always have: those of
// every thread that slept, less the joins the run tells.
bool told(const Run &run, const Block &block);
// A library call as the views name it: "pthread_mutex_lock(&lock)", by
// address where its object is no variable of the program:
// "pthread_mutex_lock(0x55d3eb15a060)".
std::string library_call_text(const LibraryCall &call);
// What the scheduler's view was aligned with strace on: "8 writes", "3
// exits (the program wrote nothing)".
std::string pairs_text(const Sched &sched);
// Its object as a wait's is given: the variable's name, else the address.
std::string library_call_object(const LibraryCall &call);
// The library calls the views draw: those made from the program's lines.
bool drawn(const LibraryCall &call);

// A page for a browser, self-contained: the run's lanes beside the
// program's source (`sources`, by the file names its stacks give), each
// event tied to the line that made it, and a replay of the run.
std::string page(const Run &run, const std::map<std::string, std::string> &sources);

}  // namespace timeline
