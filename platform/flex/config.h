#pragma once

struct YGConfig;

namespace flex {

// The one Yoga configuration every node shares: Yoga's own defaults (column,
// shrink 0, stretch), its log lines routed to the platform log, and the point
// scale factor layouts are rounded to. Main thread only (checked).

// Pixels per point; results are rounded to 1/scale. A scale of 0 or below,
// NaN or infinite is refused with a log line and the old scale stays.
bool SetPointScaleFactor(double scale);
double PointScaleFactor();

namespace detail {
YGConfig* SharedConfig();
}  // namespace detail

}  // namespace flex
