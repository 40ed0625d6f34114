#pragma once

#include <uv.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "api/rtc_event_log/rtc_event_log.h"
#include "call/audio_receive_stream.h"
#include "call/audio_send_stream.h"
#include "call/call.h"
#include "native/uv/post_queue.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/engine/engine_factory.h"

namespace corvane::media {

class Engine;

// A local audio channel's call and the event log it was built with: one
// object, so the call always goes first, whichever of the channel and its
// transport lets go last.
struct LocalAudioChannelCall {
  ~LocalAudioChannelCall() { call.reset(); }

  std::unique_ptr<webrtc::RtcEventLog> eventLog;
  std::unique_ptr<webrtc::Call> call;
};

// The transport of a local audio channel: RTCP is dropped, and so is RTP
// without playback; with playback each packet goes back into the channel's
// own call four packets late (oldest dropped beyond six waiting), through the
// transport's own task list on the worker loop.
//
// Threads: SendRtp and SendRtcp on WebRTC's sending thread; construction,
// destruction and the deliveries on the worker loop. Deliveries hold the
// transport weakly and die unrun with it.
class LocalAudioChannelTransport : public webrtc::Transport,
                                   public std::enable_shared_from_this<LocalAudioChannelTransport> {
 public:
  // Takes a packet due for delivery in place of the call (tests).
  using Deliver = std::function<void(rtc::CopyOnWriteBuffer packet)>;

  static constexpr size_t kDelayPackets = 4;
  static constexpr size_t kMaxQueuedPackets = 6;

  // Worker loop. `deliver` empty: the call's receiver, as audio, at the
  // current WebRTC time.
  LocalAudioChannelTransport(std::shared_ptr<LocalAudioChannelCall> call, uv_loop_t* loop,
                             bool playback, Deliver deliver = {});
  ~LocalAudioChannelTransport() override;

  // Always true: the loop never reports a failure.
  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

 private:
  const std::shared_ptr<LocalAudioChannelCall> call_;
  const Deliver deliver_;
  // Destroyed with the transport; what is pending then never runs.
  uv::PostQueue queue_;
  const bool playback_;
  std::mutex mutex_;
  std::deque<rtc::CopyOnWriteBuffer> packets_;
};

// An audio path of its own without network: its own call, a send stream on
// the microphone and, with playback, a receive stream playing what was sent
// back at the engine's output volume. While it lives it is an audio sender
// of the engine, so the microphone runs and the capture observers (the voice
// level emitter among them) hear it. Captured frames reach its send stream
// through the engine's frame processor.
//
// Threads: worker loop only (construction, destruction, the engine's
// signals).
class LocalAudioChannel : public EngineAudioChannel, public sigslot::has_slots<> {
 public:
  static constexpr uint32_t kSsrc = 1;
  static constexpr float kMaxGain = 10.0f;
  static constexpr const char* kOpusCodecName = "opus";
  static constexpr int kOpusPayloadType = 120;
  static constexpr int kPcmuPayloadType = 0;

  LocalAudioChannel(Engine* engine, uv_loop_t* loop, bool playback);
  ~LocalAudioChannel() override;

  LocalAudioChannel(const LocalAudioChannel&) = delete;
  LocalAudioChannel& operator=(const LocalAudioChannel&) = delete;

  // Slots; each ignores the engine it is given.
  void OnInputDeviceChanged(Engine* engine);
  void OnOutputDeviceChanged(Engine* engine);
  void OnOutputVolumeChanged(Engine* engine);

  void CreateSendStream();
  void CreateReceiveStream();
  void DestroySendStream();
  void DestroyReceiveStream();
  // The engine's output volume limited to 0..kMaxGain (NaN and negative
  // volumes are 0), to the receive stream.
  void UpdateOutputVolume();

  webrtc::AudioSendStream* GetSendStream() const { return sendStream_; }
  webrtc::AudioReceiveStreamInterface* GetReceiveStream() const { return receiveStream_; }
  webrtc::Call* GetCall() const { return call_->call.get(); }
  std::shared_ptr<LocalAudioChannelTransport> GetTransport() const { return transport_; }
  // What UpdateOutputVolume last gave the receive stream.
  float GetGain() const { return gain_; }

 private:
  webrtc::AudioSendStream* sendStream_ = nullptr;
  webrtc::AudioReceiveStreamInterface* receiveStream_ = nullptr;
  Engine* const engine_;
  std::shared_ptr<LocalAudioChannelCall> call_;
  std::shared_ptr<LocalAudioChannelTransport> transport_;
  const bool playback_;
  float gain_ = 0.0f;
};

}  // namespace corvane::media
