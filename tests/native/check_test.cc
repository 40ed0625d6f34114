/*
 * Tests the core fatal check and the clocks: a failing CORVANE_CHECK dies naming file, line and
 * condition; the monotonic clock agrees with WebRTC's; WebRTC's clock is shifted far back by an
 * offset that a second install leaves unchanged; and an RTCP sender report built on the real-time
 * clock still carries wall-clock seconds plus whole offset steps.
 */
#include "native/core/check.h"
#include "native/core/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <vector>

#include "api/call/transport.h"
#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "modules/rtp_rtcp/source/rtcp_packet/sender_report.h"
#include "modules/rtp_rtcp/source/rtcp_sender.h"
#include "rtc_base/time_utils.h"
#include "system_wrappers/include/clock.h"

namespace corvane {
namespace {

TEST(CheckDeathTest, NamesFileLineAndCondition) {
  int value = 2;
  // The death message must hold this file's name, a line number and the condition's text as
  // written, while the passing check after it returns quietly.
  EXPECT_DEATH(CORVANE_CHECK(value == 3), "check_test.cc:[0-9]+: fatal check failed: value == 3");
  CORVANE_CHECK(value == 2);
}

TEST(ClockTest, MonotonicAndInMicroseconds) {
  int64_t a = MonotonicMicros();
  int64_t b = MonotonicMicros();
  EXPECT_LE(a, b);
  // MonotonicMicros carries the same offset as WebRTC's clock, since it stays within a millisecond
  // of rtc::TimeMicros.
  EXPECT_NEAR(MonotonicMicros(), rtc::TimeMicros(), 1000);
}

// Installed before main: WebRTC's times start at least a century back, and
// its NTP conversion reads the same clock.
TEST(ClockTest, WebRtcClockStartsFarBack) {
  const int64_t offset = WebRtcClockOffsetUs();
  EXPECT_GE(offset, kWebRtcClockOffsetUs);
  EXPECT_LT(offset, 2 * kWebRtcClockOffsetUs);
  EXPECT_GE(rtc::TimeMicros(), kWebRtcClockOffsetUs);
  // Taking the offset away leaves the system clock's time to within a second.
  EXPECT_NEAR(rtc::TimeMicros() - offset, rtc::SystemTimeNanos() / 1000, 1'000'000);
  EXPECT_NEAR(rtc::TimeUTCMicros(), rtc::TimeMicros(), 1'000'000);
  // Installing a second time must keep the offset, so later readings don't jump.
  InstallWebRtcClock();
  EXPECT_EQ(WebRtcClockOffsetUs(), offset);
  EXPECT_NEAR(rtc::TimeMicros() - offset, rtc::SystemTimeNanos() / 1000, 1'000'000);
}

// Keeps every RTCP packet the sender hands over and refuses RTP.
class RtcpRecorder : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return false; }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    packets.emplace_back(packet, packet + length);
    return true;
  }
  std::vector<std::vector<uint8_t>> packets;
};

// Walks a compound RTCP packet header by header and returns the NTP time of its first sender
// report; a header that fails to parse, or no sender report at all, gives nothing.
std::optional<webrtc::NtpTime> SenderReportNtp(const std::vector<uint8_t>& compound) {
  webrtc::rtcp::CommonHeader header;
  for (const uint8_t* next = compound.data(); next < compound.data() + compound.size();
       next = header.NextPacket()) {
    if (!header.Parse(next, compound.data() + compound.size() - next)) return std::nullopt;
    webrtc::rtcp::SenderReport report;
    if (header.type() == webrtc::rtcp::SenderReport::kPacketType && report.Parse(header)) return report.ntp();
  }
  return std::nullopt;
}

// A sender report's NTP time is the wall clock's, but for whole centuries:
// it tells a peer no more than any client's report does, not how long the
// machine has been up.
TEST(ClockTest, SenderReportsCarryWallClockTime) {
  RtcpRecorder transport;
  webrtc::RTCPSender::Configuration config;
  config.audio = true;
  config.local_media_ssrc = 1234;
  config.clock = webrtc::Clock::GetRealTimeClock();
  config.outgoing_transport = &transport;
  webrtc::RTCPSender sender(config);
  sender.SetRTCPStatus(webrtc::RtcpMode::kCompound);
  sender.SetRtpClockRate(111, 48000);
  sender.SetLastRtpTime(960, config.clock->CurrentTime(), 111);
  webrtc::RTCPSender::FeedbackState state;
  sender.SetSendingStatus(state, true);
  ASSERT_EQ(sender.SendRTCP(state, webrtc::kRtcpSr), 0);
  ASSERT_EQ(transport.packets.size(), 1u);
  const std::optional<webrtc::NtpTime> ntp = SenderReportNtp(transport.packets[0]);
  ASSERT_TRUE(ntp);

  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  // Unix seconds moved to the NTP epoch and cut to 32 bits, as a report's NTP seconds are.
  const uint32_t wallNtpSeconds = static_cast<uint32_t>(wall.tv_sec + webrtc::kNtpJan1970);
  const auto century = static_cast<uint32_t>(kWebRtcClockOffsetUs / 1'000'000);
  bool matched = false;
  // The report matches if its seconds lie within two of the wall clock's plus zero, one or two
  // whole steps of the offset constant.
  for (uint32_t centuries = 0; centuries <= 2; ++centuries) {
    // NTP seconds wrap at 2^32, and so does this difference.
    const auto off = static_cast<int32_t>(ntp->seconds() - wallNtpSeconds - centuries * century);
    if (off >= -2 && off <= 2) matched = true;
  }
  EXPECT_TRUE(matched) << "NTP seconds " << ntp->seconds() << ", wall clock's " << wallNtpSeconds;
}

}  // namespace
}  // namespace corvane
