// The send side's door: RTCP a participant sends about our own streams,
// into a real connection that sends audio and video through a loopback
// relay, so transport-wide feedback names packets WebRTC's adapter still
// holds. Remote user "a" has sources 10, 11 and 12; the local user sends
// audio 1000, video 1001, retransmission 1002. A second member of the
// relay (source 10's address) watches what the connection sends as an
// honest viewer would: it tells the connection when each video packet
// arrived, and reports what it received; the input's feedback can name its
// newest transport-wide numbers. Remote user "h" (20, 21, 22) watches
// nothing: whatever it says comes from the input. On the real clock: WebRTC
// times the feedback by its own clock. Any check inside WebRTC that a
// packet reaches aborts: that is a finding. After an input in which the
// viewer's own sources said nothing, the others keep saying it for
// kJudgeUs: what they claim may lower the rate toward the call's floor,
// but the viewer's picture never stands still kMostFrozenUs, and the rate
// never falls under that floor; then they fall silent, and the viewer's
// feedback must bring the rate back above kRateFloorBps within kRecoverUs.
// (What the viewer says reaches the rate, lies included, as any receiver's
// feedback does; the rate then climbs back at WebRTC's pace, and the next
// input starts on a new call.)
//
// Input: frames of
//   op 0  raw RTCP: the sender field stamped from bits 2-3 (10, 11, 20; 3:
//         as it is), a length byte, the datagram
//   op 1  transport feedback, eight bytes:
//         [0]    bits 0-1 sender (10, 11, 20, or 77 that nobody merged),
//                bits 2-3 media (1000, 1001, 1002, or 11), bits 4-6 the
//                repeat's shift
//         [1-3]  base-time step per block, signed 24 bits (64 ms units),
//                added to that sender's base
//         [4]    packets reported - 1
//         [5]    how far back from the newest sent number the block starts
//         [6]    each packet's receive delta, signed, x 258 x 250 us
//         [7]    repeats: 1 + value << shift blocks (at most kMaxBlocks)
//         With bit 7 of [0] the blocks aim instead, as a participant who
//         reads our clock off our sender reports would: naming the newest
//         number seen, they step WebRTC's feedback base back (6.2 days a
//         block, then what is left, up to kMaxWalkBlocks) to
//         [7] x 8 s above the clock's zero, reckoned as WebRTC's adapter
//         alone would from every generated block about our sources, then
//         one block reports the packets; [1-3] are unused.
//   op 2  sleep value x 10 ms (at most kMaxSleepUs an input)
//   op 3  raw RTCP as op 0 with a two-byte length (little-endian)
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/rtp_rtcp/source/rtcp_packet/receiver_report.h"
#include "modules/rtp_rtcp/source/rtcp_packet/report_block.h"
#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "native/encryption/packet_crypter.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "rtc_base/time_utils.h"
#include "tests/e2e/call_client.h"
#include "tests/fuzz/fuzz_target.h"
#include "tools/voice_server/lib/voice_server.h"

namespace {

using corvane::media::Connection;

constexpr const char* kMode = "xsalsa20_poly1305_lite";
constexpr uint32_t kRemote = 10;
constexpr uint32_t kLocal = 1000;
constexpr uint32_t kHostile = 20;
constexpr uint32_t kSenders[] = {10, 11, kHostile, 77};
constexpr uint32_t kMediaSources[] = {1000, 1001, 1002, 11};
constexpr int kMaxBlocks = 8192;
// An aimed walk goes as far as the clock's start needs: WebRTC's clock
// stands 100 to 200 years ahead, 6.2 days a block.
constexpr int kMaxWalkBlocks = 16384;
constexpr int64_t kMaxSleepUs = 3'000'000;
constexpr size_t kMaxDatagram = 1500;
constexpr int64_t kTickUs = 64'000;
// The call's floor is 400 kbps; an honest viewer on loopback takes the rate
// well past this within seconds, from wherever an input left it.
constexpr int64_t kRateFloorBps = 500'000;
constexpr int64_t kRecoverUs = 15'000'000;
// The call's own floor, which no claim takes the rate under.
constexpr int64_t kCallFloorBps = 400'000;
// While the others keep saying what they said, the viewer's picture never
// stands still this long (a frame at the floor's rate takes a fraction).
constexpr int64_t kJudgeUs = 4'000'000;
constexpr int64_t kMostFrozenUs = 2'000'000;

std::vector<uint8_t> FilledKey(uint8_t fill) {
  return std::vector<uint8_t>(32, fill);
}

// A raw UDP socket registered with the relay under kRemote: it reads what
// the relay forwards of the connection's packets, with the kernel's arrival
// times, and answers as a viewer's client does.
class Member {
 public:
  explicit Member(uint16_t relayPort)
      : relayPort_(relayPort), crypter_(corvane::kEncryptionXSalsa20Poly1305Lite, KeyArray()) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(fd_ >= 0);
    const int on = 1, buffer = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    // Inputs run for seconds between reads: room for all of it (root may
    // pass the system's cap).
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer)) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    std::vector<uint8_t> request(corvane::kIpDiscoveryPacketLength, 0);
    request[1] = 1;
    request[3] = 70;
    corvane::WriteBe32(request.data() + 4, kRemote);
    SendTo(request);
  }
  ~Member() { close(fd_); }

  // Reads what arrived and, at most every 50 ms, sends transport feedback
  // for the video packets that came since, and a receiver report of the
  // video (which also keeps the registration alive). Returns the newest
  // transport-wide number seen.
  // Reads what arrived without answering; the newest number seen.
  uint16_t Peek() {
    Read();
    return newest_;
  }

  // The kernel stamps arrivals on the wall clock.
  static int64_t WallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The longest wait for a new video frame since the last call, the one
  // still open included; a frame now starts the next count.
  int64_t TakeLongestFrameGapUs() {
    Read();
    const int64_t nowUs = WallMicros();
    const int64_t longest = std::max(longestGapUs_, lastFrameUs_ == 0 ? 0 : nowUs - lastFrameUs_);
    longestGapUs_ = 0;
    return longest;
  }

  // The base time of the last feedback sent, in its 64 ms ticks.
  std::optional<int64_t> LastBaseTicks() const { return lastBaseTicks_; }

  uint16_t Newest() {
    Read();
    const int64_t nowUs = rtc::TimeMicros();
    if (nowUs - answeredUs_ >= 50'000) {
      answeredUs_ = nowUs;
      Answer();
    }
    return newest_;
  }

 private:
  static std::array<uint8_t, 32> KeyArray() {
    std::array<uint8_t, 32> key;
    key.fill(2);
    return key;
  }

  void Read() {
    uint8_t buffer[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    for (;;) {
      iovec io{buffer, sizeof(buffer)};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t got = recvmsg(fd_, &message, 0);
      if (got <= 0)
        break;
      int64_t arrivedUs = WallMicros();
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
          timeval at;
          std::memcpy(&at, CMSG_DATA(c), sizeof(at));
          arrivedUs = int64_t{at.tv_sec} * 1'000'000 + at.tv_usec;
        }
      }
      size_t plain = static_cast<size_t>(got);
      if (!crypter_.Decrypt(buffer, &plain) || !corvane::IsRtp(buffer, plain) ||
          corvane::GetRtpSsrc(buffer) != kLocal + 1)
        continue;
      const uint32_t timestamp = corvane::ReadBe32(buffer + 4);
      if (!seenRtp_ || timestamp != lastTimestamp_) {
        // A new frame begins: how long the picture stood since the last.
        if (lastFrameUs_ != 0)
          longestGapUs_ = std::max(longestGapUs_, arrivedUs - lastFrameUs_);
        lastFrameUs_ = arrivedUs;
        lastTimestamp_ = timestamp;
      }
      const uint16_t sequence = corvane::GetRtpSequenceNumber(buffer, plain);
      if (!seenRtp_ || static_cast<int16_t>(sequence - highestRtp_) > 0) {
        received_ += seenRtp_ ? static_cast<uint16_t>(sequence - highestRtp_) : 1;
        highestRtp_ = sequence;
      }
      seenRtp_ = true;
      if (const int number = TransportNumber(buffer, plain); number >= 0) {
        if (!seen_ || static_cast<int16_t>(number - newest_) > 0)
          newest_ = static_cast<uint16_t>(number);
        seen_ = true;
        arrived_.push_back({static_cast<uint16_t>(number), arrivedUs});
      }
    }
  }

  void Answer() {
    // What the viewer received: no loss on loopback, numbers as they came.
    webrtc::rtcp::ReportBlock block;
    block.SetMediaSsrc(kLocal + 1);
    block.SetExtHighestSeqNum(received_);
    webrtc::rtcp::ReceiverReport report;
    report.SetSenderSsrc(kRemote);
    if (seenRtp_)
      report.AddReportBlock(block);
    Seal(report.Build());
    if (arrived_.empty())
      return;
    std::sort(arrived_.begin(), arrived_.end(), [&](const auto& a, const auto& b) {
      return static_cast<int16_t>(a.first - arrived_.front().first) <
             static_cast<int16_t>(b.first - arrived_.front().first);
    });
    webrtc::rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(kRemote);
    feedback.SetMediaSsrc(kLocal + 1);
    feedback.SetFeedbackSequenceNumber(feedbackCount_++);
    feedback.SetBase(arrived_.front().first, webrtc::Timestamp::Micros(arrived_.front().second));
    lastBaseTicks_ = arrived_.front().second / kTickUs;
    for (const auto& [number, arrivedUs] : arrived_) {
      if (!feedback.AddReceivedPacket(number, webrtc::Timestamp::Micros(arrivedUs)))
        break;
    }
    arrived_.clear();
    Seal(feedback.Build());
  }

  void Seal(const rtc::Buffer& built) {
    std::vector<uint8_t> datagram(built.data(), built.data() + built.size());
    size_t length = datagram.size();
    datagram.resize(crypter_.GetOverhead(length));
    if (crypter_.Encrypt(datagram.data(), &length, datagram.size())) {
      datagram.resize(length);
      SendTo(datagram);
    }
  }

  void SendTo(const std::vector<uint8_t>& datagram) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relayPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof(address));
  }

  // The transport-wide number (extension 5), or -1.
  static int TransportNumber(const uint8_t* packet, size_t length) {
    for (corvane::RtpExtensionReader reader(corvane::FindRtpHeaderExtension(packet, length), packet + length);
         reader.IsValid(); reader.Next()) {
      if (reader.Id() == 5 && reader.Length() == 2)
        return corvane::ReadBe16(reader.Data());
    }
    return -1;
  }

  const uint16_t relayPort_;
  corvane::PacketCrypter crypter_;
  int fd_ = -1;
  bool seen_ = false;
  uint16_t newest_ = 0;
  bool seenRtp_ = false;
  uint16_t highestRtp_ = 0;
  uint32_t lastTimestamp_ = 0;
  int64_t lastFrameUs_ = 0;
  int64_t longestGapUs_ = 0;
  uint32_t received_ = 0;
  uint8_t feedbackCount_ = 0;
  int64_t answeredUs_ = 0;
  std::vector<std::pair<uint16_t, int64_t>> arrived_;
  std::optional<int64_t> lastBaseTicks_;
};

// WebRTC's adapter as it would be without our gate: its base, from the
// generated blocks about our sources (raw ones are not reckoned). Only for
// aiming; nothing relies on it.
class Aim {
 public:
  const std::vector<uint8_t>& Note(const std::vector<uint8_t>& block) {
    if (block.size() < 20 || !IsOurs(corvane::ReadBe32(block.data() + 8)))
      return block;
    const int64_t nowUs = rtc::TimeMicros();
    const int64_t base = int64_t{block[16]} << 16 | int64_t{block[17]} << 8 | block[18];
    if (!started_) {
      started_ = true;
      baseUs_ = nowUs;
    } else {
      int64_t delta = (base - last_) & 0xFFFFFF;
      if (delta >= int64_t{1} << 23)
        delta -= int64_t{1} << 24;
      baseUs_ = delta * kTickUs < -baseUs_ ? nowUs : baseUs_ + delta * kTickUs;
    }
    last_ = base;
    return block;
  }
  int64_t BaseUs(int64_t nowUs) const { return started_ ? baseUs_ : nowUs; }

 private:
  static bool IsOurs(uint32_t media) { return media >= kLocal && media <= kLocal + 2; }

  bool started_ = false;
  int64_t last_ = 0;
  int64_t baseUs_ = 0;
};

// The relay, the sending client and the member, made again when the relay
// stopped by itself (it runs at most ten minutes).
class Harness {
 public:
  Harness() { Make(); }

  corvane::e2e::CallClient& client() {
    if (!relay_->IsRunning() || tainted_)
      Make();
    return *client_;
  }
  // The viewer itself lied: its rate climbs back at WebRTC's pace, which
  // may take longer than an input's check allows, so the next input starts
  // on a call of its own.
  void Taint() { tainted_ = true; }
  Member& member() { return *member_; }
  Aim& aim() { return aim_; }

 private:
  void Make() {
    tainted_ = false;
    aim_ = Aim();
    member_.reset();
    client_.reset();
    relay_.reset();
    corvane::tools::VoiceServerOptions options;
    options.relay = true;
    options.mode = kMode;
    options.durationMs = 600'000;
    options.peerKeys = {{kLocal, FilledKey(1)}, {kRemote, FilledKey(2)}};
    relay_ = std::make_unique<corvane::tools::VoiceServer>(std::move(options));
    std::string error;
    FUZZ_CHECK(relay_->Start(&error));
    client_ = std::make_unique<corvane::e2e::CallClient>(corvane::e2e::CallClientConfig{
        .userId = "me", .audioSsrc = kLocal, .videoSsrc = kLocal + 1, .rtxSsrc = kLocal + 2,
        .microphone = {.frequencyHz = 440, .levelDbfs = -20, .onMs = 3'600'000}, .logLevel = 4});
    FUZZ_CHECK(client_->Start(relay_->port(), kMode, FilledKey(1), corvane::TransportOptions(), &error));
    member_ = std::make_unique<Member>(relay_->port());
    bool sending = false;
    client_->OnWorker([&](Connection& c, corvane::media::Engine& engine) {
      c.MergeUsers("a", kRemote, kRemote + 1, kRemote + 2);
      c.MergeUsers("h", kHostile, kHostile + 1, kHostile + 2);
      engine.SetVideoInputDevice(0);
      c.GetLocalUser()->SetVideoBroadcast(true);
      sending = c.GetLocalUser()->GetVideoStream() != nullptr;
    });
    FUZZ_CHECK(sending);
  }

  std::unique_ptr<corvane::tools::VoiceServer> relay_;
  std::unique_ptr<corvane::e2e::CallClient> client_;
  std::unique_ptr<Member> member_;
  Aim aim_;
  bool tainted_ = false;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

int64_t SendRate(corvane::e2e::CallClient& client) {
  int64_t bps = 0;
  client.OnWorker([&](Connection& c, corvane::media::Engine&) {
    Json::Value stats;
    c.GetStats(stats, Connection::kStatsTransport);
    bps = stats["transport"]["sendBandwidth"].asInt64();
  });
  return bps;
}

std::vector<uint8_t> Feedback(uint32_t sender, uint32_t media, int64_t baseTicks, uint16_t first,
                              int count, int64_t deltaUs) {
  webrtc::rtcp::TransportFeedback feedback;
  feedback.SetSenderSsrc(sender);
  feedback.SetMediaSsrc(media);
  // A whole lap above zero: the builder takes only times from zero on.
  const int64_t baseUs = ((baseTicks & 0xFFFFFF) + (int64_t{1} << 24)) * kTickUs;
  feedback.SetBase(first, webrtc::Timestamp::Micros(baseUs));
  int64_t atUs = baseUs;
  for (int i = 0; i < count; ++i, atUs += deltaUs) {
    if (!feedback.AddReceivedPacket(static_cast<uint16_t>(first + i), webrtc::Timestamp::Micros(atUs)))
      break;
  }
  const rtc::Buffer built = feedback.Build();
  return {built.data(), built.data() + built.size()};
}

}  // namespace

CORVANE_FUZZ_TARGET(rtcp_send) {
  Harness& harness = TheHarness();
  corvane::e2e::CallClient& client = harness.client();
  uint16_t newest = harness.member().Newest();
  std::map<uint32_t, int64_t> bases;
  Aim& aim = harness.aim();
  int64_t sleptUs = 0;
  // Whether the watching viewer itself said anything: the send side
  // follows its feedback, lies included, and recovers at WebRTC's pace.
  bool viewerSpoke = false;
  auto note = [&](uint32_t sender) { viewerSpoke = viewerSpoke || (sender >= kRemote && sender <= kRemote + 2); };

  // Blocks go in batches, each on the worker, arriving at the clock's
  // reading.
  std::vector<std::vector<uint8_t>> batch;
  auto flush = [&] {
    client.OnWorker([&](Connection& c, corvane::media::Engine&) {
      for (std::vector<uint8_t>& datagram : batch) {
        const int64_t nowUs = rtc::TimeMicros();
        const corvane::ReceiveTimes times{nowUs, nowUs};
        c.OnPacketReceived(corvane::kPacketTypeRtcp, datagram.data(), datagram.size(), &times,
                           corvane::GetRtcpSenderSsrc(datagram.data(), datagram.size()));
      }
    });
    batch.clear();
  };
  auto add = [&](std::vector<uint8_t> datagram) {
    if (datagram.size() < corvane::kRtcpHeaderLength || !corvane::IsRtcp(datagram.data(), datagram.size()))
      return;
    batch.push_back(std::move(datagram));
    if (batch.size() >= 64)
      flush();
  };

  // Plays the input once; the sleeps of one play take at most kMaxSleepUs.
  auto play = [&] {
    sleptUs = 0;
    for (size_t at = 0; at < size;) {
      const uint8_t op = data[at++];
      switch (op & 3) {
        case 0:
        case 3: {
          const size_t lengthBytes = (op & 3) == 3 ? 2 : 1;
          if (size - at < lengthBytes)
            break;
          size_t length = lengthBytes == 2 ? size_t{data[at]} | size_t{data[at + 1]} << 8 : data[at];
          at += lengthBytes;
          length = std::min({length, size - at, kMaxDatagram});
          std::vector<uint8_t> datagram(data + at, data + at + length);
          at += length;
          const int who = (op >> 2) & 3;
          if (who < 3 && datagram.size() >= corvane::kRtcpHeaderLength)
            corvane::WriteBe32(datagram.data() + 4, kSenders[who]);
          note(corvane::GetRtcpSenderSsrc(datagram.data(), datagram.size()));
          add(std::move(datagram));
          break;
        }
        case 1: {
          if (size - at < 8) {
            at = size;
            break;
          }
          const uint8_t* f = data + at;
          at += 8;
          const uint32_t sender = kSenders[f[0] & 3];
          note(sender);
          const uint32_t media = kMediaSources[(f[0] >> 2) & 3];
          int64_t step = int64_t{f[1]} << 16 | int64_t{f[2]} << 8 | f[3];
          if (step >= (int64_t{1} << 23))
            step -= int64_t{1} << 24;
          const int count = f[4] + 1;
          const int64_t deltaUs = std::clamp(int64_t{static_cast<int8_t>(f[6])} * 258, int64_t{-32768},
                                             int64_t{32767}) * 250;
          const uint16_t first = static_cast<uint16_t>(newest - f[5]);
          if (f[0] & 0x80) {
            // A block where the sender stands first: the adapter's base is
            // then known (it starts at the first block's arrival, and the
            // honest viewer's feedback keeps it at the clock's reading: the
            // walk starts from the viewer's last base time).
            // Each names the newest number seen: the connection listens only
            // to feedback about what it sent lately.
            // The viewer's feedback still on its way would move the base
            // under the walk.
            flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (const std::optional<int64_t> viewerBase = harness.member().LastBaseTicks())
              bases[sender] = *viewerBase;
            add(aim.Note(Feedback(sender, media, bases[sender], newest, 1, 0)));
            flush();
            const int64_t backTicks = (aim.BaseUs(rtc::TimeMicros()) - int64_t{f[7]} * 8'000'000) / kTickUs;
            const int64_t most = (int64_t{1} << 23) - 1;
            for (int64_t walked = 0, i = 0; walked < backTicks && i < kMaxWalkBlocks; ++i) {
              const int64_t back = std::min(most, backTicks - walked);
              walked += back;
              bases[sender] -= back;
              if (walked < backTicks)
                add(aim.Note(Feedback(sender, media, bases[sender], newest, 1, 0)));
              if (i % 3 == 2) {
                flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
            }
            // WebRTC's adapter forgets a packet once feedback reports it
            // received, and the viewer reported what came before the walk:
            // the last block names packets sent during it.
            flush();
            const uint16_t during = static_cast<uint16_t>(harness.member().Peek() - f[5]);
            add(aim.Note(Feedback(sender, media, bases[sender], during, count, deltaUs)));
            break;
          }
          const int repeats = std::min(kMaxBlocks, 1 + (int{f[7]} << ((f[0] >> 4) & 7)));
          for (int i = 0; i < repeats; ++i) {
            bases[sender] += step;
            add(aim.Note(Feedback(sender, media, bases[sender], first, count, deltaUs)));
          }
          break;
        }
        case 2: {
          if (at >= size)
            break;
          const int64_t stepUs = std::min<int64_t>(int64_t{data[at++]} * 10'000, kMaxSleepUs - sleptUs);
          flush();
          sleptUs += stepUs;
          std::this_thread::sleep_for(std::chrono::microseconds(stepUs));
          newest = harness.member().Newest();
          break;
        }
      }
    }
    flush();
  };
  play();
  // Still sending and taking in: the worker answers.
  bool alive = false;
  client.OnWorker([&](Connection& c, corvane::media::Engine&) { alive = c.GetLocalUser() != nullptr; });
  FUZZ_CHECK(alive);
  // The viewer itself lied: the rate follows it, and recovers at WebRTC's
  // pace.
  if (viewerSpoke) {
    harness.Taint();
    return;
  }
  // The others keep talking: what they say may lower the rate toward the
  // call's floor, never freeze the viewer's picture.
  harness.member().TakeLongestFrameGapUs();
  const int64_t judgeUs = rtc::TimeMicros();
  do {
    play();
    harness.member().Newest();
  } while (rtc::TimeMicros() - judgeUs < kJudgeUs);
  FUZZ_CHECK(harness.member().TakeLongestFrameGapUs() < kMostFrozenUs);
  FUZZ_CHECK(SendRate(client) >= kCallFloorBps);
  // Then they fall silent, and the honest viewer's feedback brings the rate
  // back.
  const int64_t startUs = rtc::TimeMicros();
  while (SendRate(client) < kRateFloorBps && rtc::TimeMicros() - startUs < kRecoverUs) {
    harness.member().Newest();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FUZZ_CHECK(SendRate(client) >= kRateFloorBps);
}
