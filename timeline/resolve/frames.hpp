// SPDX-License-Identifier: MIT
// The program's stack frames that made the thread library's calls, as
// the uprobes saw them: each probe fetched the entry's stack and frame
// pointers beside the return address, which is in the caller's code. The
// call frame information (.eh_frame, else .debug_frame) at the call gives
// the caller frame's canonical frame address from those registers, and
// the DWARF of the function there its local variables, each at an offset
// from its frame's base. The model tells how long each frame lived.
#pragma once

#include <vector>

#include "read/perf.hpp"
#include "read/strace.hpp"
#include "resolve/objects.hpp"

namespace objects {

// The probed calls' frames, with the scopes of those made from the
// program's code, added to the layout; only where a futex word of the
// trace lies outside the program's image (on a stack, perhaps), and the
// program's file and where it was loaded are known.
void add_frames(Layout &layout, const strace::Trace &trace, const std::vector<perf::Event> &events);

}  // namespace objects
