#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "call/audio_receive_stream.h"
#include "call/audio_send_stream.h"
#include "call/call.h"
#include "call/video_send_stream.h"
#include "native/core/options.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/audio/capture_observer.h"
#include "voice/connection/audio_send_codec.h"
#include "voice/connection/connection_transport.h"
#include "voice/connection/local_capture_stub.h"
#include "voice/connection/local_user_transport.h"
#include "voice/connection/local_user_video_gate.h"
#include "voice/connection/user.h"

namespace corvane::media {

class AudioPipeline;
class Engine;

// The local user's say in whether captured audio reaches the send streams: a
// capture observer of kind 0 for its whole life. The 10 ms step sets the
// wish on the worker loop; the recording thread reads it.
class LocalCaptureGate : public CaptureObserver {
 public:
  explicit LocalCaptureGate(AudioPipeline* pipeline);
  ~LocalCaptureGate() override;

  LocalCaptureGate(const LocalCaptureGate&) = delete;
  LocalCaptureGate& operator=(const LocalCaptureGate&) = delete;

  bool WantsCapture() override { return wantsCapture_.load(std::memory_order_relaxed); }
  void OnCapturedFrame(const webrtc::AudioFrame&, float, float) override {}
  void SetWantsCapture(bool wants) { wantsCapture_.store(wants, std::memory_order_relaxed); }

 private:
  AudioPipeline* const pipeline_;
  std::atomic<bool> wantsCapture_{false};
};

// The sending side of a media connection: its audio send stream in the
// connection's call, the transport that shapes its outgoing audio, its
// encoding options and its speaking state (a 10 ms step).
//
// Threads: worker loop only (construction, destruction, options, the
// engine's and the capture stub's signals, the timer). The stream encodes
// and sends on WebRTC's threads.
class LocalUser : public User, public sigslot::has_slots<> {
 public:
  // The speaker element: sender and receivers agree on this URI and id 9.
  static constexpr const char* kSpeakerExtensionUri =
      "https://corvane.invalid/#rtp-hdrext/2018-07-29/speaker";
  static constexpr const char* kAudioLevelExtensionUri =
      "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
  static constexpr int kAudioLevelExtensionId = 1;
  static constexpr uint64_t kSpeakingIntervalMs = 10;

  LocalUser(UserHost* host, std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
            uint32_t rtxSsrc);
  ~LocalUser() override;

  // The audio send stream: rebuilt from scratch (registers the user as an
  // audio sender even when no stream can be made: source 0 or no input
  // device), destroyed, or changed in place.
  void CreateAudioStream();
  void DestroyAudioStream();
  void ReconfigureAudioStream();

  void SetEncodingOptions(const EncodingOptions& options);
  void SetCodecOptions(const CodecOptions& options);
  bool IsTransmitting() const { return transmitting_ || captureStageActive_; }
  // Announces a fresh network route to the call, so a new stream starts
  // afresh in its congestion control.
  void UpdateNetworkRoute();

  // The 10 ms step: works out the speaking flags from the input mode and
  // keeps the priority speakers, the report, the transport and the capture
  // gate in step.
  void UpdateSpeaking();
  void SetPrioritySpeaking(bool priority);
  // The send side keeps no jitter buffer: nothing to flush.
  void OnSpeakingStopped() override {}

  // Slots.
  void OnInputDeviceChanged(Engine* engine);
  void OnVideoInputDeviceChanged(Engine* engine);
  void OnCaptureStageActive(bool active);
  void OnCaptureStageInactive();

  // The video send stream: runs while broadcasting is asked for and the
  // engine has a camera. Each stream registers the camera under a new id and
  // reports it through the connection's video callback.
  void SetVideoBroadcast(bool broadcasting);
  // Creates or destroys the stream as the request and the camera demand; a
  // running stream stays as it is.
  void UpdateVideoStream();
  // Rebuilds a running stream with the current options (a new id, reported
  // without the empty one in between).
  void RecreateVideoStream();
  void CreateVideoStream();
  // `notify`: report the user with an empty stream id.
  void DestroyVideoStream(bool notify);

  // Sets root "outbound": the id, then the audio and video send streams'
  // statistics while they exist.
  void GetStats(Json::Value& root) const;

  // Remote audio is counted and dropped while deafened.
  void SetSelfDeafen(bool deafen) { deafened_ = deafen; }
  bool IsSelfDeafened() const { return deafened_; }
  // The voice-activity lead: how many outgoing audio packets are held back.
  void SetVadLeading(int64_t holdBack);

  LocalUserTransport* GetTransport() const { return transport_.get(); }
  webrtc::AudioSendStream* GetAudioStream() const { return audioStream_; }
  webrtc::VideoSendStream* GetVideoStream() const { return videoStream_; }
  LocalUserVideoGate* GetVideoGate() const { return videoGate_.get(); }
  bool IsBroadcasting() const { return broadcasting_; }
  LocalCaptureGate* GetCaptureGate() const { return captureGate_.get(); }
  LocalCaptureStub* GetCaptureStub() const { return captureStub_.get(); }
  // What the stream's encoders were asked for and did.
  AudioEncoderControl::Record GetEncoderRecord() const { return encoderControl_->GetRecord(); }
  int GetVoiceBitRate() const { return voiceBitRate_; }
  const Attenuation& GetAttenuation() const { return attenuation_; }
  const AudioEncodingOptions& GetAudioEncoding() const { return audioEncoding_; }
  const VideoEncodingOptions& GetVideoEncoding() const { return videoEncoding_; }
  // The id of the next network route.
  uint16_t GetNetworkRouteId() const { return networkRouteId_; }

 private:
  static void OnTimerTick(uv_timer_t* timer);
  // Mutes the stream exactly while the user may not transmit.
  void ApplyMute();
  // The stream's send codec from the user's codec and encoding options.
  webrtc::AudioSendStream::Config::SendCodecSpec MakeSendCodecSpec() const;

  // The audio send stream's transport, wrapping the connection's.
  std::shared_ptr<LocalUserTransport> transport_;
  // The video send stream's transport.
  std::shared_ptr<ConnectionTransport> connectionTransport_;
  std::unique_ptr<LocalCaptureGate> captureGate_;
  // Freed by libuv's close callback.
  uv_timer_t* timer_ = nullptr;
  bool transmitting_ = true;
  bool deafened_ = false;
  int voiceBitRate_ = 0;
  // Owned by the call; null when there is none.
  webrtc::AudioSendStream* audioStream_ = nullptr;
  webrtc::VideoSendStream* videoStream_ = nullptr;
  // The stream's source: the camera, held back until the connection can
  // send. Outlived by the stream.
  std::unique_ptr<LocalUserVideoGate> videoGate_;
  bool broadcasting_ = false;
  Attenuation attenuation_{false, 1.0f, 1};
  AudioEncodingOptions audioEncoding_;
  VideoEncodingOptions videoEncoding_;
  EncodingSpareGroup captureStubSettings_;
  std::unique_ptr<LocalCaptureStub> captureStub_;
  bool captureStageActive_ = false;
  uint16_t networkRouteId_ = 0;
  // Shared with the encoders the stream makes (on WebRTC's threads).
  const std::shared_ptr<AudioEncoderControl> encoderControl_;
  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> encoderFactory_;
};

}  // namespace corvane::media
