#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/audio_codecs/audio_format.h"
#include "api/media_types.h"
#include "call/audio_receive_stream.h"
#include "call/video_receive_stream.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/connection/receive_counter.h"
#include "voice/connection/receive_guard.h"
#include "voice/connection/remote_user_transport.h"
#include "voice/connection/user.h"
#include "voice/socket/udp_socket.h"
#include "voice/video/remote_video_source.h"

namespace corvane::media {

class Engine;

// Another participant of a media connection: its audio and video receive
// streams in the connection's call, its video source, the local playback
// controls (volume, mute, the priority attenuation, the playout delay), the
// intake of its packets and its speaking state.
//
// Threads: worker loop only, the engine's output-volume signal included;
// takes no lock. The streams decode and play on WebRTC's threads.
class RemoteUser : public User, public sigslot::has_slots<> {
 public:
  static constexpr float kMaxGain = 10.0f;
  // The speaker element of the header extension: one byte, bit 0 priority.
  static constexpr uint8_t kSpeakerExtensionId = 9;

  // Makes the video, then the audio receive stream, for the sources that are
  // not 0.
  RemoteUser(UserHost* host, std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
             uint32_t rtxSsrc);
  ~RemoteUser() override;

  // Playback controls. Without an audio stream they keep their values.
  void SetLocalVolume(float volume);
  // Kept, never applied: panning does not reach the audio.
  void SetLocalPan(float left, float right);
  // Stops the stream when muting, starts it when unmuting; packets are still
  // received.
  void SetLocalMute(bool muted);
  void SetAttenuation(float attenuation);
  // Minimum playout delay of the audio stream, in ms (0..500 from the
  // connection; the stream refuses what it cannot take).
  void SetMinimumOutputDelay(int milliseconds);
  // Merges, then rebuilds the stream of each list that is present.
  void SetCodecOptions(const CodecOptions& options);
  // Output volume x local volume x attenuation, limited to 0..10 (anything
  // not finite is 0), to the audio stream.
  void ApplyGain();
  // Slot of the engine's output-volume signal.
  void OnOutputVolumeChanged(Engine* engine);

  // Packet intake. Drops audio while `deafened` (counted: later packets are
  // renumbered to close the gap), reads the speaker element, notes voice
  // and silence, counts, and hands the packet to the call. A packet whose
  // header does not fit in `length`, or that the guard refuses, is dropped.
  // True when the packet went to the call.
  bool OnAudioPacket(const uint8_t* packet, size_t length, const ReceiveTimes& times,
                     bool deafened);
  // The video or retransmission source's packets; a sender that restarted
  // its numbering gets a new video receive stream.
  bool OnVideoPacket(const uint8_t* packet, size_t length, const ReceiveTimes& times);
  // The connection's timer step (`nowNs` on the connection's clock): turns
  // the last voice packet into the speaking state.
  void OnTimer(int64_t nowNs);
  // Keeps the participant's claim; the connection's priority speakers learn
  // it only together with the priority gate.
  void SetPrioritySpeaking(bool priority);
  // Flushes the audio stream's jitter buffer.
  void OnSpeakingStopped() override;
  // A later user took `ssrc` over: the stream receiving it (audio, or video
  // for the video or retransmission source) goes for good, rebuilds
  // included, since WebRTC registers a source once.
  void ReleaseSsrc(uint32_t ssrc);

  // The inbound entry: the id, then the audio and video receive streams'
  // statistics while they exist.
  Json::Value GetStats() const;

  float GetLocalVolume() const { return localVolume_; }
  float GetPanLeft() const { return panLeft_; }
  float GetPanRight() const { return panRight_; }
  float GetAttenuation() const { return attenuation_; }
  // What ApplyGain last computed.
  float GetGain() const { return gain_; }
  uint16_t GetDeafenedDropCount() const { return deafenedDrops_; }
  const ReceiveCounter& GetReceiveCounter() const { return receiveCounter_; }
  const ReceiveGuard& GetReceiveGuard() const { return guard_; }
  // Video and retransmission packets handed to the call.
  uint64_t GetVideoPacketCount() const { return videoPackets_; }
  webrtc::AudioReceiveStreamInterface* GetAudioReceiveStream() const { return audioStream_; }
  webrtc::VideoReceiveStreamInterface* GetVideoReceiveStream() const { return videoStream_; }
  std::shared_ptr<RemoteVideoSource> GetRemoteVideoSource() const;

 private:
  // A new audio stream in place of the current one, same controls and
  // speaking state.
  void RenewAudioReceiveStream();
  void CreateVideoReceiveStream();
  void DestroyVideoReceiveStream();
  void CreateAudioReceiveStream();
  void DestroyAudioReceiveStream();
  void Deliver(webrtc::MediaType type, rtc::CopyOnWriteBuffer packet, int64_t arrivalUs);
  // False (logged at a limited rate) when the RTP header, with its CSRCs and
  // extension words, does not fit in `length`.
  bool CheckHeader(const uint8_t* packet, size_t length);
  // False (logged at a limited rate) for what the guard drops.
  bool Guard(ReceiveGuard::Verdict verdict);
  // Asks for a key frame when video has arrived for a while and decoded to
  // nothing: WebRTC asks only every 3 s then, and its ask during a network
  // hold is lost with the hold's packets.
  void WatchDecoding(int64_t arrivalUs);

  // Set by ReleaseSsrc: the stream is never made again.
  bool audioReleased_ = false;
  bool videoReleased_ = false;
  // Owned by the call; null when there is none.
  webrtc::VideoReceiveStreamInterface* videoStream_ = nullptr;
  // A key frame was asked of the sender for the stream's renewal.
  bool keyFrameAsked_ = false;
  // The decoding watch, on the arrival clock: the decoded frames last seen,
  // since when video came without a frame decoded (or since the last ask),
  // the last video packet, the next look at the count.
  uint64_t framesSeen_ = 0;
  int64_t undecodedSinceUs_ = 0;
  int64_t lastVideoArrivalUs_ = 0;
  int64_t nextDecodeLookUs_ = 0;
  webrtc::AudioReceiveStreamInterface* audioStream_ = nullptr;
  // The audio stream's decoders, put back after a flush.
  std::map<int, webrtc::SdpAudioFormat> decoderMap_;
  // Both streams are destroyed before it.
  const std::shared_ptr<RemoteUserTransport> transport_;
  float localVolume_ = 1.0f;
  float panLeft_ = 1.0f;
  float panRight_ = 1.0f;
  float attenuation_ = 1.0f;
  float gain_ = 1.0f;
  // Applied to each audio stream made; -1 until set.
  int minimumOutputDelayMs_ = -1;
  // Packet intake.
  int64_t lastVoiceNs_ = 0;
  bool recentAudio_ = false;
  // The sequence number of the last voice packet: a silence packet from
  // before it, arriving late, does not end the speaking.
  uint16_t lastVoiceSequence_ = 0;
  // Modulo 65536 over the user's life, like the sequence numbers it shifts.
  uint16_t deafenedDrops_ = 0;
  ReceiveCounter receiveCounter_;
  uint64_t videoPackets_ = 0;
  uint64_t malformedPackets_ = 0;
  ReceiveGuard guard_;
  uint64_t guardedPackets_ = 0;
};

}  // namespace corvane::media
