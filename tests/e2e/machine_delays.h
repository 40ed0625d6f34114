#pragma once

#include <jsoncpp/json/value.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// How far the machine fell behind during a call scenario, measured from the
// outside: the call's checks on timing hold only while it kept up.
namespace corvane::e2e {

// A stretch in which one of the machine's threads fell behind, on the
// steady clock: seen from outside between `fromUs` and `untilUs`, `us` far.
struct Stall {
  int64_t fromUs = 0;
  int64_t untilUs = 0;
  int64_t us = 0;
  std::string what;
};

// A clock that advances in 10 ms blocks, seen from outside: block k was
// due at origin + k * 10 ms. Each sample (now, blocks delivered) bounds the
// origin of its last block from above. A clock that fell behind catches up
// in a burst, keeping its origin, or past 200 ms starts afresh, its later
// blocks on a later origin: the origin of block k is the smallest bound of
// the samples at or after it (origins only move later).
class BlockClock {
 public:
  static constexpr int64_t kBlockUs = 10'000;

  void Sample(int64_t nowUs, uint64_t blocks) {
    if (blocks == 0)
      return;
    const int64_t origin = nowUs - static_cast<int64_t>(blocks - 1) * kBlockUs;
    originUs_ = originUs_ == 0 ? origin : std::min(originUs_, origin);
    latestOriginUs_ = std::max(latestOriginUs_, origin);
    // While no block comes, each sample's bound moves later; a block caught
    // up with, or the clock starting afresh, ends the rise.
    if (lastOriginUs_ != 0 && origin > lastOriginUs_) {
      if (riseUs_ == 0)
        riseFromUs_ = lastSampleUs_;
      riseUs_ += origin - lastOriginUs_;
      riseUntilUs_ = nowUs;
    } else {
      EndRise();
    }
    lastOriginUs_ = origin;
    lastSampleUs_ = nowUs;
    if (bounds_.empty() || bounds_.back().first != static_cast<int64_t>(blocks - 1))
      bounds_.emplace_back(static_cast<int64_t>(blocks - 1), origin);
    else
      bounds_.back().second = std::min(bounds_.back().second, origin);
    segments_.clear();
  }
  // Where the device's thread fell behind by more than a block (sampling
  // between blocks alone moves the bound by less), `what` naming it.
  std::vector<Stall> Stalls(const std::string& what) const {
    std::vector<Stall> stalls = stalls_;
    if (riseUs_ > kBlockUs)
      stalls.push_back({riseFromUs_, riseUntilUs_, riseUs_, ""});
    for (Stall& stall : stalls)
      stall.what = what;
    return stalls;
  }
  bool Known() const { return originUs_ != 0; }
  int64_t BlockUs(uint64_t block) const {
    const auto& segments = Segments();
    auto at = std::upper_bound(segments.begin(), segments.end(), static_cast<int64_t>(block),
                               [](int64_t b, const std::pair<int64_t, int64_t>& s) { return b < s.first; });
    const int64_t origin = at == segments.begin() ? (segments.empty() ? originUs_ : at->second) : (at - 1)->second;
    return origin + static_cast<int64_t>(block) * kBlockUs;
  }
  // The block due at `us` (may be negative before the origin); in a span
  // the clock skipped when it started afresh, the first block after it.
  int64_t BlockAt(int64_t us) const {
    const auto& segments = Segments();
    if (segments.empty())
      return (us - originUs_) / kBlockUs;
    for (size_t i = segments.size(); i-- > 0;) {
      const int64_t block = (us - segments[i].second) / kBlockUs;
      const int64_t next = i + 1 < segments.size() ? segments[i + 1].first : INT64_MAX;
      if (block >= segments[i].first || i == 0)
        return std::min(block, next);
    }
    return 0;
  }
  // How far the device's thread fell behind its 10 ms grid at worst: a late
  // block implies a later origin than the one on time (the clock catches up
  // in a burst or, past 200 ms, starts afresh; either way the lag shows).
  int64_t BehindUs() const { return latestOriginUs_ - originUs_; }

 private:
  void EndRise() {
    if (riseUs_ > kBlockUs)
      stalls_.push_back({riseFromUs_, riseUntilUs_, riseUs_, ""});
    riseUs_ = 0;
  }

  // Origins from block on (first block, origin), each at least a block
  // later than the one before.
  const std::vector<std::pair<int64_t, int64_t>>& Segments() const {
    if (!segments_.empty() || bounds_.empty())
      return segments_;
    std::vector<int64_t> after(bounds_.size());
    int64_t least = INT64_MAX;
    for (size_t i = bounds_.size(); i-- > 0;)
      after[i] = least = std::min(least, bounds_[i].second);
    for (size_t i = 0; i < bounds_.size(); ++i) {
      if (segments_.empty())
        segments_.emplace_back(0, after[i]);
      else if (after[i] - segments_.back().second > kBlockUs)
        segments_.emplace_back(i == 0 ? 0 : bounds_[i - 1].first + 1, after[i]);
    }
    return segments_;
  }

  // Each sampled last block and the smallest bound of its origin.
  std::vector<std::pair<int64_t, int64_t>> bounds_;
  mutable std::vector<std::pair<int64_t, int64_t>> segments_;
  int64_t originUs_ = 0;
  int64_t latestOriginUs_ = 0;
  int64_t lastOriginUs_ = 0;
  int64_t lastSampleUs_ = 0;
  int64_t riseFromUs_ = 0;
  int64_t riseUntilUs_ = 0;
  int64_t riseUs_ = 0;
  std::vector<Stall> stalls_;
};

// The worst delays of the machine's threads during a leg, for the summary:
// A's microphone thread, B's speaker thread, a task posted to either worker
// loop, and the relay's thread sending its delayed datagrams later than due
// (the jitter B met was that much more than asked for).
struct MachineDelays {
  int64_t captureUs = 0;
  int64_t playoutUs = 0;
  int64_t workerUs = 0;
  int64_t relayUs = 0;

  Json::Value ToJson() const {
    Json::Value json(Json::objectValue);
    json["captureGapMs"] = Json::Int64(captureUs / 1000);
    json["playoutGapMs"] = Json::Int64(playoutUs / 1000);
    json["workerDelayMs"] = Json::Int64(workerUs / 1000);
    json["relayLateMs"] = Json::Int64(relayUs / 1000);
    return json;
  }
};

// How much of a check's window the machine's stalls may have taken, and the
// longest of them.
struct StallTime {
  int64_t us = 0;
  Stall longest;
};

// The stalls' time in the window from `fromUs` to `untilUs`. A stall's
// effects reach as far as its own length either side of where it was seen
// (a buffer ahead of it runs dry, what it held back comes late), but it
// takes at most its own length of the window; stalls seen at once by
// several threads (overlapping spans) are one stall, as long as the longest.
inline StallTime StallsIn(std::vector<Stall> stalls, int64_t fromUs, int64_t untilUs) {
  StallTime time;
  if (untilUs <= fromUs)
    return time;
  std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.fromUs < b.fromUs; });
  auto take = [&](int64_t from, int64_t until, int64_t us) {
    const int64_t reach = std::min(untilUs, until + us) - std::max(fromUs, from - us);
    time.us += std::clamp<int64_t>(reach, 0, us);
  };
  int64_t from = 0, until = 0, us = 0;
  for (const Stall& stall : stalls) {
    if (us != 0 && stall.fromUs > until) {
      take(from, until, us);
      us = 0;
    }
    if (us == 0)
      from = stall.fromUs, until = stall.untilUs;
    until = std::max(until, stall.untilUs);
    us = std::max(us, stall.us);
    const int64_t reach = std::min(untilUs, stall.untilUs + stall.us) - std::max(fromUs, stall.fromUs - stall.us);
    if (reach > 0 && stall.us > time.longest.us)
      time.longest = stall;
  }
  if (us != 0)
    take(from, until, us);
  time.us = std::min(time.us, untilUs - fromUs);
  return time;
}

// The stalls' time that overlaps a miss, where the miss is known to lie
// (`spans`, each from and until, in order): a stall's effects follow it by
// at most its own length (what it held back comes late), so each takes of
// the spans only what they share with it and that reach, at most its own
// length; stalls seen at once by several threads are one, as in StallsIn.
inline StallTime StallsOver(std::vector<Stall> stalls, const std::vector<std::pair<int64_t, int64_t>>& spans) {
  StallTime time;
  std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.fromUs < b.fromUs; });
  auto take = [&](int64_t from, int64_t until, int64_t us, const Stall& longest) {
    int64_t shared = 0;
    for (const auto& [spanFrom, spanUntil] : spans)
      shared += std::max<int64_t>(0, std::min(spanUntil, until + us) - std::max(spanFrom, from));
    time.us += std::min(shared, us);
    if (shared > 0 && longest.us > time.longest.us)
      time.longest = longest;
  };
  int64_t from = 0, until = 0, us = 0;
  Stall longest;
  for (const Stall& stall : stalls) {
    if (us != 0 && stall.fromUs > until) {
      take(from, until, us, longest);
      us = 0;
    }
    if (us == 0)
      from = stall.fromUs, until = stall.untilUs, longest = stall;
    until = std::max(until, stall.untilUs);
    if (stall.us > us)
      us = stall.us, longest = stall;
  }
  if (us != 0)
    take(from, until, us, longest);
  return time;
}

// Where a check's window ends once the stalls that span its end (begun
// inside it, ended after) are added to it whole: what they held back is
// read that much later.
inline int64_t EndPastStalls(const std::vector<Stall>& stalls, int64_t untilUs) {
  int64_t end = untilUs;
  for (const Stall& stall : stalls) {
    if (stall.fromUs <= untilUs && stall.untilUs > untilUs)
      end = std::max(end, untilUs + stall.us);
  }
  return end;
}

// A run's failures, told apart: faults of the stream, and checks on timing
// that failed while the machine fell behind by more than they allow (load,
// not the stream). A fault stays a fault however far behind the machine was.
struct FailureLog {
  std::vector<std::string> faults;
  std::vector<std::string> underLoad;
  // The worst delay that the failures under load met.
  std::pair<int64_t, std::string> behind{0, ""};

  void Fault(const std::string& text) { faults.push_back(text); }
  // A check on timing: `explained` when the stalls in its window could
  // have made it miss; with none there it is judged as on an idle machine.
  void Timed(const std::string& text, bool explained, const StallTime& stalls) {
    if (!explained || stalls.us == 0)
      return Fault(stalls.us == 0 ? text
                                  : text + " (stalls of only " + std::to_string(stalls.us / 1000) + " ms in its window)");
    UnderLoad(text + " (a " + stalls.longest.what + " of " + std::to_string(stalls.longest.us / 1000) +
                  " ms in its window)",
              stalls.longest);
  }
  // A check that missed its plain allowance by `missUs` of the machine's
  // time: a stall excuses at most its own length inside the window.
  void TimedMiss(const std::string& text, int64_t missUs, const StallTime& stalls) {
    Timed(text, missUs <= stalls.us, stalls);
  }
  // A miss that `stall` explains, the text saying so.
  void UnderLoad(const std::string& text, const Stall& stall) {
    behind = std::max(behind, std::pair{stall.us, stall.what});
    underLoad.push_back(text);
  }
  void Add(const FailureLog& other) {
    faults.insert(faults.end(), other.faults.begin(), other.faults.end());
    underLoad.insert(underLoad.end(), other.underLoad.begin(), other.underLoad.end());
    behind = std::max(behind, other.behind);
  }
  bool Ok() const { return faults.empty() && underLoad.empty(); }
  // The run tells nothing: only checks on timing failed, under load.
  bool Inconclusive() const { return faults.empty() && !underLoad.empty(); }
  // The first fault, else what the machine fell behind by.
  std::string Why() const {
    if (!faults.empty())
      return faults.front();
    if (underLoad.empty())
      return "";
    return "the machine fell behind: " + behind.second + " " + std::to_string(behind.first / 1000) +
           " ms, more than the checks on timing allow (not a stream fault): " + underLoad.front();
  }
};

}  // namespace corvane::e2e
