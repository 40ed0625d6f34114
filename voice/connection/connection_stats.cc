/*
 * Turns WebRTC's call, send-stream and receive-stream statistics into JSON objects with fixed keys
 * and fixed value kinds. The small record writers (frame counts, packet counters, RTCP reports)
 * are reused by the stream writers, which nest them under keys such as "rtpStats", "rtcpStats" and
 * "frameCounts". Helpers in the anonymous namespace set the kinds: 64-bit counts go out unsigned,
 * round trips signed, and empty optionals as -1. Keys that have no current source get kNoSource,
 * or 0 where the key is unsigned.
 */
#include "voice/connection/connection_stats.h"

#include <cstdint>

#include "modules/rtp_rtcp/include/report_block_data.h"

namespace corvane::media {
namespace {

// Signed 64-bit sources too: -1 is written as 2^64 - 1.
Json::Value Uint64(int64_t value) {
  return Json::Value(static_cast<Json::UInt64>(value));
}
Json::Value Uint64(uint64_t value) {
  return Json::Value(static_cast<Json::UInt64>(value));
}

// A round trip is signed: -1 while none was measured, as the other unknown
// values read, not 2^64 - 1.
Json::Value RoundTripMs(int64_t value) {
  return Json::Value(static_cast<Json::Int64>(value));
}

// An engaged optional is narrowed to int and an empty one writes -1, so an absent codec payload
// type reads -1 and a present 111 reads 111.
template <typename T>
Json::Value IntOr(const absl::optional<T>& value) {
  return Json::Value(value ? static_cast<int>(*value) : -1);
}

// Same rule as IntOr for doubles: an absent echo return loss reads -1.0 instead of the key being
// left out.
template <typename T>
Json::Value RealOr(const absl::optional<T>& value) {
  return Json::Value(value ? static_cast<double>(*value) : -1.0);
}

// What the 2018 records had and today's have not.
constexpr int kNoSource = -1;

}  // namespace

// A null block gives the struct's defaults, all four fields zero; otherwise the four values are
// copied in declaration order from the block's RTCP report.
RtcpReportStats RtcpReportStats::FromReportBlock(const webrtc::ReportBlockData* block) {
  if (!block)
    return {};
  const webrtc::RTCPReportBlock& report = block->report_block();
  return {report.fraction_lost, report.packets_lost, report.extended_highest_sequence_number,
          report.jitter};
}

Json::Value FrameCountsToJson(const webrtc::FrameCounts& counts) {
  Json::Value json(Json::objectValue);
  json["keyFrames"] = counts.key_frames;
  json["deltaFrames"] = counts.delta_frames;
  return json;
}

Json::Value PacketCounterToJson(const webrtc::RtpPacketCounter& counter) {
  Json::Value json(Json::objectValue);
  json["headerBytes"] = Uint64(counter.header_bytes);
  json["payloadBytes"] = Uint64(counter.payload_bytes);
  json["paddingBytes"] = Uint64(counter.padding_bytes);
  json["packets"] = Json::UInt(counter.packets);
  return json;
}

// Retransmitted and FEC counters share the transmitted counter's shape, so a reader can treat all
// three entries alike.
Json::Value StreamDataCountersToJson(const webrtc::StreamDataCounters& counters) {
  Json::Value json(Json::objectValue);
  json["transmitted"] = PacketCounterToJson(counters.transmitted);
  json["retransmitted"] = PacketCounterToJson(counters.retransmitted);
  json["fec"] = PacketCounterToJson(counters.fec);
  return json;
}

// Puts a report block's four values and the RTCP packet-type counts into one object; the receive
// writers build the RtcpReportStats by hand, with -1 or 0 where no value exists.
Json::Value RtcpStatsToJson(const RtcpReportStats& report,
                            const webrtc::RtcpPacketTypeCounter& counts) {
  Json::Value json(Json::objectValue);
  json["fractionLost"] = report.fractionLost;
  json["packetsLost"] = report.packetsLost;
  // Written as UInt so a sequence number above INT_MAX still reads unsigned.
  json["extendedHighestSequenceNumber"] = Json::UInt(report.extendedHighestSequenceNumber);
  json["jitter"] = Json::UInt(report.jitter);
  json["nackPackets"] = Json::UInt(counts.nack_packets);
  json["firPackets"] = Json::UInt(counts.fir_packets);
  json["pliPackets"] = Json::UInt(counts.pli_packets);
  json["nackRequests"] = Json::UInt(counts.nack_requests);
  json["uniqueNackRequests"] = Json::UInt(counts.unique_nack_requests);
  return json;
}

Json::Value CallStatsToJson(const webrtc::Call::Stats& stats) {
  Json::Value json(Json::objectValue);
  json["sendBandwidth"] = stats.send_bandwidth_bps;
  json["maxPaddingBitrate"] = stats.max_padding_bitrate_bps;
  json["pacerDelay"] = Uint64(stats.pacer_delay_ms);
  json["rtt"] = RoundTripMs(stats.rtt_ms);
  return json;
}

Json::Value AudioSendStatsToJson(const webrtc::AudioSendStream::Stats& stats) {
  Json::Value json(Json::objectValue);
  json["ssrc"] = Json::UInt(stats.local_ssrc);
  json["packetsLost"] = stats.packets_lost;
  // fraction_lost is a float and is widened to double for the JSON value.
  json["fractionLost"] = static_cast<double>(stats.fraction_lost);
  json["codecName"] = stats.codec_name;
  json["codecPayloadType"] = IntOr(stats.codec_payload_type);
  // The extended highest sequence number now lives in the report blocks.
  json["extSeqNum"] =
      stats.report_block_datas.empty()
          ? Json::Value(kNoSource)
          : Json::Value(static_cast<int>(
                stats.report_block_datas.front().report_block().extended_highest_sequence_number));
  json["jitter"] = stats.jitter_ms;
  json["rtt"] = RoundTripMs(stats.rtt_ms);
  // audio_level is widened to int so it is written as a number rather than as a character-sized
  // value.
  json["audioLevel"] = static_cast<int>(stats.audio_level);
  // Every audio-processing value here is an optional; an empty one reads -1 or -1.0 through IntOr
  // or RealOr.
  const webrtc::AudioProcessingStats& apm = stats.apm_statistics;
  json["delayMedian"] = IntOr(apm.delay_median_ms);
  json["delayStd"] = IntOr(apm.delay_standard_deviation_ms);
  json["echoReturnLoss"] = RealOr(apm.echo_return_loss);
  json["echoReturnLossEnhancement"] = RealOr(apm.echo_return_loss_enhancement);
  json["residualEchoLikelihood"] = RealOr(apm.residual_echo_likelihood);
  json["residualEchoLikelihoodRecentMax"] = RealOr(apm.residual_echo_likelihood_recent_max);
  // Typing detection is gone from audio processing.
  json["typingNoiseDetected"] = false;
  return json;
}

// Codec name and payload type come from the caller's description, not from the stats. The
// stream-wide values are written first, then one array entry for each substream.
Json::Value VideoSendStatsToJson(const webrtc::VideoSendStream::Stats& stats,
                                 const VideoCodecDescription& codec) {
  Json::Value json(Json::objectValue);
  json["codecName"] = codec.name;
  json["codecPayloadType"] = static_cast<int>(codec.payloadType);
  json["encoderImplementationName"] = stats.encoder_implementation_name;
  json["inputFrameRate"] = static_cast<int>(stats.input_frame_rate);
  json["encodeFrameRate"] = stats.encode_frame_rate;
  json["avgEncodeTime"] = stats.avg_encode_time_ms;
  json["encodeUsage"] = stats.encode_usage_percent;
  json["framesEncoded"] = Json::UInt(stats.frames_encoded);
  json["targetMediaBitrate"] = stats.target_media_bitrate_bps;
  json["mediaBitrate"] = stats.media_bitrate_bps;
  // No current source, so the value is always -1.
  json["preferredMediaBitrate"] = kNoSource;
  json["suspended"] = stats.suspended;
  json["bwLimitedResolution"] = stats.bw_limited_resolution;
  json["cpuLimitedResolution"] = stats.cpu_limited_resolution;
  json["numberOfCPUAdaptChanges"] = stats.number_of_cpu_adapt_changes;
  json["numberOfQualityAdaptChanges"] = stats.number_of_quality_adapt_changes;

  // The quantiser sum moved to the substreams: the media ones add up.
  absl::optional<uint64_t> qpSum;
  Json::Value substreams(Json::arrayValue);
  // One entry per substream, in the order the map yields them. RTX and FlexFEC substreams are
  // listed too, but only media substreams add to qpSum.
  for (const auto& [ssrc, substream] : stats.substreams) {
    using Type = webrtc::VideoSendStream::StreamStats::StreamType;
    if (substream.type == Type::kMedia && substream.qp_sum)
      qpSum = qpSum.value_or(0) + *substream.qp_sum;
    Json::Value entry(Json::objectValue);
    entry["ssrc"] = Json::UInt(ssrc);
    entry["frameCounts"] = FrameCountsToJson(substream.frame_counts);
    entry["isRTX"] = substream.type == Type::kRtx;
    entry["isFlexFEC"] = substream.type == Type::kFlexfec;
    entry["width"] = substream.width;
    entry["height"] = substream.height;
    entry["totalBitrate"] = substream.total_bitrate_bps;
    entry["retransmitBitrate"] = substream.retransmit_bitrate_bps;
    entry["avgDelay"] = substream.avg_delay_ms;
    entry["maxDelay"] = substream.max_delay_ms;
    entry["rtpStats"] = StreamDataCountersToJson(substream.rtp_stats);
    // A substream with no report block yet passes null, so its four report values read zero.
    entry["rtcpStats"] = RtcpStatsToJson(
        RtcpReportStats::FromReportBlock(substream.report_block_data ? &*substream.report_block_data
                                                                     : nullptr),
        substream.rtcp_packet_type_counts);
    substreams.append(entry);
  }
  json["qpSum"] = qpSum ? Uint64(*qpSum) : Uint64(int64_t{-1});
  json["substreams"] = substreams;
  return json;
}

Json::Value AudioReceiveStatsToJson(const webrtc::AudioReceiveStreamInterface::Stats& stats) {
  Json::Value json(Json::objectValue);
  json["ssrc"] = Json::UInt(stats.remote_ssrc);
  // Payload plus header-and-padding bytes, e.g. 10000 + 1200 gives 11200.
  json["bytesReceived"] =
      Uint64(stats.payload_bytes_rcvd + stats.header_and_padding_bytes_rcvd);
  // kNoSource written as a double, so the key reads -1.0 with the same kind as on the send side.
  json["fractionLost"] = static_cast<double>(kNoSource);
  json["codecName"] = stats.codec_name;
  json["codecPayloadType"] = IntOr(stats.codec_payload_type);
  json["extSeqNum"] = Json::UInt(0);  // no source
  json["jitter"] = Json::UInt(stats.jitter_ms);
  json["jitterBuffer"] = Json::UInt(stats.jitter_buffer_ms);
  json["jitterBufferPreferred"] = Json::UInt(stats.jitter_buffer_preferred_ms);
  json["delayEstimate"] = Json::UInt(stats.delay_estimate_ms);
  // The level is written with the kind it has in the stats, without a cast.
  json["audioLevel"] = stats.audio_level;
  json["expandRate"] = static_cast<double>(stats.expand_rate);
  json["speechExpandRate"] = static_cast<double>(stats.speech_expand_rate);
  json["secondaryDecodedRate"] = static_cast<double>(stats.secondary_decoded_rate);
  json["accelerateRate"] = static_cast<double>(stats.accelerate_rate);
  json["preemptiveExpandRate"] = static_cast<double>(stats.preemptive_expand_rate);
  json["decodingCallsToSilenceGenerator"] = stats.decoding_calls_to_silence_generator;
  json["decodingCallsToNetEq"] = stats.decoding_calls_to_neteq;
  json["decodingNormal"] = stats.decoding_normal;
  json["decodingPLC"] = stats.decoding_plc;
  json["decodingCNG"] = stats.decoding_cng;
  json["decodingPLCCNG"] = stats.decoding_plc_cng;
  json["decodingMutedOutput"] = stats.decoding_muted_output;
  return json;
}

Json::Value VideoReceiveStatsToJson(const webrtc::VideoReceiveStreamInterface::Stats& stats,
                                    const std::vector<VideoCodecDescription>& codecs) {
  Json::Value json(Json::objectValue);
  json["codecPayloadType"] = stats.current_payload_type;
  for (const VideoCodecDescription& codec : codecs) {
    // Cast to int so the comparison matches the signed current_payload_type.
    if (static_cast<int>(codec.payloadType) == stats.current_payload_type) {
      json["codecName"] = codec.name;
      break;
    }
  }
  json["networkFrameRate"] = stats.network_frame_rate;
  json["decodeFrameRate"] = stats.decode_frame_rate;
  json["renderFrameRate"] = stats.render_frame_rate;
  json["framesRendered"] = Json::UInt(stats.frames_rendered);
  json["decoderImplementationName"] = stats.decoder_implementation_name;
  json["frameCounts"] = FrameCountsToJson(stats.frame_counts);
  json["decode"] = stats.decode_ms;
  json["maxDecode"] = stats.max_decode_ms;
  json["currentDelay"] = stats.current_delay_ms;
  json["targetDelay"] = stats.target_delay_ms;
  json["jitterBuffer"] = stats.jitter_buffer_ms;
  json["minPlayoutDelay"] = stats.min_playout_delay_ms;
  json["renderDelay"] = stats.render_delay_ms;
  json["framesDecoded"] = Json::UInt(stats.frames_decoded);
  // An empty qp_sum reads -1 as 2^64 - 1, as the send side's does.
  json["qpSum"] = stats.qp_sum ? Uint64(*stats.qp_sum) : Uint64(int64_t{-1});
  json["currentPayloadType"] = stats.current_payload_type;
  json["totalBitrate"] = stats.total_bitrate_bps;
  // No current source, so the value is always -1.
  json["discardedPackets"] = kNoSource;
  json["width"] = stats.width;
  json["height"] = stats.height;
  json["syncOffset"] = stats.sync_offset_ms;
  json["ssrc"] = Json::UInt(stats.ssrc);
  // The receive side now counts only what arrived, retransmissions and FEC
  // included.
  webrtc::StreamDataCounters counters;
  // Only the transmitted counter is filled, so "retransmitted" and "fec" always read zero here.
  counters.transmitted = stats.rtp_stats.packet_counter;
  json["rtpStats"] = StreamDataCountersToJson(counters);
  // Fraction lost reads -1 and the sequence number 0, because neither has a source. Lost packets
  // and jitter come from the receive-side RTP statistics.
  json["rtcpStats"] = RtcpStatsToJson(
      {.fractionLost = kNoSource,
       .packetsLost = stats.rtp_stats.packets_lost,
       .extendedHighestSequenceNumber = 0,  // no source
       .jitter = stats.rtp_stats.jitter},
      stats.rtcp_packet_type_counts);
  return json;
}

}  // namespace corvane::media
