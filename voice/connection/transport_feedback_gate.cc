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
  TransportFeedbackGate::Tally tally;
};

Named ReadNamed(const webrtc::rtcp::TransportFeedback& feedback, const SentPacketLog& sent) {
  Named named;
  int64_t offsetUs = 0;
  std::optional<int64_t> firstSentUs, firstOffsetUs;
  int64_t lastSentUs = 0, lastOffsetUs = 0;
  uint64_t namedSent = 0;
  for (const auto& packet : feedback.GetReceivedPackets()) {
    offsetUs += packet.delta().us();
    const std::optional<int64_t> sentUs = sent.SentAt(packet.sequence_number());
    if (!sentUs)
      continue;
    ++namedSent;
    named.newestSentUs = std::max(named.newestSentUs.value_or(*sentUs), *sentUs);
    if (!firstSentUs) {
      firstSentUs = *sentUs;
      firstOffsetUs = offsetUs;
    }
    lastSentUs = *sentUs;
    lastOffsetUs = offsetUs;
  }
  if (firstSentUs && lastSentUs > *firstSentUs) {
    named.tally.spanUs = lastSentUs - *firstSentUs;
    named.tally.growthUs = (lastOffsetUs - *firstOffsetUs) - named.tally.spanUs;
  }
  // Claims of loss only make the claimant's own path look worse, and only
  // of numbers the log says we sent, no later than the newest it names
  // received: one never sent is no loss of a path (WebRTC's adapter skips
  // it too), and one sent after that may still be on its way.
  if (!named.newestSentUs)
    return named;
  named.tally.reported =
      sent.CountSent(feedback.GetBaseSequence(), feedback.GetPacketStatusCount(), *named.newestSentUs);
  named.tally.lost = named.tally.reported - std::min<uint64_t>(named.tally.reported, namedSent);
  return named;
}

}  // namespace

void TransportFeedbackGate::Path::Add(const Tally& tally, int64_t sentUs) {
  if (!started || sentUs - currentFromUs >= kPathWindowUs / 2) {
    // A half of the window is full: it becomes the previous one, unless
    // nothing was said for so long that it no longer borders the new.
    previous = started && sentUs - currentFromUs < kPathWindowUs ? current : Tally{};
    current = Tally{};
    currentFromUs = sentUs;
    started = true;
  }
  current.growthUs += tally.growthUs;
  current.spanUs += tally.spanUs;
  current.reported += tally.reported;
  current.lost += tally.lost;
}

std::optional<double> TransportFeedbackGate::Path::Cost(int64_t newestSentUs) const {
  // Only what was said of the last window of our sending judges a path: a
  // participant that names too little now is not judged by what it said
  // before.
  if (!started || newestSentUs - currentFromUs >= kPathWindowUs)
    return std::nullopt;
  const int64_t spanUs = current.spanUs + previous.spanUs;
  if (spanUs < kJudgedFromUs)
    return std::nullopt;
  const int64_t growthUs = current.growthUs + previous.growthUs;
  const uint64_t reported = current.reported + previous.reported;
  const uint64_t lost = current.lost + previous.lost;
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

bool TransportFeedbackGate::TakesOver(uint32_t participant, int64_t namedUs, int64_t newestSentUs) const {
  if (namedUs - holderNewestUs_ > kTakeOverUs)
    return true;
  const auto holder = paths_.find(*holder_);
  const auto candidate = paths_.find(participant);
  const std::optional<double> candidateCost =
      candidate == paths_.end() ? std::nullopt : candidate->second.Cost(newestSentUs);
  // What cannot be judged never takes the rate from what can.
  if (!candidateCost)
    return false;
  const std::optional<double> holderCost =
      holder == paths_.end() ? std::nullopt : holder->second.Cost(newestSentUs);
  return !holderCost || *candidateCost - *holderCost > kWorsePathBy;
}

void TransportFeedbackGate::ExpireHolder(const SentPacketLog& sent) {
  const std::optional<int64_t> newestUs = sent.NewestSentUs();
  if (holder_ && newestUs && *newestUs - holderNewestUs_ > kTakeOverUs)
    holder_.reset();
}

void TransportFeedbackGate::Forget(uint32_t participant) {
  paths_.erase(participant);
  if (holder_ == participant)
    holder_.reset();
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

  PathOf(participant, nowUs).Add(named.tally, *named.newestSentUs);
  const int64_t newestSentUs = std::max(sent.NewestSentUs().value_or(0), *named.newestSentUs);
  if (!holder_) {
    holder_ = participant;
    holderNewestUs_ = *named.newestSentUs;
  } else if (participant != *holder_) {
    if (!TakesOver(participant, *named.newestSentUs, newestSentUs)) {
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
