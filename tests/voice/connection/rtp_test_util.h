#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <utility>
#include <cstdint>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "rtc_base/time_utils.h"
#include "voice/socket/udp_socket.h"

namespace corvane::media::testing {

using Bytes = std::vector<uint8_t>;

// An RTP packet: version 2, payload type `pt`, then `extension` (the whole
// block with its 4-byte header; sets X when not empty) and the payload.
inline Bytes RtpPacket(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const Bytes& payload,
                       const Bytes& extension = {}, uint8_t pt = 120) {
  const uint8_t header[] = {uint8_t(extension.empty() ? 0x80 : 0x90),
                            pt,
                            uint8_t(sequence >> 8),
                            uint8_t(sequence),
                            uint8_t(timestamp >> 24),
                            uint8_t(timestamp >> 16),
                            uint8_t(timestamp >> 8),
                            uint8_t(timestamp),
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  // Made at its full size and copied into: GCC 12 takes a vector grown
  // from the fixed header for a write past its end (-Warray-bounds, a false
  // positive).
  Bytes packet(sizeof(header) + extension.size() + payload.size());
  auto at = std::copy(std::begin(header), std::end(header), packet.begin());
  at = std::copy(extension.begin(), extension.end(), at);
  std::copy(payload.begin(), payload.end(), at);
  return packet;
}

// Receive times as the socket client gives them, now.
inline ReceiveTimes Now() {
  const int64_t now = rtc::TimeMicros();
  return {now, now - 20000};
}

// A 440 Hz tone (peak 0.3 of full scale, RMS about 0.21) encoded by libopus
// into 20 ms mono frames at 48 kHz.
class OpusTone {
 public:
  static constexpr int kFrameSamples = 960;
  static constexpr double kRms = 0.3 / 1.41421356;

  OpusTone() {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  }
  ~OpusTone() { opus_encoder_destroy(encoder_); }
  OpusTone(const OpusTone&) = delete;
  OpusTone& operator=(const OpusTone&) = delete;

  bool Valid() const { return encoder_ != nullptr; }

  // The next 20 ms frame's payload.
  Bytes NextFrame() {
    int16_t pcm[kFrameSamples];
    for (int i = 0; i < kFrameSamples; ++i, ++sample_)
      pcm[i] = static_cast<int16_t>(0.3 * 32767 * std::sin(2 * M_PI * 440.0 * sample_ / 48000));
    Bytes out(1500);
    const int size = opus_encode(encoder_, pcm, kFrameSamples, out.data(), out.size());
    out.resize(size > 0 ? size : 0);
    return out;
  }

  // The next frame as RTP of `ssrc`, numbered from 0.
  Bytes NextPacket(uint32_t ssrc) {
    const uint16_t sequence = packets_;
    const uint32_t timestamp = packets_ * kFrameSamples;
    ++packets_;
    return RtpPacket(ssrc, sequence, timestamp, NextFrame());
  }
  // A silence frame as the next RTP packet.
  Bytes SilencePacket(uint32_t ssrc) {
    const uint16_t sequence = packets_;
    const uint32_t timestamp = packets_ * kFrameSamples;
    ++packets_;
    return RtpPacket(ssrc, sequence, timestamp, {0xF8, 0xFF, 0xFE});
  }

 private:
  OpusEncoder* encoder_ = nullptr;
  uint64_t sample_ = 0;
  uint32_t packets_ = 0;
};

// Real VP8 frames of a 64 x 64 picture, each in one RTP packet of video
// payload type 101: what a sender's camera stream looks like on the wire.
class Vp8Frames : public webrtc::EncodedImageCallback {
 public:
  Vp8Frames() : encoder_(webrtc::VP8Encoder::Create()) {
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecVP8;
    codec.width = codec.height = 64;
    codec.maxFramerate = 30;
    codec.startBitrate = codec.maxBitrate = 300;
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    valid_ = encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                              webrtc::VideoEncoder::Capabilities(false), 1,
                                              1200)) == WEBRTC_VIDEO_CODEC_OK;
    encoder_->RegisterEncodeCompleteCallback(this);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, 300'000);
    encoder_->SetRates({allocation, 30.0});
  }
  bool Valid() const { return valid_; }

  // The next frame (a key frame when asked) as one RTP packet.
  Bytes Next(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, bool key) {
    auto buffer = webrtc::I420Buffer::Create(64, 64);
    webrtc::I420Buffer::SetBlack(buffer.get());
    buffer->MutableDataY()[(frames_ * 7) % (64 * 64)] = 255;  // something moves
    ++frames_;
    const auto frame = webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_timestamp_rtp(timestamp)
                           .build();
    std::vector<webrtc::VideoFrameType> types = {key ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    encoded_.clear();
    encoder_->Encode(frame, &types);
    Bytes payload = {0x10};  // descriptor: start of the partition
    payload.insert(payload.end(), encoded_.begin(), encoded_.end());
    Bytes packet = RtpPacket(ssrc, sequence, timestamp, payload, {}, 101);
    packet[1] |= 0x80;  // the frame's last packet
    return packet;
  }

  // The next frame cut in two packets, numbered `sequence` and on: the
  // first begins the frame, the second has the marker.
  std::pair<Bytes, Bytes> NextInTwo(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                                    bool key) {
    Bytes whole = Next(ssrc, sequence, timestamp, key);
    const size_t half = 12 + 1 + (whole.size() - 13) / 2;
    Bytes first(whole.begin(), whole.begin() + half);
    first[1] &= 0x7F;
    Bytes second(whole.begin(), whole.begin() + 12);
    second.push_back(0x00);  // descriptor: the partition goes on
    second.insert(second.end(), whole.begin() + half, whole.end());
    second[2] = uint8_t((sequence + 1) >> 8);
    second[3] = uint8_t(sequence + 1);
    return {first, second};
  }

  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    encoded_.assign(image.data(), image.data() + image.size());
    return Result(Result::OK);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  bool valid_ = false;
  int frames_ = 0;
  Bytes encoded_;
};

}  // namespace corvane::media::testing
