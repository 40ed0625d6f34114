#include "tools/voice_server/lib/relay_injector.h"

#include <algorithm>

namespace corvane::tools {
namespace {

// SplitMix64: a fixed, portable mix (std's distributions differ between
// standard libraries, so the same seed could drop other packets elsewhere).
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

LossJitterInjector::LossJitterInjector(double lossPercent, int jitterMs, uint64_t seed)
    : lossPercent_(std::clamp(lossPercent, 0.0, 100.0)),
      jitterMs_(std::max(jitterMs, 0)),
      seed_(seed) {}

InjectorDecision LossJitterInjector::Decide(uint32_t fromSsrc, uint32_t toSsrc, bool rtp) {
  uint64_t& draw = draws_[{fromSsrc, toSsrc, rtp}];
  const uint64_t stream =
      Mix(seed_ ^ Mix((uint64_t{fromSsrc} << 32 | toSsrc) ^ (rtp ? 0x5254ULL : 0x5243ULL)));
  const uint64_t lossDraw = Mix(stream + 2 * draw);
  const uint64_t delayDraw = Mix(stream + 2 * draw + 1);
  ++draw;
  InjectorDecision decision;
  // 53 bits of the draw as a fraction in [0, 1).
  const double fraction = static_cast<double>(lossDraw >> 11) * 0x1.0p-53;
  decision.drop = fraction * 100.0 < lossPercent_;
  if (jitterMs_ > 0)
    decision.delayMs = static_cast<int>(delayDraw % (static_cast<uint64_t>(jitterMs_) + 1));
  return decision;
}

bool DelayQueue::Push(int64_t dueUs, uint32_t fromSsrc, uint32_t toSsrc, const uint8_t* data,
                      size_t length) {
  if (heap_.size() >= capacity_)
    return false;
  heap_.push(
      Slot{Entry{dueUs, fromSsrc, toSsrc, std::vector<uint8_t>(data, data + length)}, pushed_++});
  return true;
}

void DelayQueue::PopDue(int64_t nowUs, std::vector<Entry>* out) {
  while (!heap_.empty() && heap_.top().entry.dueUs <= nowUs) {
    // The heap hands out const tops; the entry is copied out once.
    out->push_back(heap_.top().entry);
    heap_.pop();
  }
}

int64_t DelayQueue::NextDueUs() const { return heap_.empty() ? -1 : heap_.top().entry.dueUs; }

}  // namespace corvane::tools
