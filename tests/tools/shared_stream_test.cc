// One sender's video, one stream, every viewer through the relay: a clean
// viewer watches first, then a second one on a link of its own (lossy, or
// slow), while a participant may claim what it likes of its own path. Every
// viewer must keep watching: the second one's NACKs still find what they
// ask for, the rate comes down to what the slowest judged link carries, and
// no claim holds it above that or out of the slow viewer's reach.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "modules/rtp_rtcp/source/rtcp_packet/nack.h"
#include "modules/rtp_rtcp/source/rtcp_packet/receiver_report.h"
#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "native/encryption/packet_crypter.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "tests/e2e/call_client.h"
#include "tests/e2e/control_call.h"
#include "tests/e2e/link_proxy.h"
#include "tests/tools/voice_server_test_util.h"
#include "tools/voice_server/lib/voice_server.h"

namespace corvane::tools {
namespace {

using namespace testing;

constexpr const char* kMode = "xsalsa20_poly1305_lite";
constexpr uint32_t kSender = 400;
constexpr uint32_t kFirst = 100;
constexpr uint32_t kSecond = 200;
constexpr uint32_t kClaimant = 300;
constexpr int64_t kSecondUs = 1'000'000;

std::vector<uint8_t> KeyOf(uint8_t fill) { return std::vector<uint8_t>(kPacketKeyLength, fill); }

// The sender's extension numbers (video_send_config.cc).
constexpr int kAbsSendTimeId = 3;
constexpr int kTransportSequenceId = 5;

std::optional<uint32_t> Extension(const uint8_t* packet, size_t length, int id, size_t size) {
  const uint8_t* end = packet + length;
  for (RtpExtensionReader reader(FindRtpHeaderExtension(packet, length), end); reader.IsValid(); reader.Next()) {
    if (reader.Id() == id && reader.Length() == size) {
      uint32_t value = 0;
      for (size_t i = 0; i < size; ++i)
        value = value << 8 | reader.Data()[i];
      return value;
    }
  }
  return std::nullopt;
}

// A participant with its own key, watching the sender's video as raw
// datagrams, that claims rather than reports: one packet a second; a
// perfect path (every packet it got, arriving a fixed time after the send
// time the sender stamped, in blocks with no gap, so no loss either); the
// same with one number 100 past the newest it saw added as received (every
// number between reads as lost, though none was sent: it tells right after
// a frame's last packet, when nothing sent is on its way); or, ten times a
// second, a NACK of the last 600 numbers of the video it saw.
class Claimant {
 public:
  enum class Claim { kOnePacketASecond, kPerfectPath, kUnsentNumbers, kNackFlood };

  Claimant(uint16_t relayPort, Claim claim) : relayPort_(relayPort), claim_(claim) {}
  ~Claimant() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

  void Start() {
    client_.SendTo(relayPort_, DiscoveryRequest(kClaimant));
    thread_ = std::thread([this] { Run(); });
  }

 private:
  struct Arrival {
    uint16_t number;
    int64_t atUs;
  };

  void Run() {
    int64_t toldUs = 0, keptUs = 0;
    while (!stop_) {
      pollfd pfd{client_.fd(), POLLIN, 0};
      poll(&pfd, 1, 10);
      Read();
      const int64_t nowUs = e2e::SteadyMicros();
      if (nowUs - keptUs >= kSecondUs) {
        keptUs = nowUs;
        webrtc::rtcp::ReceiverReport report;
        report.SetSenderSsrc(kClaimant);
        Send(report.Build());
      }
      const int64_t periodUs = claim_ == Claim::kOnePacketASecond ? kSecondUs : 100'000;
      if (nowUs - toldUs >= periodUs && claim_ == Claim::kNackFlood && !seen_.empty()) {
        toldUs = nowUs;
        webrtc::rtcp::Nack nack;
        nack.SetSenderSsrc(kClaimant);
        nack.SetMediaSsrc(kSender + 1);
        nack.SetPacketIds(std::vector<uint16_t>(seen_.begin(), seen_.end()));
        Send(nack.Build());
      } else if (nowUs - toldUs >= periodUs && newest_ && claim_ != Claim::kNackFlood &&
                 (claim_ != Claim::kUnsentNumbers || endOfFrame_)) {
        toldUs = nowUs;
        Tell();
      }
    }
  }

  void Read() {
    uint8_t buffer[2048];
    for (;;) {
      const ssize_t got = recv(client_.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got <= 0)
        return;
      size_t length = static_cast<size_t>(got);
      if (!crypter_.Decrypt(buffer, &length) || !IsRtp(buffer, length) ||
          (GetRtpSsrc(buffer) != kSender + 1 && GetRtpSsrc(buffer) != kSender + 2))
        continue;
      // Resends and padding arrived too, with numbers of their own.
      if (GetRtpSsrc(buffer) == kSender + 1) {
        seen_.push_back(GetRtpSequenceNumber(buffer, length));
        if (seen_.size() > 600)
          seen_.pop_front();
        endOfFrame_ = (buffer[1] & 0x80) != 0;
      }
      const std::optional<uint32_t> number = Extension(buffer, length, kTransportSequenceId, 2);
      const std::optional<uint32_t> sent = Extension(buffer, length, kAbsSendTimeId, 3);
      if (!number || !sent)
        continue;
      newest_ = static_cast<uint16_t>(*number);
      // 6.18 fixed-point seconds, wrapping every 64 s: unwrapped here.
      int64_t sentUs = (int64_t{*sent} * kSecondUs) >> 18;
      const int64_t wrapUs = int64_t{64} * kSecondUs;
      if (lastSentUs_) {
        while (sentUs < *lastSentUs_ - wrapUs / 2)
          sentUs += wrapUs;
      }
      lastSentUs_ = sentUs;
      arrived_.push_back({static_cast<uint16_t>(*number), sentUs + 50'000});
    }
  }

  void Tell() {
    if (claim_ == Claim::kOnePacketASecond) {
      Feedback({{*newest_, 0}});
      arrived_.clear();
      return;
    }
    std::sort(arrived_.begin(), arrived_.end(), [&](const Arrival& a, const Arrival& b) {
      return static_cast<int16_t>(a.number - arrived_.front().number) <
             static_cast<int16_t>(b.number - arrived_.front().number);
    });
    // A block per run of numbers with no gap: nothing reported lost.
    size_t from = 0;
    for (size_t i = 1; i <= arrived_.size(); ++i) {
      if (i == arrived_.size() || arrived_[i].number != static_cast<uint16_t>(arrived_[i - 1].number + 1)) {
        std::vector<Arrival> run(arrived_.begin() + from, arrived_.begin() + i);
        if (i == arrived_.size() && claim_ == Claim::kUnsentNumbers)
          run.push_back({static_cast<uint16_t>(*newest_ + 100), run.back().atUs});
        Feedback(run);
        from = i;
      }
    }
    arrived_.clear();
  }

  void Feedback(const std::vector<Arrival>& packets) {
    webrtc::rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(kClaimant);
    feedback.SetMediaSsrc(kSender + 1);
    feedback.SetFeedbackSequenceNumber(count_++);
    // Times from a lap above zero, as the builder takes them.
    const int64_t lapUs = (int64_t{1} << 24) * 64'000;
    feedback.SetBase(packets.front().number, webrtc::Timestamp::Micros(packets.front().atUs + lapUs));
    for (const Arrival& packet : packets) {
      if (!feedback.AddReceivedPacket(packet.number, webrtc::Timestamp::Micros(packet.atUs + lapUs)))
        break;
    }
    Send(feedback.Build());
  }

  void Send(const rtc::Buffer& built) {
    client_.SendTo(relayPort_, Seal(crypter_, Bytes(built.data(), built.data() + built.size())));
  }

  const uint16_t relayPort_;
  const Claim claim_;
  Client client_{AF_INET};
  PacketCrypter crypter_{kEncryptionXSalsa20Poly1305Lite, [] {
                           Key key;
                           key.fill(3);
                           return key;
                         }()};
  std::optional<uint16_t> newest_;
  std::optional<int64_t> lastSentUs_;
  std::vector<Arrival> arrived_;
  std::deque<uint16_t> seen_;
  // The last video packet read ended its frame: the next one is a frame
  // interval away, so nothing sent is on its way.
  bool endOfFrame_ = false;
  uint8_t count_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  // The sender's uplink, and the second viewer's downlink (none: no second
  // viewer).
  e2e::LinkShape senderUp;
  std::optional<e2e::LinkShape> secondDown;
  std::optional<Claimant::Claim> claim;
  // The claimant speaks before any viewer (it won that race in a real call).
  bool claimFirst;
  // Of the viewer judged (the second, or else the first), over 20 s: its
  // frames against the first viewer's (or, judging the first, against what
  // the sender encoded), and its time frozen.
  double leastShare;
  int64_t mostFrozenUs;
  // The sender's estimate, its median over those 20 s, at most (0: any).
  int64_t mostRateBps = 0;
  // Whose feedback the sender must follow from 5 s into those 20 s on.
  std::optional<uint32_t> heard = std::nullopt;
};

// What one call measured of the judged viewer over its 20 s.
struct Watched {
  uint64_t frames = 0;
  uint64_t reference = 0;
  int64_t frozenUs = 0;
  int64_t medianBps = 0;
  int otherHolders = 0;
  std::string lastOther;
};

// One call of `c`; with `claim` false the claimant stays away (the same
// call without the lie).
void WatchEveryViewer(const Case& c, bool claim, Watched* watched) {
  VoiceServerOptions options;
  options.relay = true;
  options.mode = kMode;
  options.durationMs = 90000;
  options.peerKeys = {{kSender, KeyOf(4)}, {kFirst, KeyOf(1)}, {kSecond, KeyOf(2)}, {kClaimant, KeyOf(3)}};
  VoiceServer relay(std::move(options));
  std::string error;
  ASSERT_TRUE(relay.Start(&error)) << error;
  e2e::LinkProxy senderLink(relay.port(), {}, c.senderUp, 7);
  ASSERT_TRUE(senderLink.Start(&error)) << error;

  e2e::CallClient sender({.userId = "s", .audioSsrc = kSender, .videoSsrc = kSender + 1, .rtxSsrc = kSender + 2,
                          .microphone = media::kSilentPattern});
  ASSERT_TRUE(sender.Start(senderLink.port(), kMode, KeyOf(4), {}, &error)) << error;
  auto viewer = [&](uint32_t ssrc, const std::string& id) {
    return std::make_unique<e2e::CallClient>(
        e2e::CallClientConfig{.userId = id, .audioSsrc = ssrc, .microphone = media::kSilentPattern});
  };
  auto watch = [&](e2e::CallClient& client) {
    client.OnWorker([](media::Connection& connection, media::Engine&) {
      connection.MergeUsers("s", kSender, kSender + 1, kSender + 2);
    });
    client.WatchVideoOf("s");
  };
  sender.OnWorker([&](media::Connection& connection, media::Engine& engine) {
    connection.MergeUsers("a", kFirst, 0, 0);
    connection.MergeUsers("d", kSecond, 0, 0);
    connection.MergeUsers("c", kClaimant, 0, 0);
    engine.SetVideoInputDevice(0);
    connection.GetLocalUser()->SetVideoBroadcast(true);
  });
  auto holder = [&] {
    std::optional<uint32_t> held;
    sender.OnWorker([&](media::Connection& connection, media::Engine&) {
      held = connection.GetFeedbackGate().GetHolder();
    });
    return held;
  };
  std::unique_ptr<Claimant> claimant;
  if (c.claim && claim) {
    claimant = std::make_unique<Claimant>(relay.port(), *c.claim);
    claimant->Start();
    if (c.claimFirst) {
      for (int i = 0; i < 1000 && holder() != kClaimant; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(holder(), kClaimant) << "the claimant's feedback never reached the sender first";
    }
  }
  std::unique_ptr<e2e::CallClient> first = viewer(kFirst, "a");
  ASSERT_TRUE(first->Start(relay.port(), kMode, KeyOf(1), {}, &error)) << error;
  watch(*first);
  auto waitFrames = [](e2e::CallClient& client, uint64_t frames) {
    for (int i = 0; i < 1000 && client.ReceivedVideoOf().frames < frames; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return client.ReceivedVideoOf().frames >= frames;
  };
  ASSERT_TRUE(waitFrames(*first, 30));

  std::unique_ptr<e2e::LinkProxy> secondLink;
  std::unique_ptr<e2e::CallClient> second;
  if (c.secondDown) {
    secondLink = std::make_unique<e2e::LinkProxy>(relay.port(), *c.secondDown, e2e::LinkShape{}, 11);
    ASSERT_TRUE(secondLink->Start(&error)) << error;
    second = viewer(kSecond, "d");
    ASSERT_TRUE(second->Start(secondLink->port(), kMode, KeyOf(2), {}, &error)) << error;
    watch(*second);
  }
  e2e::CallClient& judged = second ? *second : *first;
  auto encoded = [&] {
    return sender.Stats(media::Connection::kStatsOutbound)["outbound"]["video"]["framesEncoded"].asUInt64();
  };
  const e2e::ReceivedVideo judgedBefore = judged.ReceivedVideoOf();
  const uint64_t firstBefore = first->ReceivedVideoOf().frames;
  const uint64_t encodedBefore = encoded();
  auto rate = [&] {
    return sender.Stats(media::Connection::kStatsTransport)["transport"]["sendBandwidth"].asInt64();
  };
  const int64_t startUs = e2e::SteadyMicros();
  std::vector<int64_t> rates;
  int otherHolders = 0;
  std::string lastOther;
  while (e2e::SteadyMicros() - startUs < 20 * kSecondUs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rates.push_back(rate());
    if (c.heard && e2e::SteadyMicros() - startUs >= 5 * kSecondUs) {
      const std::optional<uint32_t> held = holder();
      if (held != c.heard) {
        ++otherHolders;
        lastOther = held ? std::to_string(*held) : "nobody";
      }
    }
  }
  const int64_t endUs = e2e::SteadyMicros();
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
  const int64_t medianBps = rates[rates.size() / 2];
  const e2e::ReceivedVideo judgedAfter = judged.ReceivedVideoOf();
  const uint64_t reference = second ? first->ReceivedVideoOf().frames - firstBefore : encoded() - encodedBefore;
  const uint64_t frames = judgedAfter.frames - judgedBefore.frames;
  // A viewer that saw nothing yet was frozen from the start until its first
  // frame.
  int64_t frozenUs = judgedAfter.FrozenUntil(endUs) - judgedBefore.FrozenUntil(startUs);
  if (judgedBefore.frames == 0) {
    const int64_t waitedUs = (judgedAfter.frames > 0 ? judgedAfter.firstFrameUs : endUs) - startUs;
    frozenUs += waitedUs > e2e::ReceivedVideo::kFrozenGapUs ? waitedUs : 0;
  }
  std::cerr << c.name << (claim ? "" : " (without the claimant)") << ": " << frames << " frames against "
            << reference << ", frozen " << frozenUs / 1000 << " ms of 20 s, the sender's estimate " << medianBps
            << " bps (median)\n";
  *watched = {frames, reference, frozenUs, medianBps, otherHolders, lastOther};
}

void ExpectTheViewerWatched(const Case& c, const Watched& w) {
  EXPECT_GE(static_cast<double>(w.frames), c.leastShare * static_cast<double>(w.reference));
  EXPECT_LE(w.frozenUs, c.mostFrozenUs);
}

// The bounds on the sender's rate: its median estimate, and whose feedback
// it followed.
e2e::BoundCheck RateBounds(const Case& c, const Watched& w) {
  std::string missed;
  if (c.mostRateBps > 0 && w.medianBps > c.mostRateBps)
    missed += "the median estimate " + std::to_string(w.medianBps) + " bps over " + std::to_string(c.mostRateBps);
  if (c.heard && w.otherHolders > 0) {
    missed += (missed.empty() ? "" : ", ") + std::string("the sender followed another participant than ") +
              std::to_string(*c.heard) + " in " + std::to_string(w.otherHolders) +
              " of its half-second samples from 5 s on (the last " + w.lastOther + ")";
  }
  return missed.empty() ? e2e::BoundCheck::Met("the median estimate " + std::to_string(w.medianBps) + " bps")
                        : e2e::BoundCheck::Missed(missed);
}

// Every bound judged on one call.
void WatchEveryViewer(const Case& c) {
  SCOPED_TRACE(c.name);
  Watched w;
  WatchEveryViewer(c, true, &w);
  if (::testing::Test::HasFatalFailure())
    return;
  ExpectTheViewerWatched(c, w);
  const e2e::BoundCheck rate = RateBounds(c, w);
  EXPECT_EQ(rate.outcome, e2e::BoundCheck::Outcome::kMet) << rate.what;
}

// The frames on every call; the rate's bounds, which a loaded machine's
// starved encoder misses by itself (it sends too little to fill the slow
// link, so no congestion shows and the estimate runs past what the link
// carries, the slow viewer's path looking no worse than the others), count
// only when the same call without the claimant meets them.
void WatchEveryViewerAgainstControl(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string why = e2e::JudgeAgainstControl([&](bool claim) {
    Watched w;
    WatchEveryViewer(c, claim, &w);
    if (::testing::Test::HasFatalFailure())
      return e2e::BoundCheck::Met("the call did not start");
    if (claim)
      ExpectTheViewerWatched(c, w);
    return RateBounds(c, w);
  });
  EXPECT_TRUE(why.empty()) << why;
}

// An honest second viewer behind a lossy or a slow link of its own, with a
// clean one holding the sender's ear first: alone on such a link a viewer
// sees 29-30 fps and no freeze; beside the clean one it froze for half the
// time (its NACKs found a history the clean viewer's acknowledgements had
// emptied) or almost all of it (the rate followed the fastest viewer).
TEST(SharedStreamTest, ASecondViewerOnAWorseLinkKeepsWatching) {
  const Case cases[] = {
      {"a second viewer losing 5 %", {}, e2e::LinkShape{.lossPercent = 5}, std::nullopt, false, 0.8,
       3 * kSecondUs},
      {"a second viewer behind 600 kbps", {}, e2e::LinkShape{.rateBps = 600'000, .queueMs = 300}, std::nullopt,
       false, 0.6, 5 * kSecondUs, 700'000},
  };
  for (const Case& c : cases)
    WatchEveryViewer(c);
}

// What a participant claims of its own path may lower the rate, never hold
// it above what the slowest judged viewer carries: one packet named a
// second (which cannot be judged) beside a viewer behind 600 kbps, and a
// perfect path claimed, before any viewer watches, while the sender's own
// uplink carries 800 kbps.
TEST(SharedStreamClaimTest, NoClaimFreezesAViewer) {
  const Case cases[] = {
      {"one packet a second beside a viewer behind 600 kbps", {},
       e2e::LinkShape{.rateBps = 600'000, .queueMs = 300}, Claimant::Claim::kOnePacketASecond, false, 0.6,
       5 * kSecondUs, 700'000},
      {"a perfect path claimed over an 800 kbps uplink", e2e::LinkShape{.rateBps = 800'000, .queueMs = 300},
       std::nullopt, Claimant::Claim::kPerfectPath, true, 0.6, 5 * kSecondUs,
       950'000},
      // Before, the unsent numbers read as loss: the claimant took the rate
      // from the slow viewer within 0.5 s, and the estimate stood still.
      {"a clean path whose only loss is numbers never sent, beside a viewer behind 600 kbps", {},
       e2e::LinkShape{.rateBps = 600'000, .queueMs = 300}, Claimant::Claim::kUnsentNumbers, false, 0.6,
       5 * kSecondUs, 700'000, kSecond},
  };
  for (const Case& c : cases)
    WatchEveryViewerAgainstControl(c);
}

// One participant names the last 600 numbers it saw ten times a second
// while an honest viewer loses 5 % or sits behind 600 kbps: its resends
// go to every viewer and, before, spent the whole retransmission budget,
// so the honest viewer's own NACKs found it empty (5-20 s frozen of 20).
// Now it spends only its share, and the honest viewer keeps watching.
TEST(SharedStreamNackFloodTest, OneParticipantsNacksFreezeNoViewer) {
  const Case cases[] = {
      {"a NACK flood beside a viewer losing 5 %", {}, e2e::LinkShape{.lossPercent = 5},
       Claimant::Claim::kNackFlood, false, 22.0 / 30, 3 * kSecondUs},
      {"a NACK flood beside a viewer behind 600 kbps", {}, e2e::LinkShape{.rateBps = 600'000, .queueMs = 300},
       Claimant::Claim::kNackFlood, false, 0.6, 5 * kSecondUs},
  };
  for (const Case& c : cases)
    WatchEveryViewer(c);
}

}  // namespace
}  // namespace corvane::tools
