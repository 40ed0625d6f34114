#include "voice/connection/frame_clock_model.h"

#include <algorithm>
#include <cmath>

namespace corvane::media {
namespace {

constexpr double kTicksPerMs = 90.0;
// The offset's uncertainty when the filter starts or the delay jumps.
constexpr double kOffsetVariance = 1e10;
// The delay-change test, in ticks: errors are clipped to kMaxError, each
// step forgives kDrift, and an alarm sounds past kAlarm (15 ms, 77 ms, 0.7 s).
constexpr double kDrift = 6600;
constexpr double kMaxError = 7000;
constexpr double kAlarm = 60e3;
// Below this slope WebRTC puts every frame at the filter's start.
constexpr double kMinSlope = 1e-3;

// Milliseconds rounded to the nearest, as WebRTC's time units give them.
int64_t RoundedMs(int64_t us) {
  return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
}

}  // namespace

void FrameClockModel::Reset(int64_t startUs) {
  started_ = true;
  startUs_ = previousUs_ = startUs;
  firstTimestamp_.reset();
  w_[0] = kTicksPerMs;
  w_[1] = 0;
  p_[0][0] = 1;
  p_[1][1] = kOffsetVariance;
  p_[0][1] = p_[1][0] = 0;
  frames_ = 0;
  accumulatorPositive_ = accumulatorNegative_ = 0;
  // The newest timestamp outlives a restart there too.
}

bool FrameClockModel::DelayChanged(double error) {
  error = std::clamp(error, -kMaxError, kMaxError);
  accumulatorPositive_ = std::max(accumulatorPositive_ + error - kDrift, 0.0);
  accumulatorNegative_ = std::min(accumulatorNegative_ + error + kDrift, 0.0);
  if (accumulatorPositive_ > kAlarm || accumulatorNegative_ < -kAlarm) {
    accumulatorPositive_ = accumulatorNegative_ = 0;
    return true;
  }
  return false;
}

void FrameClockModel::Update(int64_t nowUs, int64_t timestamp) {
  if (!started_ || nowUs - previousUs_ > kResetGapUs)
    Reset(nowUs);
  else
    previousUs_ = nowUs;

  const double t = static_cast<double>(RoundedMs(nowUs - startUs_));
  if (!firstTimestamp_) {
    // The offset that puts this frame at its arrival.
    w_[1] = -w_[0] * t;
    firstTimestamp_ = timestamp;
  }
  const double residual =
      static_cast<double>(timestamp - *firstTimestamp_) - t * w_[0] - w_[1];
  if (DelayChanged(residual) && frames_ >= kStartUpFrames)
    p_[1][1] = kOffsetVariance;
  // Reordered frames teach the filter nothing.
  if (previousTimestamp_ && timestamp < *previousTimestamp_)
    return;

  // Recursive least squares with forgetting factor 1: gain, state, then
  // the covariance.
  double k0 = p_[0][0] * t + p_[0][1];
  double k1 = p_[1][0] * t + p_[1][1];
  const double denominator = 1 + t * k0 + k1;
  k0 /= denominator;
  k1 /= denominator;
  w_[0] += k0 * residual;
  w_[1] += k1 * residual;
  const double p00 = p_[0][0] - (k0 * t * p_[0][0] + k0 * p_[1][0]);
  const double p01 = p_[0][1] - (k0 * t * p_[0][1] + k0 * p_[1][1]);
  p_[1][0] = p_[1][0] - (k1 * t * p_[0][0] + k1 * p_[1][0]);
  p_[1][1] = p_[1][1] - (k1 * t * p_[0][1] + k1 * p_[1][1]);
  p_[0][0] = p00;
  p_[0][1] = p01;
  previousTimestamp_ = timestamp;
  if (frames_ < kStartUpFrames)
    ++frames_;
}

std::optional<int64_t> FrameClockModel::Extrapolate(int64_t timestamp) const {
  if (!firstTimestamp_)
    return std::nullopt;
  if (frames_ < kStartUpFrames) {
    // From the newest frame at the nominal rate.
    const double ms = static_cast<double>(timestamp - *previousTimestamp_) / kTicksPerMs;
    return previousUs_ + static_cast<int64_t>(ms * 1000);
  }
  if (w_[0] < kMinSlope)
    return startUs_;
  const double ms =
      (static_cast<double>(timestamp - *firstTimestamp_) - w_[1]) / w_[0] + 0.5;
  // Far past any clock: saturate rather than overflow.
  if (!std::isfinite(ms) || std::abs(ms) > 1e15)
    return ms < 0 ? INT64_MIN / 2 : INT64_MAX / 2;
  return startUs_ + static_cast<int64_t>(ms) * 1000;
}

}  // namespace corvane::media
