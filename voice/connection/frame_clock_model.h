#pragma once

#include <cstdint>
#include <optional>

namespace corvane::media {

// What WebRTC's video timing makes of the frames it is given: the same
// two-state Kalman filter of the sender's clock (slope `w0` in 90 kHz ticks
// a millisecond, offset `w1`), fed each complete frame's timestamp and
// arrival, and the local time it extrapolates a frame to. A sender steers
// that filter with its timestamps; a slope driven near zero puts a frame
// hours before the clock's start, where WebRTC's time arithmetic aborts.
// Running the filter here lets the guard see that coming.
//
// Times in microseconds on the receive clock; timestamps unwrapped.
class FrameClockModel {
 public:
  // Ten seconds without a frame start the filter over, as WebRTC's does.
  static constexpr int64_t kResetGapUs = 10'000'000;

  // A frame completes: its timestamp and the arrival that completed it.
  void Update(int64_t nowUs, int64_t timestamp);
  // Where the filter puts `timestamp` on the receive clock; none before the
  // first frame.
  std::optional<int64_t> Extrapolate(int64_t timestamp) const;

 private:
  // Frames the filter takes before it extrapolates with its slope.
  static constexpr uint32_t kStartUpFrames = 2;

  void Reset(int64_t startUs);
  // Whether the offset jumped (a change of network delay): a CUSUM test.
  bool DelayChanged(double error);

  bool started_ = false;
  double w_[2] = {90.0, 0.0};
  double p_[2][2] = {{1.0, 0.0}, {0.0, 1e10}};
  int64_t startUs_ = 0;
  int64_t previousUs_ = 0;
  std::optional<int64_t> firstTimestamp_;
  std::optional<int64_t> previousTimestamp_;
  uint32_t frames_ = 0;
  double accumulatorPositive_ = 0;
  double accumulatorNegative_ = 0;
};

}  // namespace corvane::media
