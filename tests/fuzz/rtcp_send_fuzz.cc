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
// but neither viewer's picture (the honest one's, and a second viewer's
// behind a lossy link of its own, whose NACKs must find what they ask for)
// stands still kMostFrozenUs, and the rate never falls under that floor;
// feedback that names numbers past the newest sent takes the rate from the
// honest viewer no more than the same feedback without them would; then
// they fall silent, and the viewer's feedback must bring the rate back
// above kRateFloorBps within kRecoverUs. These are on the wall clock: a
// loaded machine misses them by itself, so a miss says so
// (FUZZ_CHECK_IN_TIME) and scripts/fuzz runs the input again alone before
// it counts.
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
//   op 2  sleep value x 10 ms (at most kMaxSleepUs an input), both viewers
//         answering; with bit 2 "h" floods meanwhile (a NACK of the last
//         kFloodNumbers video numbers the honest viewer saw, every
//         kFloodEveryUs), with bit 3 "h" repeats each feedback of the
//         honest viewer with a number kPastNewest past the newest added as
//         received (every number between reads as lost, though none was
//         sent)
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
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/rtp_rtcp/source/rtcp_packet/nack.h"
#include "modules/rtp_rtcp/source/rtcp_packet/pli.h"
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
// The second viewer, behind a lossy link of its own.
constexpr uint32_t kLossy = 30;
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
// The NACK flood: the last this many numbers of the video, ten times a
// second.
constexpr size_t kFloodNumbers = 600;
constexpr int64_t kFloodEveryUs = 100'000;
// Feedback naming numbers past the newest sent: this far past.
constexpr uint16_t kPastNewest = 100;

std::vector<uint8_t> FilledKey(uint8_t fill) {
  return std::vector<uint8_t>(32, fill);
}

// A raw UDP socket registered with the relay as a viewer: it reads what the
// relay forwards of the connection's packets, with the kernel's arrival
// times, and answers as a viewer's client does. The honest viewer (kRemote)
// sends transport feedback for the video packets that came, and a receiver
// report; its picture moves on with each new frame. The lossy one (kLossy)
// loses 5 % of what comes, asks for what it lost (NACK, for a second) and
// for a key frame while its picture stands still, and sends no transport
// feedback (the rate is the honest viewer's to set): its picture moves on
// only with a frame whole and decodable (a key frame, or the one right
// after the last shown).
class Member {
 public:
  Member(uint16_t relayPort, uint32_t ssrc, uint8_t keyFill)
      : relayPort_(relayPort), ssrc_(ssrc), lossy_(ssrc == kLossy),
        crypter_(corvane::kEncryptionXSalsa20Poly1305Lite, KeyArray(keyFill)), lastFrameUs_(WallMicros()) {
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
    corvane::WriteBe32(request.data() + 4, ssrc_);
    SendTo(request);
  }
  ~Member() { close(fd_); }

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

  // The longest wait for a new picture since the last call, the one still
  // open included; a picture now starts the next count.
  int64_t TakeLongestFrameGapUs() {
    Read();
    const int64_t nowUs = WallMicros();
    const int64_t longest = std::max(longestGapUs_, nowUs - lastFrameUs_);
    longestGapUs_ = 0;
    return longest;
  }

  // The base time of the last feedback sent, in its 64 ms ticks.
  std::optional<int64_t> LastBaseTicks() const { return lastBaseTicks_; }
  // The arrivals the last feedback reported, and how many were sent.
  const std::vector<std::pair<uint16_t, int64_t>>& LastReported() const { return reported_; }
  uint64_t Answers() const { return answers_; }
  // RTCP datagrams sent so far.
  uint64_t Sealed() const { return sealed_; }
  // The latest video numbers seen, at most kFloodNumbers.
  std::vector<uint16_t> Recent() const { return {recent_.begin(), recent_.end()}; }

  // Reads what arrived and, at most every 50 ms, answers. Returns the
  // newest transport-wide number seen.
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
  // A video packet kept by the lossy viewer, by its unwrapped number.
  struct Packet {
    uint32_t timestamp = 0;
    bool marker = false;
    bool starts = false;
    bool key = false;
  };
  struct Missing {
    int64_t sinceUs = 0;
  };

  static std::array<uint8_t, 32> KeyArray(uint8_t fill) {
    std::array<uint8_t, 32> key;
    key.fill(fill);
    return key;
  }

  // The loss of the lossy viewer's link: SplitMix64 over a fixed seed.
  bool Lose() {
    uint64_t z = (lossState_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % 100 < 5;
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
      if (!crypter_.Decrypt(buffer, &plain) || !corvane::IsRtp(buffer, plain))
        continue;
      const uint32_t source = corvane::GetRtpSsrc(buffer);
      if (source != kLocal + 1 && source != kLocal + 2)
        continue;
      if (lossy_) {
        if (!Lose())
          TakeLossy(buffer, plain, arrivedUs);
        continue;
      }
      // Resends (the lossy viewer's NACKs bring them) arrived as well.
      if (source == kLocal + 2) {
        Arrived(buffer, plain, arrivedUs);
        continue;
      }
      const uint32_t timestamp = corvane::ReadBe32(buffer + 4);
      if (!seenRtp_ || timestamp != lastTimestamp_) {
        // A new frame begins: how long the picture stood since the last.
        Shown(arrivedUs);
        lastTimestamp_ = timestamp;
      }
      const uint16_t sequence = corvane::GetRtpSequenceNumber(buffer, plain);
      recent_.push_back(sequence);
      if (recent_.size() > kFloodNumbers)
        recent_.pop_front();
      if (!seenRtp_ || static_cast<int16_t>(sequence - highestRtp_) > 0) {
        received_ += seenRtp_ ? static_cast<uint16_t>(sequence - highestRtp_) : 1;
        highestRtp_ = sequence;
      }
      seenRtp_ = true;
      Arrived(buffer, plain, arrivedUs);
    }
  }

  // A packet's transport-wide number, for the next feedback.
  void Arrived(const uint8_t* packet, size_t length, int64_t arrivedUs) {
    if (const int number = TransportNumber(packet, length); number >= 0) {
      if (!seen_ || static_cast<int16_t>(number - newest_) > 0)
        newest_ = static_cast<uint16_t>(number);
      seen_ = true;
      arrived_.push_back({static_cast<uint16_t>(number), arrivedUs});
    }
  }

  void Shown(int64_t atUs) {
    longestGapUs_ = std::max(longestGapUs_, atUs - lastFrameUs_);
    lastFrameUs_ = std::max(lastFrameUs_, atUs);
  }

  // A video packet, or a resend of one (its number in the first two bytes
  // of the payload), that reached the lossy viewer.
  void TakeLossy(const uint8_t* packet, size_t length, int64_t arrivedUs) {
    const size_t header = corvane::GetRtpHeaderLength(packet, length);
    size_t end = length;
    if (header == 0)
      return;
    if ((packet[0] & 0x20) != 0) {
      if (packet[length - 1] > length - header)
        return;
      end -= packet[length - 1];
    }
    const uint8_t* payload = packet + header;
    size_t size = end - header;
    uint16_t sequence = corvane::GetRtpSequenceNumber(packet, length);
    if (corvane::GetRtpSsrc(packet) == kLocal + 2) {
      // Padding alone carries no number.
      if (size < 2)
        return;
      sequence = corvane::ReadBe16(payload);
      payload += 2;
      size -= 2;
    }
    if (size == 0)
      return;
    const int64_t number = !seenRtp_ ? sequence : highestSeen_ + static_cast<int16_t>(sequence - highestSeen_);
    if (!seenRtp_ || number > highestSeen_) {
      // Every number skipped is lost until a resend brings it.
      for (int64_t lost = seenRtp_ ? std::max(highestSeen_ + 1, number - 1000) : number; lost < number; ++lost)
        missing_[lost] = {arrivedUs};
      highestSeen_ = number;
    }
    seenRtp_ = true;
    missing_.erase(number);
    // The VP8 descriptor: X, S and the partition; then its extensions.
    const bool starts = (payload[0] & 0x10) != 0 && (payload[0] & 0x07) == 0;
    size_t at = 1;
    if ((payload[0] & 0x80) != 0 && size > 1) {
      const uint8_t extensions = payload[1];
      at = 2;
      if ((extensions & 0x80) != 0 && at < size)
        at += (payload[at] & 0x80) != 0 ? 2 : 1;
      at += (extensions & 0x40) != 0;
      at += (extensions & 0x30) != 0;
    }
    packets_[number] = {corvane::ReadBe32(packet + 4), (packet[1] & 0x80) != 0, starts,
                        starts && at < size && (payload[at] & 0x01) == 0};
    while (packets_.size() > 4096)
      packets_.erase(packets_.begin());
    ShowWhatDecodes(arrivedUs);
  }

  // The last number of the whole frame starting at `first`, if it is whole.
  std::optional<int64_t> WholeFrom(int64_t first) const {
    auto at = packets_.find(first);
    if (at == packets_.end() || !at->second.starts)
      return std::nullopt;
    const uint32_t timestamp = at->second.timestamp;
    for (int64_t number = first;; ++number, ++at) {
      if (at == packets_.end() || at->first != number || at->second.timestamp != timestamp)
        return std::nullopt;
      if (at->second.marker)
        return number;
    }
  }

  void ShowWhatDecodes(int64_t arrivedUs) {
    for (bool moved = true; moved;) {
      moved = false;
      // The frame right after the last shown, else the newest whole key
      // frame past it.
      std::optional<int64_t> end = shownEnd_ ? WholeFrom(*shownEnd_ + 1) : std::nullopt;
      if (!end) {
        for (auto at = packets_.rbegin(); at != packets_.rend(); ++at) {
          if (shownEnd_ && at->first <= *shownEnd_)
            break;
          if (at->second.key && (end = WholeFrom(at->first)))
            break;
        }
      }
      if (end) {
        shownEnd_ = *end;
        Shown(arrivedUs);
        moved = true;
      }
    }
  }

  void Answer() {
    // What the viewer received: numbers as they came.
    webrtc::rtcp::ReportBlock block;
    block.SetMediaSsrc(kLocal + 1);
    block.SetExtHighestSeqNum(lossy_ ? static_cast<uint32_t>(highestSeen_) : received_);
    webrtc::rtcp::ReceiverReport report;
    report.SetSenderSsrc(ssrc_);
    if (seenRtp_)
      report.AddReportBlock(block);
    Seal(report.Build());
    if (lossy_)
      return AskForWhatWasLost();
    if (arrived_.empty())
      return;
    std::sort(arrived_.begin(), arrived_.end(), [&](const auto& a, const auto& b) {
      return static_cast<int16_t>(a.first - arrived_.front().first) <
             static_cast<int16_t>(b.first - arrived_.front().first);
    });
    webrtc::rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(ssrc_);
    feedback.SetMediaSsrc(kLocal + 1);
    feedback.SetFeedbackSequenceNumber(feedbackCount_++);
    feedback.SetBase(arrived_.front().first, webrtc::Timestamp::Micros(arrived_.front().second));
    lastBaseTicks_ = arrived_.front().second / kTickUs;
    reported_.clear();
    for (const auto& [number, arrivedUs] : arrived_) {
      if (!feedback.AddReceivedPacket(number, webrtc::Timestamp::Micros(arrivedUs)))
        break;
      reported_.push_back({number, arrivedUs});
    }
    arrived_.clear();
    ++answers_;
    Seal(feedback.Build());
  }

  // NACKs what is still missing (for a second, as WebRTC's receiver asks),
  // and a key frame every half second while the picture stands still.
  void AskForWhatWasLost() {
    const int64_t wallUs = WallMicros();
    std::vector<uint16_t> numbers;
    for (auto at = missing_.begin(); at != missing_.end();) {
      if (wallUs - at->second.sinceUs > 1'000'000) {
        at = missing_.erase(at);
        continue;
      }
      numbers.push_back(static_cast<uint16_t>(at->first));
      ++at;
    }
    if (!numbers.empty()) {
      webrtc::rtcp::Nack nack;
      nack.SetSenderSsrc(ssrc_ + 1);
      nack.SetMediaSsrc(kLocal + 1);
      nack.SetPacketIds(std::move(numbers));
      Seal(nack.Build());
    }
    if (seenRtp_ && wallUs - std::max(lastFrameUs_, askedKeyUs_) >= 500'000) {
      askedKeyUs_ = wallUs;
      webrtc::rtcp::Pli pli;
      pli.SetSenderSsrc(ssrc_ + 1);
      pli.SetMediaSsrc(kLocal + 1);
      Seal(pli.Build());
    }
  }

  void Seal(const rtc::Buffer& built) {
    std::vector<uint8_t> datagram(built.data(), built.data() + built.size());
    size_t length = datagram.size();
    datagram.resize(crypter_.GetOverhead(length));
    if (crypter_.Encrypt(datagram.data(), &length, datagram.size())) {
      datagram.resize(length);
      SendTo(datagram);
      ++sealed_;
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
  const uint32_t ssrc_;
  const bool lossy_;
  corvane::PacketCrypter crypter_;
  int fd_ = -1;
  bool seen_ = false;
  uint16_t newest_ = 0;
  bool seenRtp_ = false;
  uint16_t highestRtp_ = 0;
  uint32_t lastTimestamp_ = 0;
  // From the start: a viewer that never sees a picture stands still.
  int64_t lastFrameUs_;
  int64_t longestGapUs_ = 0;
  uint32_t received_ = 0;
  uint8_t feedbackCount_ = 0;
  int64_t answeredUs_ = 0;
  uint64_t answers_ = 0;
  uint64_t sealed_ = 0;
  std::vector<std::pair<uint16_t, int64_t>> arrived_;
  std::vector<std::pair<uint16_t, int64_t>> reported_;
  std::deque<uint16_t> recent_;
  std::optional<int64_t> lastBaseTicks_;
  // The lossy viewer's.
  uint64_t lossState_ = 0;
  int64_t highestSeen_ = 0;
  std::map<int64_t, Packet> packets_;
  std::map<int64_t, Missing> missing_;
  std::optional<int64_t> shownEnd_;
  int64_t askedKeyUs_ = 0;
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

// Whose feedback the send side follows (a participant's audio source).
std::optional<uint32_t> Holder(corvane::e2e::CallClient& client) {
  std::optional<uint32_t> holder;
  client.OnWorker([&](Connection& c, corvane::media::Engine&) { holder = c.GetFeedbackGate().GetHolder(); });
  return holder;
}

// The relay, the sending client and the two viewers, made again when the relay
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
  Member& lossy() { return *lossy_; }
  // Both viewers read and answer; the honest one's newest number.
  uint16_t Newest() {
    lossy_->Newest();
    return member_->Newest();
  }
  Aim& aim() { return aim_; }

 private:
  void Make() {
    tainted_ = false;
    aim_ = Aim();
    lossy_.reset();
    member_.reset();
    client_.reset();
    relay_.reset();
    corvane::tools::VoiceServerOptions options;
    options.relay = true;
    options.mode = kMode;
    options.durationMs = 600'000;
    options.peerKeys = {{kLocal, FilledKey(1)}, {kRemote, FilledKey(2)}, {kLossy, FilledKey(3)}};
    relay_ = std::make_unique<corvane::tools::VoiceServer>(std::move(options));
    std::string error;
    FUZZ_CHECK(relay_->Start(&error));
    client_ = std::make_unique<corvane::e2e::CallClient>(corvane::e2e::CallClientConfig{
        .userId = "me", .audioSsrc = kLocal, .videoSsrc = kLocal + 1, .rtxSsrc = kLocal + 2,
        .microphone = {.frequencyHz = 440, .levelDbfs = -20, .onMs = 3'600'000}, .logLevel = 4});
    FUZZ_CHECK(client_->Start(relay_->port(), kMode, FilledKey(1), corvane::TransportOptions(), &error));
    member_ = std::make_unique<Member>(relay_->port(), kRemote, 2);
    lossy_ = std::make_unique<Member>(relay_->port(), kLossy, 3);
    bool sending = false;
    client_->OnWorker([&](Connection& c, corvane::media::Engine& engine) {
      c.MergeUsers("a", kRemote, kRemote + 1, kRemote + 2);
      c.MergeUsers("h", kHostile, kHostile + 1, kHostile + 2);
      c.MergeUsers("v", kLossy, kLossy + 1, kLossy + 2);
      engine.SetVideoInputDevice(0);
      c.GetLocalUser()->SetVideoBroadcast(true);
      sending = c.GetLocalUser()->GetVideoStream() != nullptr;
    });
    FUZZ_CHECK(sending);
    // Every input starts with the honest viewer heard (bounded: a loaded
    // machine may take longer, and the inputs judge it only then).
    for (int i = 0; i < 500 && Holder(*client_) != kRemote; ++i) {
      Newest();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::unique_ptr<corvane::tools::VoiceServer> relay_;
  std::unique_ptr<corvane::e2e::CallClient> client_;
  std::unique_ptr<Member> member_;
  std::unique_ptr<Member> lossy_;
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

// "h" repeating the viewer's feedback, arrivals and all, with one number
// kPastNewest past the newest sent added as received.
std::vector<uint8_t> PastTheNewest(const std::vector<std::pair<uint16_t, int64_t>>& reported, uint16_t newest) {
  webrtc::rtcp::TransportFeedback feedback;
  feedback.SetSenderSsrc(kHostile);
  feedback.SetMediaSsrc(kLocal + 1);
  feedback.SetBase(reported.front().first, webrtc::Timestamp::Micros(reported.front().second));
  for (const auto& [number, arrivedUs] : reported)
    feedback.AddReceivedPacket(number, webrtc::Timestamp::Micros(arrivedUs));
  feedback.AddReceivedPacket(static_cast<uint16_t>(newest + kPastNewest),
                             webrtc::Timestamp::Micros(reported.back().second));
  const rtc::Buffer built = feedback.Build();
  return {built.data(), built.data() + built.size()};
}

}  // namespace

CORVANE_FUZZ_TARGET(rtcp_send) {
  Harness& harness = TheHarness();
  corvane::e2e::CallClient& client = harness.client();
  uint16_t newest = harness.Newest();
  // Whose feedback the send side followed as the input began.
  const bool viewerHeld = Holder(client) == kRemote;
  std::map<uint32_t, int64_t> bases;
  Aim& aim = harness.aim();
  int64_t sleptUs = 0;
  // Whether the watching viewer itself said anything: the send side
  // follows its feedback, lies included, and recovers at WebRTC's pace.
  bool viewerSpoke = false;
  // Whether anyone else claimed anything of its own, and whether "h"
  // repeated the viewer's feedback with numbers past the newest.
  bool othersClaimed = false, mirrored = false;
  auto note = [&](uint32_t sender) {
    viewerSpoke = viewerSpoke || (sender >= kRemote && sender <= kRemote + 2);
    othersClaimed = true;
  };
  uint64_t mirroredAnswers = harness.member().Answers();
  int64_t floodedUs = 0;

  // Blocks go in batches, each on the worker, arriving at the clock's
  // reading.
  std::vector<std::vector<uint8_t>> batch;
  auto deliver = [](Connection& c, std::vector<uint8_t>& datagram) {
    const int64_t nowUs = rtc::TimeMicros();
    const corvane::ReceiveTimes times{nowUs, nowUs};
    c.OnPacketReceived(corvane::kPacketTypeRtcp, datagram.data(), datagram.size(), &times,
                       corvane::GetRtcpSenderSsrc(datagram.data(), datagram.size()));
  };
  auto flush = [&] {
    // The lossy viewer asks for what it lost however long the input runs
    // between sleeps (an aimed walk takes seconds); it sends no feedback
    // that would move the base under the walk.
    harness.lossy().Newest();
    if (batch.empty())
      return;
    client.OnWorker([&](Connection& c, corvane::media::Engine&) {
      for (std::vector<uint8_t>& datagram : batch)
        deliver(c, datagram);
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
          const bool flood = (op & 4) != 0, mirror = (op & 8) != 0;
          mirrored = mirrored || mirror;
          flush();
          sleptUs += stepUs;
          // Both viewers answer as they would, and "h" says its piece.
          for (const int64_t untilUs = rtc::TimeMicros() + stepUs;;) {
            newest = harness.Newest();
            Member& viewer = harness.member();
            if (mirror && viewer.Answers() != mirroredAnswers && !viewer.LastReported().empty()) {
              mirroredAnswers = viewer.Answers();
              flush();
              // The viewer's own feedback goes through the relay, the copy
              // straight in: a copy ahead of it would be judged where the
              // viewer's path is not yet, and take the sender's ear so.
              bool behind = true;
              for (int i = 0; i < 50 && (behind = client.ReceivedRtcpBySender()[kRemote] < viewer.Sealed()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
              std::vector<uint8_t> block = PastTheNewest(viewer.LastReported(), newest);
              // Only numbers never sent between the viewer's last and the
              // one past the newest: a packet sent since the viewer read
              // would read as a loss it claims, which may lower the rate.
              const uint16_t after = static_cast<uint16_t>(viewer.LastReported().back().first + 1);
              const size_t between = static_cast<uint16_t>(newest + kPastNewest - after);
              client.OnWorker([&](Connection& c, corvane::media::Engine&) {
                if (!behind && c.GetTransport()->GetSentLog().CountSent(after, between, std::numeric_limits<int64_t>::max()) == 0)
                  deliver(c, block);
              });
            }
            const int64_t nowUs = rtc::TimeMicros();
            if (flood && nowUs - floodedUs >= kFloodEveryUs && !viewer.Recent().empty()) {
              floodedUs = nowUs;
              webrtc::rtcp::Nack nack;
              nack.SetSenderSsrc(kHostile);
              nack.SetMediaSsrc(kLocal + 1);
              nack.SetPacketIds(viewer.Recent());
              const rtc::Buffer built = nack.Build();
              add({built.data(), built.data() + built.size()});
            }
            flush();
            const int64_t leftUs = untilUs - rtc::TimeMicros();
            if (leftUs <= 0)
              break;
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(leftUs, 10'000)));
          }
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
  // call's floor, never freeze either viewer's picture.
  harness.member().TakeLongestFrameGapUs();
  harness.lossy().TakeLongestFrameGapUs();
  const int64_t judgeUs = rtc::TimeMicros();
  do {
    play();
    harness.Newest();
  } while (rtc::TimeMicros() - judgeUs < kJudgeUs);
  const int64_t honestFrozenUs = harness.member().TakeLongestFrameGapUs();
  const int64_t lossyFrozenUs = harness.lossy().TakeLongestFrameGapUs();
  FUZZ_CHECK_IN_TIME(honestFrozenUs < kMostFrozenUs);
  FUZZ_CHECK_IN_TIME(lossyFrozenUs < kMostFrozenUs);
  FUZZ_CHECK_IN_TIME(SendRate(client) >= kCallFloorBps);
  // The viewer's own feedback with numbers never sent added: no worse a
  // path, so the viewer keeps the rate.
  if (mirrored && !othersClaimed && viewerHeld)
    FUZZ_CHECK_IN_TIME(Holder(client) == kRemote);
  // Then they fall silent, and the honest viewer's feedback brings the rate
  // back.
  const int64_t startUs = rtc::TimeMicros();
  while (SendRate(client) < kRateFloorBps && rtc::TimeMicros() - startUs < kRecoverUs) {
    harness.Newest();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FUZZ_CHECK(SendRate(client) >= kRateFloorBps);
}
