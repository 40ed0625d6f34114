#pragma once

#include <uv.h>

#include <cstdint>

#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/audio/capture_observer.h"

namespace corvane::media {

class AudioPipeline;

// The local user's capture stage. This system has no capture stage of its
// own: the stub never registers with the pipeline, never asks for capture,
// never emits its signals and its state stays 0.
class LocalCaptureStub : public CaptureObserver, public sigslot::has_slots<> {
 public:
  LocalCaptureStub(uv_loop_t* /*loop*/, AudioPipeline* /*pipeline*/) {}

  sigslot::signal1<bool> SignalActiveChanged;
  sigslot::signal0<> SignalStopped;

  bool WantsCapture() override { return false; }
  void OnCapturedFrame(const webrtc::AudioFrame&, float, float) override {}

  void SetValueA(float) {}
  void SetValueB(float) {}
  void SetIntValue(int) {}
  void ClearIntValue() {}

  // 4 or 5 would mark the local user's speaking flags; it is always 0.
  int32_t state() const { return state_; }

  // Whether the local user may transmit; the local user sets it every 10 ms
  // and nothing here acts on it. Worker loop.
  void SetTransmitHint(bool transmit) { transmitHint_ = transmit; }
  bool transmitHint() const { return transmitHint_; }

 private:
  int32_t state_ = 0;
  bool transmitHint_ = false;
};

}  // namespace corvane::media
