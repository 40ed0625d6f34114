#pragma once

#include <cstdint>

namespace corvane {

// Monotonic time in microseconds, the same clock as WebRTC's rtc::TimeMicros
// (so receive times and WebRTC's own timestamps compare), and it honours
// rtc::SetClockForTesting in tests.
int64_t MonotonicMicros();

// How far back WebRTC's clock starts, at least: every WebRTC time reads the
// monotonic clock plus WebRtcClockOffsetUs(), which is this much or more. A
// video receive stream's timing filter is steered by the sender, and WebRTC
// aborts on a frame it puts before the clock's zero; the receive guard bounds
// how far back that can be (docs/architecture.md, "Why no stream reaches
// WebRTC's negative-time check"), and this offset is far past that bound.
// It is also the unit of the offset: 100 years of 365 days.
inline constexpr int64_t kWebRtcClockOffsetUs = 100LL * 365 * 24 * 3600 * 1'000'000;

// The offset WebRTC's clock adds to the monotonic clock, chosen once at start
// so that the clock reads the wall-clock time plus whole centuries
// (kWebRtcClockOffsetUs each): WebRTC takes its NTP time, which every sender
// report carries, from this clock, and it then tells a peer the wall-clock
// time as any client's does, not how long the machine has been up. Between
// kWebRtcClockOffsetUs and twice that (so nanoseconds stay well inside 64
// bits and microseconds exact in a double), whatever the wall clock says.
int64_t WebRtcClockOffsetUs();

// Installs that clock as WebRTC's. Done once, before main (so before any
// WebRTC thread, and before any time is read); calling it again does
// nothing. The engine calls it too, which links it into every program that
// runs WebRTC.
void InstallWebRtcClock();

}  // namespace corvane
