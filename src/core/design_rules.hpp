// The tolerances and limits both design routines share.
#pragma once

#include <cmath>

namespace plantwright {

// The angle condition counts as met when 180 degrees minus the phase at the target lies within
// this many degrees.
inline constexpr double phase_tolerance_degrees = 0.001;

// The most phase one lead section is asked to add; a larger deficiency is split into identical
// sections of at most this angle.
inline constexpr double largest_lead_degrees = 75.0;

// Whether a deficiency (180 minus the phase at the target) still needs a zero or a lead section. A
// NaN deficiency counts as met, so NaN never adds anything.
inline bool needs_phase(double deficiency) noexcept { return std::fabs(deficiency) > phase_tolerance_degrees; }

}  // namespace plantwright
