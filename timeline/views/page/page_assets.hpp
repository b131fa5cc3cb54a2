// SPDX-License-Identifier: MIT
// The page's script and style (timeline/views/page/), built into the tool.
#pragma once

namespace timeline {

extern const char *const page_script;
extern const char *const page_style;

}  // namespace timeline
