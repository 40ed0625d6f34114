/*
 * Assembles the engine's WebRTC audio stack from the audio subsystem. It wires in a task queue
 * factory, a captured-frame processor used as asynchronous audio processing, the subsystem's
 * device module, and the Opus, G722, G711 and L16 codec factories. It then builds an AudioState
 * that holds the mixer, the processing and the device. The frame processor is made from the task
 * queue factory, and the async processing factory from the frame processor and its queue factory.
 * The destructor stops the device, drains pending frame work, then releases factories and state
 * before the subsystem that owns the device module.
 */
#include "voice/engine/audio_engine.h"

#include <utility>

#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/L16/audio_encoder_L16.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/make_ref_counted.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "modules/audio_processing/residual_echo_detector.h"
#include "rtc_base/logging.h"
#include "voice/audio/device/holder_controlled_audio_device.h"

namespace corvane::media {
namespace {

// WebRTC's defaults with the high-pass filter on; echo canceller and gain
// controller 2 (fixed gain 0 dB) stay off.
webrtc::AudioProcessing::Config ProcessingConfig() {
  webrtc::AudioProcessing::Config config;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = false;
  config.gain_controller2.enabled = false;
  config.gain_controller2.fixed_digital.gain_db = 0.0f;
  return config;
}

}  // namespace

AudioEngine::AudioEngine(std::unique_ptr<AudioSubsystem> subsystem,
                         CapturedFrameProcessor::FrameConsumer onCapturedFrame)
    : taskQueueFactory_(webrtc::CreateDefaultTaskQueueFactory()),
      frameProcessor_(std::move(onCapturedFrame), taskQueueFactory_.get()),
      asyncProcessing_(rtc::make_ref_counted<webrtc::AsyncAudioProcessing::Factory>(
          frameProcessor_, frameProcessor_.QueueFactory())),
      subsystem_(std::move(subsystem)) {
  RTC_LOG(LS_INFO) << "Creating audio engine: " << AudioModeName(subsystem_->GetMode());
  // The module must exist before InitDeviceModule and before the AudioState wraps it below.
  subsystem_->CreateAudioDeviceModule(taskQueueFactory_.get());
  InitDeviceModule();

  // Only these four codec families can be decoded; a stream negotiated with any other payload has
  // no decoder.
  decoderFactory_ = webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus,
                                                      webrtc::AudioDecoderG722,
                                                      webrtc::AudioDecoderG711,
                                                      webrtc::AudioDecoderL16>();
  encoderFactory_ = webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus,
                                                      webrtc::AudioEncoderG722,
                                                      webrtc::AudioEncoderG711,
                                                      webrtc::AudioEncoderL16>();

  webrtc::AudioState::Config config;
  config.audio_mixer = webrtc::AudioMixerImpl::Create();
  // The echo detector is attached here; the echo canceller itself starts off and is toggled later
  // through the processing configuration.
  config.audio_processing =
      webrtc::AudioProcessingBuilder()
          .SetConfig(ProcessingConfig())
          .SetEchoDetector(rtc::make_ref_counted<webrtc::ResidualEchoDetector>())
          .Create();
  // The module is read after InitDeviceModule, so when initialisation fell back, the fallback
  // device is the one wrapped, not the failed one.
  config.audio_device_module =
      rtc::make_ref_counted<HolderControlledAudioDevice>(subsystem_->GetAudioDeviceModule());
  config.async_audio_processing_factory = asyncProcessing_;
  audioState_ = webrtc::AudioState::Create(config);
}

void AudioEngine::InitDeviceModule() {
  // Device modules report success as 0; any other value triggers the fallback.
  if (subsystem_->GetAudioDeviceModule()->Init() == 0) return;
  // A silent engine must not look healthy, nor may it crash later.
  RTC_LOG(LS_ERROR) << "Audio device module failed to initialise; using "
                    << kFallbackAudioDeviceName;
  subsystem_->UseFallbackAudioDevice();
  // A second failure is only logged; the engine keeps running with the uninitialised fallback
  // module.
  if (subsystem_->GetAudioDeviceModule()->Init() != 0) {
    RTC_LOG(LS_ERROR) << "The synthetic audio device failed to initialise";
  }
}

AudioEngine::~AudioEngine() {
  // The device module may be null here, hence the check; Terminate runs before Drain so the frame
  // processor's pending work is emptied after capture has stopped.
  if (auto adm = subsystem_->GetAudioDeviceModule()) adm->Terminate();
  frameProcessor_.Drain();
  encoderFactory_ = nullptr;
  decoderFactory_ = nullptr;
  // The state is dropped before the subsystem, since the wrapped device module it references
  // belongs to the subsystem.
  audioState_ = nullptr;
  subsystem_.reset();
}

}  // namespace corvane::media
