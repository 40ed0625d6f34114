// Per-frame cost of the video source's BroadcastFrame (1280x720 to 640x360,
// with and without a 90-degree turn) against the bare WebRTC conversions it
// performs, in the same run.
#include <benchmark/benchmark.h>

#include "api/video/i420_buffer.h"
#include "bench/ratio_reporter.h"

#include <cstdio>
#include <utility>
#include "api/video/video_frame.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "voice/video/adapted_video_source.h"

namespace {

using corvane::media::AdaptedVideoSource;

// Makes BroadcastFrame public, so frames go straight into the source as a capturer would hand
// them.
class BenchSource : public AdaptedVideoSource {
 public:
  using AdaptedVideoSource::BroadcastFrame;
};

class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Touching the buffer pointer keeps each delivery from being optimised away; the count is
  // checked against the iterations.
  void OnFrame(const webrtc::VideoFrame& frame) override {
    benchmark::DoNotOptimize(frame.video_frame_buffer().get());
    ++frames;
  }
  int64_t frames = 0;
};

// One black 1280x720 buffer, reused for every frame by both sides.
rtc::scoped_refptr<webrtc::I420Buffer> Input() {
  auto buffer = webrtc::I420Buffer::Create(1280, 720);
  webrtc::I420Buffer::SetBlack(buffer.get());
  return buffer;
}

void Broadcast(benchmark::State& state, bool rotate) {
  BenchSource source;
  CountingSink sink;
  rtc::VideoSinkWants wants;
  // With rotation_applied the sink asks for frames already turned, so the source performs the
  // 90-degree turn itself.
  wants.rotation_applied = rotate;
  source.AddOrUpdateSink(&sink, wants);
  // Frame rate 0 asks for no rate limit the frames below could reach.
  source.SetOutputFormat(640, 360, 0);
  const auto input = Input();
  int64_t timeUs = 0;
  for (auto _ : state) {
    // About 30 frames a second.
    timeUs += 33'333;
    source.BroadcastFrame(webrtc::VideoFrame::Builder()
                              .set_video_frame_buffer(input)
                              .set_timestamp_us(timeUs)
                              .set_rotation(rotate ? webrtc::kVideoRotation_90
                                                   : webrtc::kVideoRotation_0)
                              .build());
  }
  // A dropped frame would skip its scaling and make the source look cheaper than the bare
  // conversions.
  if (sink.frames != static_cast<int64_t>(state.iterations()))
    state.SkipWithError("frames were dropped");
  source.RemoveSink(&sink);
}

void Bare(benchmark::State& state, bool rotate) {
  // The pool hands back a buffer once the previous iteration has released it, so scaling does not
  // allocate each time.
  webrtc::VideoFrameBufferPool pool;
  const auto input = Input();
  for (auto _ : state) {
    auto scaled = pool.CreateI420Buffer(640, 360);
    // The whole frame, uncropped: 16:9 to 16:9.
    scaled->CropAndScaleFrom(*input, 0, 0, 1280, 720);
    if (rotate) {
      // The turn allocates a fresh 360x640 buffer on every iteration.
      auto rotated = webrtc::I420Buffer::Rotate(*scaled, webrtc::kVideoRotation_90);
      benchmark::DoNotOptimize(rotated.get());
    }
    benchmark::DoNotOptimize(scaled.get());
  }
}

void BM_BroadcastScale(benchmark::State& state) { Broadcast(state, false); }
void BM_BareScale(benchmark::State& state) { Bare(state, false); }
void BM_BroadcastScaleRotate(benchmark::State& state) { Broadcast(state, true); }
void BM_BareScaleRotate(benchmark::State& state) { Bare(state, true); }

BENCHMARK(BM_BroadcastScale);
BENCHMARK(BM_BareScale);
BENCHMARK(BM_BroadcastScaleRotate);
BENCHMARK(BM_BareScaleRotate);

}  // namespace

int main(int argc, char** argv) {
  // Each broadcast benchmark is compared with the bare conversions it performs.
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_BroadcastScale", "BM_BareScale"}, {"BM_BroadcastScaleRotate", "BM_BareScaleRotate"}});
}
