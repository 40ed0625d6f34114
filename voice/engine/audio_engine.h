#pragma once

#include <memory>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "call/audio_state.h"
#include "modules/async_audio_processing/async_audio_processing.h"
#include "voice/audio/captured_frame_processor.h"
#include "voice/audio/device/audio_device.h"

namespace corvane::media {

// The audio side of the media engine: the audio subsystem (device module and
// lister), WebRTC's AudioState with the mixer and audio processing, and the
// audio codec factories (Opus first). Worker thread.
//
// WebRTC's AudioState sees the device module through a decorator that does
// not start or stop recording and playout: only the engine's device holders
// do. Each processed capture frame goes to `onCapturedFrame` once, through
// WebRTC's frame-processor hook, before the send streams get it.
class AudioEngine {
 public:
  AudioEngine(std::unique_ptr<AudioSubsystem> subsystem,
              CapturedFrameProcessor::FrameConsumer onCapturedFrame);
  // Terminates the device module, then releases the parts.
  ~AudioEngine();

  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  rtc::scoped_refptr<webrtc::AudioState> GetAudioState() const { return audioState_; }
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> GetAudioEncoderFactory() const {
    return encoderFactory_;
  }
  rtc::scoped_refptr<webrtc::AudioDecoderFactory> GetAudioDecoderFactory() const {
    return decoderFactory_;
  }
  // The module itself, which the device holders and the capture pipeline use.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() const {
    return subsystem_->GetAudioDeviceModule();
  }
  AudioDeviceLister* GetDeviceLister() const { return subsystem_->GetDeviceLister().get(); }
  webrtc::AudioTransport* GetAudioTransport() const { return audioState_->audio_transport(); }
  AudioSubsystem* GetSubsystem() const { return subsystem_.get(); }
  // Outlives the device module, the AudioState and every call.
  webrtc::TaskQueueFactory* GetTaskQueueFactory() const { return taskQueueFactory_.get(); }

 private:
  void InitDeviceModule();

  // Declared first: destroyed after everything that uses them.
  const std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory_;
  CapturedFrameProcessor frameProcessor_;
  rtc::scoped_refptr<webrtc::AsyncAudioProcessing::Factory> asyncProcessing_;

  std::unique_ptr<AudioSubsystem> subsystem_;
  rtc::scoped_refptr<webrtc::AudioState> audioState_;
  rtc::scoped_refptr<webrtc::AudioDecoderFactory> decoderFactory_;
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> encoderFactory_;
};

}  // namespace corvane::media
