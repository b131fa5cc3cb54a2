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

// How a signal ended the run: "interrupted" where it was a stop from
// outside (SIGKILL, as the tool stops a run), else "killed by SIGTERM".
bool killed(const Run &run);  // a signal other than SIGKILL
std::string interruption(const Run &run);

// Formatting that the picture and the reports share.
std::string milliseconds(std::int64_t us, int decimals = 1);  // 12345 -> "12.3"
std::string hex(std::uint64_t value);                         // "0x7f..."
std::string escape(const std::string &text);  // as XML and HTML text and attributes take it
// The line an event came from, "exit-demo/pthread/multiexample.cpp:51";
// empty where it is unknown.
std::string place(const Origin &origin);

// A library call as the views name it: "pthread_mutex_lock(0x55d3eb15a060)".
std::string library_call_text(const LibraryCall &call);
// The library calls the views draw: those made from the program's lines.
bool drawn(const LibraryCall &call);

// A page for a browser, self-contained: the run's lanes beside the
// program's source (`sources`, by the file names its stacks give), each
// event tied to the line that made it, and a replay of the run.
std::string page(const Run &run, const std::map<std::string, std::string> &sources);

}  // namespace timeline
