#include "platform/image/decode_pace.h"

#include <algorithm>

#include "platform/foundation/clock.h"

namespace image {
namespace {

// Sanitizers slow our own part of a decode (row copies, compositing,
// fitting) several times over; the libraries themselves are not built with
// them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kBuildFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double kBuildFactor = 4;
#else
constexpr double kBuildFactor = 1;
#endif
#else
constexpr double kBuildFactor = 1;
#endif

}  // namespace

DecodePace::DecodePace(const CpuClock& clock, int stride)
    : clock_(clock), stride_(std::max(1, stride)), start_(now()) {}

std::chrono::nanoseconds DecodePace::now() const {
  return clock_ ? clock_() : foundation::ThreadCpuTime();
}

bool DecodePace::over(double honestNs) {
  if (++calls_ % stride_ != 0)
    return false;
  honestNs = std::clamp(honestNs, 0.0, 1e18);
  honest_ = std::chrono::nanoseconds(int64_t(honestNs));
  const double allowed = std::max(double(kPaceFloor.count()), kPaceSlack * honestNs) * kBuildFactor;
  return double((now() - start_).count()) > allowed;
}

}  // namespace image
