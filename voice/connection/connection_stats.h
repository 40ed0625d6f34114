#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "call/audio_receive_stream.h"
#include "call/audio_send_stream.h"
#include "call/call.h"
#include "call/video_receive_stream.h"
#include "call/video_send_stream.h"
#include "common_video/frame_counts.h"
#include "modules/rtp_rtcp/include/report_block_data.h"
#include "modules/rtp_rtcp/include/rtcp_statistics.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "native/core/options.h"

// The statistics tree of a media connection, one writer per WebRTC record.
// Kinds are part of the contract: every 64-bit value is written as uint64
// (a source -1 becomes 2^64 - 1) but round-trip times, which are signed (-1
// while none was measured); an absent optional as -1 of the member's kind,
// and keys today's WebRTC has no source for as -1 (0 for unsigned kinds,
// false for flags). The users add their own values around these.
namespace corvane::media {

// The four values of an RTCP report block as the statistics show them. Ints
// wide enough for -1 where today's WebRTC keeps no such value.
struct RtcpReportStats {
  int32_t fractionLost = 0;  // 0..255, in 1/256
  int32_t packetsLost = 0;
  uint32_t extendedHighestSequenceNumber = 0;
  uint32_t jitter = 0;  // RTP timestamp units

  // The latest report block, or zeros before the first.
  static RtcpReportStats FromReportBlock(const webrtc::ReportBlockData* block);
};

// Writers of the records the users' statistics share. Every 64-bit value but
// a round-trip time is written as uint64 (-1 as 2^64 - 1).
Json::Value FrameCountsToJson(const webrtc::FrameCounts& counts);
Json::Value PacketCounterToJson(const webrtc::RtpPacketCounter& counter);
Json::Value StreamDataCountersToJson(const webrtc::StreamDataCounters& counters);
Json::Value RtcpStatsToJson(const RtcpReportStats& report,
                            const webrtc::RtcpPacketTypeCounter& counts);

// "sendBandwidth", "maxPaddingBitrate", "pacerDelay", "rtt".
Json::Value CallStatsToJson(const webrtc::Call::Stats& stats);
// Outbound "audio" without the user's own "speaking", "bytesSent" and
// "packetsSent".
Json::Value AudioSendStatsToJson(const webrtc::AudioSendStream::Stats& stats);
// Outbound "video" with "codecName" and "codecPayloadType" of `codec`.
Json::Value VideoSendStatsToJson(const webrtc::VideoSendStream::Stats& stats,
                                 const VideoCodecDescription& codec);
// Inbound "audio" without "speaking", "packetsReceived" and "packetsLost".
Json::Value AudioReceiveStatsToJson(const webrtc::AudioReceiveStreamInterface::Stats& stats);
// Inbound "video"; "codecName" is the first of `codecs` with the current
// payload type, absent when none has it.
Json::Value VideoReceiveStatsToJson(const webrtc::VideoReceiveStreamInterface::Stats& stats,
                                    const std::vector<VideoCodecDescription>& codecs);

}  // namespace corvane::media
