// SPDX-License-Identifier: MIT
// The colours of every view (the picture, the page): the Okabe-Ito palette,
// which colour-blind readers tell apart.
#pragma once

namespace timeline {

inline constexpr const char *count_colour = "#0072B2";   // blue
inline constexpr const char *wait_colour = "#E69F00";    // orange
inline constexpr const char *create_colour = "#009E73";  // bluish green
inline constexpr const char *line_colour = "#CC79A7";    // reddish purple
inline constexpr const char *exit_colour = "#D55E00";    // vermilion
inline constexpr const char *life_colour = "#BBBBBB";

// The scheduler's states: running in black, runnable in Okabe-Ito yellow,
// asleep in light grey, held by the tracer in mid grey.
inline constexpr const char *running_colour = "#1A1A1A";
inline constexpr const char *runnable_colour = "#F0E442";
inline constexpr const char *sleeping_colour = "#D0D0D0";
inline constexpr const char *stopped_colour = "#8C8C8C";

}  // namespace timeline
