// The local user's outgoing audio shaping on synthetic RTP: hold-back,
// silence frames, own sequence numbers and the speaker element.

#include "voice/connection/local_user_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "native/transport/packets.h"
#include "tests/support/log_capture.h"

namespace corvane::media {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPayloadLength = 40;
constexpr uint8_t kLevelId = 1;
constexpr uint8_t kLevel = 0x2A;

// Audio RTP as WebRTC's send stream makes it: the audio-level element (id 1,
// one byte) in a one-byte-form block, then 40 payload bytes holding `tag`.
// `extension` replaces the block's elements when given (a whole number of
// words); `padding` sets P with one padding byte at the end.
Bytes AudioPacket(uint8_t tag, std::optional<Bytes> extension = std::nullopt,
                  bool padding = false) {
  Bytes elements = extension.value_or(Bytes{uint8_t(kLevelId << 4), kLevel, 0, 0});
  Bytes packet = {0x80, 120, 0x12, 0x34, 0, 0, 0x03, 0xC0, 0x00, 0x00, 0x16, 0x2E};
  packet.reserve(kMaxPacketLength);
  if (!elements.empty()) {
    packet[0] |= 0x10;
    const uint16_t words = static_cast<uint16_t>(elements.size() / 4);
    for (uint8_t byte : {uint8_t{0xBE}, uint8_t{0xDE}, uint8_t(words >> 8), uint8_t(words & 0xFF)})
      packet.push_back(byte);
    packet.insert(packet.end(), elements.begin(), elements.end());
  }
  packet.insert(packet.end(), kPayloadLength, tag);
  if (padding) {
    packet[0] |= 0x20;
    packet.back() = 1;
  }
  return packet;
}

struct Sent {
  Bytes packet;
  webrtc::PacketOptions options;

  uint16_t Sequence() const { return GetRtpSequenceNumber(packet.data(), packet.size()); }
  std::map<uint8_t, Bytes> Elements() const {
    std::map<uint8_t, Bytes> elements;
    const uint8_t* end = packet.data() + packet.size();
    for (RtpExtensionReader reader(FindRtpHeaderExtension(packet.data(), packet.size()), end);
         reader.IsValid(); reader.Next()) {
      elements[reader.Id()] = Bytes(reader.Data(), reader.Data() + reader.Length());
    }
    return elements;
  }
  std::optional<uint8_t> Speaker() const {
    auto elements = Elements();
    auto it = elements.find(LocalUserTransport::kSpeakerExtensionId);
    if (it == elements.end())
      return std::nullopt;
    return it->second.at(0);
  }
  Bytes Payload() const {
    const size_t header = GetRtpHeaderLength(packet.data(), packet.size());
    return Bytes(packet.begin() + header, packet.end());
  }
  bool IsSilence() const { return IsSilencePacket(packet.data(), packet.size()); }
  // The payload's tag, or -1 for a silence frame.
  int Tag() const { return IsSilence() ? -1 : Payload().at(0); }
  // Whether WebRTC's own parser reads the header as well-formed.
  bool Parses() const {
    webrtc::RtpPacketReceived parsed;
    return parsed.Parse(packet.data(), packet.size());
  }
};

// The connection's transport as the shaping sees it: records what arrives and
// accepts it unless told otherwise.
class UserRecordingTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc::PacketOptions& options) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp_.push_back({Bytes(packet, packet + length), options});
    return accept;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.emplace_back(packet, packet + length);
    return accept;
  }
  std::vector<Sent> Rtp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtp_;
  }
  std::vector<Bytes> Rtcp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtcp_;
  }

  std::atomic<bool> accept{true};

 private:
  std::mutex mutex_;
  std::vector<Sent> rtp_;
  std::vector<Bytes> rtcp_;
};

class LocalUserTransportTest : public ::testing::Test {
 protected:
  void Make(uint16_t firstSequenceNumber = 1000) {
    transport_ = std::make_unique<LocalUserTransport>(inner_, firstSequenceNumber);
  }
  bool Send(const Bytes& packet, const webrtc::PacketOptions& options = {}) {
    return transport_->SendRtp(packet.data(), packet.size(), options);
  }
  // Sends tags [from, to) and expects every call to report success.
  void SendTags(int from, int to) {
    for (int tag = from; tag < to; ++tag)
      ASSERT_TRUE(Send(AudioPacket(static_cast<uint8_t>(tag)))) << tag;
  }
  std::vector<int> Tags() {
    std::vector<int> tags;
    for (const Sent& sent : inner_->Rtp())
      tags.push_back(sent.Tag());
    return tags;
  }

  std::shared_ptr<UserRecordingTransport> inner_ = std::make_shared<UserRecordingTransport>();
  std::unique_ptr<LocalUserTransport> transport_;
};

// Each call releases the packet given hold-back - 1 calls earlier, numbered
// on from the first sequence number.
TEST_F(LocalUserTransportTest, HoldBackReleasesInOrder) {
  struct Case {
    int64_t holdBack;
    std::vector<std::vector<int>> releasedAfterCall;  // tags sent so far, per call
  };
  const Case cases[] = {
      {0, {{0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}}},
      {1, {{0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}}},
      {2, {{}, {0}, {0, 1}, {0, 1, 2}}},
      {3, {{}, {}, {0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holdBack);
    inner_ = std::make_shared<UserRecordingTransport>();
    Make(1000);
    transport_->SetFlags(1);
    transport_->SetHoldBack(c.holdBack);
    for (size_t call = 0; call < c.releasedAfterCall.size(); ++call) {
      ASSERT_TRUE(Send(AudioPacket(static_cast<uint8_t>(call))));
      EXPECT_EQ(Tags(), c.releasedAfterCall[call]) << "call " << call;
    }
    const auto sent = inner_->Rtp();
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].Sequence(), 1001 + i);
    EXPECT_EQ(transport_->GetPacketsSent(), sent.size());
  }
}

// Not speaking from the start: ten silence frames (header kept, P cleared,
// F8 FF FE) with the speaker element 0, then nothing. Speaking again with
// priority: ten packets carry the element 1, the eleventh only the level;
// a change to plain voice restarts the count with 0. Sequence numbers count
// only what was released.
TEST_F(LocalUserTransportTest, SpeakingPhases) {
  Make(1000);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(Send(AudioPacket(static_cast<uint8_t>(i), std::nullopt, /*padding=*/true)));
  auto sent = inner_->Rtp();
  ASSERT_EQ(sent.size(), 10u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(sent[i].IsSilence());
    EXPECT_EQ(sent[i].packet[0] & 0x20, 0);
    EXPECT_EQ(sent[i].Payload(), Bytes({0xF8, 0xFF, 0xFE}));
    EXPECT_EQ(sent[i].Sequence(), 1001 + i);
    EXPECT_EQ(sent[i].Speaker(), 0);
    EXPECT_EQ(sent[i].Elements()[kLevelId], Bytes{kLevel});
  }
  EXPECT_FALSE(transport_->SilenceBelowLimit());

  // The 10 ms step: speaking again resets the silence count.
  transport_->SetFlags(5);
  transport_->ResetSilence();
  EXPECT_TRUE(transport_->SilenceBelowLimit());
  SendTags(20, 31);
  transport_->SetFlags(1);
  SendTags(31, 42);

  sent = inner_->Rtp();
  ASSERT_EQ(sent.size(), 32u);
  const Bytes plain = AudioPacket(0);
  for (size_t i = 10; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].Tag(), static_cast<int>(i + 10));
    EXPECT_EQ(sent[i].Sequence(), 1001 + i);
    EXPECT_EQ(sent[i].Elements()[kLevelId], Bytes{kLevel});
    // Level and speaker share one word: the packet keeps its length.
    EXPECT_EQ(sent[i].packet.size(), plain.size());
    EXPECT_TRUE(sent[i].Parses());
  }
  for (size_t i = 10; i < 20; ++i)
    EXPECT_EQ(sent[i].Speaker(), 1) << i;
  EXPECT_EQ(sent[20].Speaker(), std::nullopt);
  for (size_t i = 21; i < 31; ++i)
    EXPECT_EQ(sent[i].Speaker(), 0) << i;
  EXPECT_EQ(sent[31].Speaker(), std::nullopt);
}

// While silent the queue keeps filling and moving: once the user speaks, the
// packets captured just before go out as audio.
TEST_F(LocalUserTransportTest, HoldBackIsTheLeadIntoSpeech) {
  Make(1000);
  transport_->SetHoldBack(3);
  SendTags(0, 20);
  EXPECT_EQ(Tags(), std::vector<int>(10, -1));  // tags 0..9 as silence frames

  transport_->SetFlags(1);
  transport_->ResetSilence();
  SendTags(20, 22);
  auto tags = Tags();
  ASSERT_EQ(tags.size(), 12u);
  EXPECT_EQ(tags[10], 18);
  EXPECT_EQ(tags[11], 19);
  EXPECT_EQ(inner_->Rtp()[10].Sequence(), 1011);
}

// The rewritten block: every element the one-byte form carries, in order,
// then the speaker element; the header always parses.
TEST_F(LocalUserTransportTest, SpeakerElementJoinsTheBlock) {
  struct Case {
    const char* name;
    std::optional<Bytes> elements;  // nullopt: the audio level alone
    std::map<uint8_t, Bytes> expected;
    int growth;
  };
  const Case cases[] = {
      {"level", std::nullopt, {{1, {kLevel}}, {9, {1}}}, 0},
      {"no extension", Bytes{}, {{9, {1}}}, 8},
      {"padding between elements",
       Bytes{0x10, kLevel, 0, 0, 0x31, 0xAA, 0xBB, 0},
       {{1, {kLevel}}, {3, {0xAA, 0xBB}}, {9, {1}}},
       0},
      // Id 15 is not an element the one-byte form can carry: left out.
      {"id 15", Bytes{0x10, kLevel, 0xF0, 0x55}, {{1, {kLevel}}, {9, {1}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inner_ = std::make_shared<UserRecordingTransport>();
    Make();
    transport_->SetFlags(5);
    const Bytes packet = AudioPacket(7, c.elements);
    ASSERT_TRUE(Send(packet));
    auto sent = inner_->Rtp();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Elements(), c.expected);
    EXPECT_EQ(static_cast<int>(sent[0].packet.size()) - static_cast<int>(packet.size()),
              c.growth);
    EXPECT_EQ(sent[0].Payload(), Bytes(kPayloadLength, 7));
    EXPECT_TRUE(sent[0].Parses());
  }
}

TEST_F(LocalUserTransportTest, SequenceNumberWraps) {
  Make(65534);
  transport_->SetFlags(1);
  SendTags(0, 3);
  auto sent = inner_->Rtp();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Sequence(), 65535);
  EXPECT_EQ(sent[1].Sequence(), 0);
  EXPECT_EQ(sent[2].Sequence(), 1);
}

// A refused packet reports the failure and counts nothing, but its sequence
// number is used up.
TEST_F(LocalUserTransportTest, RefusedSendCountsNothing) {
  Make(1000);
  transport_->SetFlags(1);
  SendTags(0, 1);
  const uint64_t bytes = transport_->GetBytesSent();
  EXPECT_EQ(transport_->GetPacketsSent(), 1u);
  EXPECT_EQ(bytes, inner_->Rtp()[0].packet.size());

  inner_->accept = false;
  EXPECT_FALSE(Send(AudioPacket(1)));
  EXPECT_EQ(transport_->GetPacketsSent(), 1u);
  EXPECT_EQ(transport_->GetBytesSent(), bytes);

  inner_->accept = true;
  SendTags(2, 3);
  auto sent = inner_->Rtp();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].Sequence(), 1003);
  EXPECT_EQ(transport_->GetPacketsSent(), 2u);
  EXPECT_EQ(transport_->GetBytesSent(), bytes + sent[2].packet.size());
}

// Before the connection can send (no key yet) WebRTC's packets are dropped
// as given, without a failure (WebRTC would warn) and without using up a
// sequence number.
TEST_F(LocalUserTransportTest, NothingIsTakenBeforeTheConnectionCanSend) {
  std::atomic<bool> ready{false};
  transport_ = std::make_unique<LocalUserTransport>(inner_, 1000, [&ready] { return ready.load(); });
  transport_->SetFlags(1);
  SendTags(0, 3);
  EXPECT_TRUE(inner_->Rtp().empty());
  EXPECT_EQ(transport_->GetPacketsSent(), 0u);
  ready = true;
  SendTags(3, 4);
  auto sent = inner_->Rtp();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Tag(), 3);
  EXPECT_EQ(sent[0].Sequence(), 1001);
}

// Lowering the count cuts the queue down to the new count + 1 before the next
// release; the cut packets are lost.
TEST_F(LocalUserTransportTest, LoweringHoldBackCutsTheQueue) {
  Make();
  transport_->SetFlags(1);
  transport_->SetHoldBack(5);
  SendTags(0, 4);
  EXPECT_TRUE(Tags().empty());
  transport_->SetHoldBack(1);
  SendTags(4, 5);
  EXPECT_EQ(Tags(), std::vector<int>({3}));
  SendTags(5, 6);
  EXPECT_EQ(Tags(), std::vector<int>({3, 4}));
}

// A negative or huge vadLeading would hold every packet back and grow the
// queue without end: the count is clamped to 0..250 and the clamp logged.
TEST_F(LocalUserTransportTest, HoldBackIsClamped) {
  struct Case {
    int64_t requested;
    int firstRelease;  // the call (from 0) that releases the first packet
    const char* line;
  };
  const Case cases[] = {
      {-1, 0, "Hold-back of -1 packets clamped to 0"},
      {1'000'000'000'000, 249, "Hold-back of 1000000000000 packets clamped to 250"},
      {250, 249, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    corvane::testing::LogCapture log;
    inner_ = std::make_shared<UserRecordingTransport>();
    Make();
    transport_->SetFlags(1);
    transport_->SetHoldBack(c.requested);
    if (c.line)
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    else
      EXPECT_FALSE(log.Contains("clamped")) << log.Text();
    SendTags(0, c.firstRelease);
    EXPECT_TRUE(Tags().empty());
    SendTags(c.firstRelease, c.firstRelease + 1);
    EXPECT_EQ(Tags(), std::vector<int>({0}));
  }
}

// The queued copy keeps the whole options record, not only the id.
TEST_F(LocalUserTransportTest, QueuedPacketsKeepTheirOptions) {
  Make();
  transport_->SetFlags(1);
  transport_->SetHoldBack(2);
  webrtc::PacketOptions options;
  options.packet_id = 77;
  options.included_in_feedback = true;
  options.included_in_allocation = true;
  options.is_retransmit = true;
  ASSERT_TRUE(Send(AudioPacket(0), options));
  ASSERT_TRUE(Send(AudioPacket(1)));
  auto sent = inner_->Rtp();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].options.packet_id, 77);
  EXPECT_TRUE(sent[0].options.included_in_feedback);
  EXPECT_TRUE(sent[0].options.included_in_allocation);
  EXPECT_TRUE(sent[0].options.is_retransmit);
}

// RTCP passes whatever the flags and the queue; a packet the shaping cannot
// read is refused, never sent.
TEST_F(LocalUserTransportTest, RtcpPassesAndUnreadableRtpIsRefused) {
  Make();
  transport_->SetHoldBack(3);
  SendTags(0, 20);  // silent, queue filling
  const Bytes rtcp = {0x80, 201, 0, 1, 0, 0, 0x16, 0x2E};
  EXPECT_TRUE(transport_->SendRtcp(rtcp.data(), rtcp.size()));
  inner_->accept = false;
  EXPECT_FALSE(transport_->SendRtcp(rtcp.data(), rtcp.size()));
  EXPECT_EQ(inner_->Rtcp(), std::vector<Bytes>({rtcp, rtcp}));

  inner_->accept = true;
  transport_->SetFlags(1);
  transport_->SetHoldBack(0);
  const size_t before = inner_->Rtp().size();
  Bytes twoByteForm = AudioPacket(1);
  twoByteForm[12] = 0x10;  // profile 0x1000
  twoByteForm[13] = 0x00;
  Bytes shortHeader = AudioPacket(1);
  shortHeader.resize(14);  // the extension block does not fit
  for (const Bytes& packet : {twoByteForm, shortHeader, rtcp})
    EXPECT_FALSE(Send(packet));
  EXPECT_EQ(inner_->Rtp().size(), before);
}

// WebRTC's sending thread against the worker loop's 10 ms step and option
// changes; run under ThreadSanitizer.
TEST_F(LocalUserTransportTest, SendRtpRacesTheWorkerSetters) {
  Make();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 3000; ++i)
      Send(AudioPacket(static_cast<uint8_t>(i)));
    done = true;
  });
  for (int step = 0; !done; ++step) {
    transport_->SetFlags(step % 7 < 3 ? 0 : (step % 2 ? 1 : 5));
    if (!transport_->SilenceBelowLimit() || step % 5 == 0)
      transport_->ResetSilence();
    transport_->SetHoldBack(step % 4);
    transport_->GetPacketsSent();
    std::this_thread::yield();
  }
  sender.join();
  const auto sent = inner_->Rtp();
  EXPECT_EQ(transport_->GetPacketsSent(), sent.size());
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(static_cast<uint16_t>(sent[i].Sequence() - sent[i - 1].Sequence()), 1) << i;
}

}  // namespace
}  // namespace corvane::media
