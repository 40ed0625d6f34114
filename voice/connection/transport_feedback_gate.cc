#include "voice/connection/transport_feedback_gate.h"

#include <algorithm>
#include <memory>

#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "native/transport/big_endian.h"

namespace corvane::media {
namespace {

constexpr int64_t kBaseWrap = int64_t{1} << 24;
constexpr size_t kSenderAt = 4;
constexpr size_t kBaseTimeAt = 16;

uint32_t ReadBe24(const uint8_t* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

void WriteBe24(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 16);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value);
}

// `to` - `from` on the 24-bit circle, in [-2^23, 2^23).
int64_t WrappedStep(uint32_t from, uint32_t to) {
  const int64_t step = (int64_t{to} - from) & (kBaseWrap - 1);
  return step >= kBaseWrap / 2 ? step - kBaseWrap : step;
}

// What one block says of the packets we sent: the newest it names, and how
// much later than we sent them its last named packet came than its first.
struct Named {
  std::optional<int64_t> newestSentUs;
  int64_t spanUs = 0;
  int64_t growthUs = 0;
  uint64_t reported = 0;
  uint64_t lost = 0;
};

Named ReadNamed(const webrtc::rtcp::TransportFeedback& feedback, const SentPacketLog& sent) {
  Named named;
  int64_t offsetUs = 0;
  std::optional<int64_t> firstSentUs, firstOffsetUs;
  int64_t lastSentUs = 0, lastOffsetUs = 0;
  for (const auto& packet : feedback.GetReceivedPackets()) {
    offsetUs += packet.delta().us();
    const std::optional<int64_t> sentUs = sent.SentAt(packet.sequence_number());
    if (!sentUs)
      continue;
    named.newestSentUs = std::max(named.newestSentUs.value_or(*sentUs), *sentUs);
    if (!firstSentUs) {
      firstSentUs = *sentUs;
      firstOffsetUs = offsetUs;
    }
    lastSentUs = *sentUs;
    lastOffsetUs = offsetUs;
  }
  if (firstSentUs && lastSentUs > *firstSentUs) {
    named.spanUs = lastSentUs - *firstSentUs;
    named.growthUs = (lastOffsetUs - *firstOffsetUs) - named.spanUs;
  }
  // Claims of loss only make the claimant's own path look worse.
  named.reported = feedback.GetPacketStatusCount();
  named.lost = named.reported - std::min<uint64_t>(named.reported, feedback.GetReceivedPackets().size());
  return named;
}

}  // namespace

std::optional<double> TransportFeedbackGate::Path::Cost() const {
  if (spanUs < kJudgedFromUs)
    return std::nullopt;
  const double growth = std::max(0.0, static_cast<double>(growthUs) / static_cast<double>(spanUs));
  return growth + (reported > 0 ? static_cast<double>(lost) / static_cast<double>(reported) : 0.0);
}

int64_t TransportFeedbackGate::Limit(int64_t nowUs) const {
  const int64_t elapsedUs = nowUs - firstUs_;
  return firstLine_ + (kLeadUs + elapsedUs + elapsedUs / kDriftDivisor) / kBaseTickUs;
}

TransportFeedbackGate::Path& TransportFeedbackGate::PathOf(uint32_t participant, int64_t nowUs) {
  auto it = paths_.find(participant);
  if (it == paths_.end()) {
    if (paths_.size() >= kMostPaths) {
      auto stalest = paths_.end();
      for (auto p = paths_.begin(); p != paths_.end(); ++p) {
        if (p->first != holder_ && (stalest == paths_.end() || p->second.heardUs < stalest->second.heardUs))
          stalest = p;
      }
      if (stalest != paths_.end())
        paths_.erase(stalest);
    }
    it = paths_.emplace(participant, Path{}).first;
  }
  it->second.heardUs = nowUs;
  return it->second;
}

bool TransportFeedbackGate::TakesOver(uint32_t participant, int64_t newestSentUs) const {
  if (newestSentUs - holderNewestUs_ > kTakeOverUs)
    return true;
  const auto holder = paths_.find(*holder_);
  const auto candidate = paths_.find(participant);
  if (holder == paths_.end() || candidate == paths_.end())
    return false;
  const std::optional<double> holderCost = holder->second.Cost();
  const std::optional<double> candidateCost = candidate->second.Cost();
  return holderCost && candidateCost && *holderCost - *candidateCost > kBetterPathBy;
}

bool TransportFeedbackGate::Admit(uint8_t* block, size_t length, int64_t nowUs, uint32_t participant,
                                  const SentPacketLog& sent) {
  // WebRTC does not parse a shorter one; nothing of it reaches the adapter.
  const std::unique_ptr<webrtc::rtcp::TransportFeedback> feedback =
      length < kMinBlockLength ? nullptr : webrtc::rtcp::TransportFeedback::ParseFrom(block, length);
  const Named named = feedback ? ReadNamed(*feedback, sent) : Named{};
  if (!named.newestSentUs) {
    ++refused_;
    return false;
  }
  // The local clock as the line sees it never runs back.
  nowUs = std::max(nowUs, lastTakenUs_);

  Path& path = PathOf(participant, nowUs);
  path.spanUs += named.spanUs;
  path.growthUs += named.growthUs;
  path.reported += named.reported;
  path.lost += named.lost;
  while (path.spanUs > kPathWindowUs) {
    path.spanUs /= 2;
    path.growthUs /= 2;
    path.reported /= 2;
    path.lost /= 2;
  }
  if (!holder_) {
    holder_ = participant;
  } else if (participant != *holder_) {
    if (!TakesOver(participant, *named.newestSentUs)) {
      ++refused_;
      return false;
    }
    holder_ = participant;
    holderNewestUs_ = *named.newestSentUs;
    ++takeOvers_;
  }
  holderNewestUs_ = std::max(holderNewestUs_, *named.newestSentUs);

  const uint32_t sender = ReadBe32(block + kSenderAt);
  const uint32_t base = ReadBe24(block + kBaseTimeAt);
  if (!started_) {
    started_ = true;
    sender_ = sender;
    line_ = firstLine_ = base;
    firstUs_ = lastTakenUs_ = nowUs;
    senderBase_ = base;
    return true;
  }

  bool follow = false;
  int64_t step = 0;
  if (sender != sender_) {
    sender_ = sender;
  } else {
    step = WrappedStep(senderBase_, base);
    follow = step >= 0 && line_ + step <= Limit(nowUs);
  }
  if (!follow) {
    // A new sender, a restart of the sender's clock, a reordered block or
    // one that runs ahead: the line moves with the local clock.
    ++reanchored_;
    step = std::clamp((nowUs - lastTakenUs_) / kBaseTickUs, int64_t{0},
                      std::max(int64_t{0}, Limit(nowUs) - line_));
  }
  line_ += step;
  senderBase_ = base;
  lastTakenUs_ = nowUs;
  WriteBe24(block + kBaseTimeAt, static_cast<uint32_t>(line_ & (kBaseWrap - 1)));
  return true;
}

}  // namespace corvane::media
