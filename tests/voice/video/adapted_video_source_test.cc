/*
 * Tests for AdaptedVideoSource and its free helpers FrameIntervalNs and CombineSinkWants.
 * AdaptedTestSource makes the protected BroadcastFrame callable, counts calls to the two
 * notification hooks, and lets a test choose what ExpectedFrameSize returns. Most tests register
 * RecordingSinks, set an output format, push frames through BroadcastFrame, then check the
 * buffers, sizes, rotations and timestamps the sinks received. Each test that registers sinks
 * removes them again before its source goes out of scope.
 */
#include "voice/video/adapted_video_source.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "tests/voice/video/video_test_util.h"
#include "voice/video/camera_capturer.h"

namespace corvane::media {
namespace {

using testing::GreyBuffer;
using testing::MakeFrame;
using testing::RecordingSink;

// Stands for "no limit" on pixel counts and frame rate; the "none" case shows an empty set of
// wants combines to this value.
constexpr int kMax = std::numeric_limits<int>::max();

// Gives tests the protected BroadcastFrame, counts hook calls, and lets a test control what
// ExpectedFrameSize reports.
class AdaptedTestSource : public AdaptedVideoSource {
 public:
  using AdaptedVideoSource::BroadcastFrame;
  // Tests check that this count rises only when the stored format actually changes.
  int formatChanges = 0;
  // Rises once for each real sink add, update or removal; calls with unknown or null sinks leave
  // it unchanged.
  int wantsChanges = 0;
  // Left empty, the source cannot tell its frame size ahead of time; the kBeforeKnown case sets
  // 640x480 so sizes that cannot be made are refused as soon as they are set.
  std::optional<FrameSize> expected;

 protected:
  void OnOutputFormatChanged() override { ++formatChanges; }
  void OnSinksChanged() override { ++wantsChanges; }
  // Ignores the requested format and returns whatever the test stored in expected.
  std::optional<FrameSize> ExpectedFrameSize(const cricket::VideoFormat&) override {
    return expected;
  }
};

// Builds one sink's wants; the defaults mean unlimited frame rate, no target, no rotation and no
// black frames.
rtc::VideoSinkWants Wants(int maxPixels, std::optional<int> target = std::nullopt, int maxFps = kMax,
                          bool rotation = false, bool black = false) {
  rtc::VideoSinkWants w;
  w.max_pixel_count = maxPixels;
  // Leaves target_pixel_count unset on nullopt, so combination tests can tell "no target" apart
  // from a set one.
  if (target)
    w.target_pixel_count = *target;
  w.max_framerate_fps = maxFps;
  w.rotation_applied = rotation;
  w.black_frames = black;
  return w;
}

// 30 fps gives 1,000,000,000 / 30 = 33,333,333 ns after truncation; zero and negative rates both
// fall back to 100,000 ns instead of dividing by a rate of zero or below.
TEST(FrameIntervalTest, RatesGiveWebRtcIntervals) {
  EXPECT_EQ(FrameIntervalNs(0), 100'000);
  EXPECT_EQ(FrameIntervalNs(30), 33'333'333);
  EXPECT_EQ(FrameIntervalNs(-30), 100'000);
}

// Rules checked: smallest max_pixel_count, smallest target among the sinks that set one, lowest
// frame rate, and rotation or black frames if any single sink asks for them.
TEST(CombineSinkWantsTest, Table) {
  struct Case {
    const char* name;
    std::vector<rtc::VideoSinkWants> wants;
    int maxPixels;
    std::optional<int> target;
    int maxFps;
    bool rotation;
    bool black;
  };
  // In "target above max passes", the 400,000 target survives next to a 307,200 max, so the target
  // is not clamped to the max.
  const Case cases[] = {
      {"none", {}, kMax, std::nullopt, kMax, false, false},
      {"smallest max and target",
       {Wants(921'600), Wants(307'200, 230'400)}, 307'200, 230'400, kMax, false, false},
      {"target above max passes", {Wants(307'200, 400'000)}, 307'200, 400'000, kMax, false, false},
      {"smallest of two targets",
       {Wants(kMax, 500'000), Wants(kMax, 200'000), Wants(kMax)}, kMax, 200'000, kMax, false, false},
      {"any rotation, any black, lowest rate",
       {Wants(kMax, std::nullopt, 15, true), Wants(kMax, std::nullopt, 30, false, true)},
       kMax, std::nullopt, 15, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes a pointer and a count; the empty "none" case must yield the unlimited defaults.
    const auto combined = CombineSinkWants(c.wants.data(), c.wants.size());
    EXPECT_EQ(combined.max_pixel_count, c.maxPixels);
    // Checks presence and value separately, so an unset target cannot match a set one by value
    // alone.
    EXPECT_EQ(combined.target_pixel_count.has_value(), c.target.has_value());
    EXPECT_EQ(combined.target_pixel_count.value_or(-1), c.target.value_or(-1));
    EXPECT_EQ(combined.max_framerate_fps, c.maxFps);
    EXPECT_EQ(combined.rotation_applied, c.rotation);
    EXPECT_EQ(combined.black_frames, c.black);
  }
}

TEST(AdaptedVideoSourceTest, SinkRegistrationCombinesAndNotifies) {
  AdaptedTestSource source;
  RecordingSink a, b;
  source.AddOrUpdateSink(&a, Wants(921'600));
  source.AddOrUpdateSink(&b, Wants(307'200, 230'400));
  // Each newly added sink fires OnSinksChanged once.
  EXPECT_EQ(source.wantsChanges, 2);
  EXPECT_EQ(source.CombinedSinkWants().max_pixel_count, 307'200);
  EXPECT_EQ(source.CombinedSinkWants().target_pixel_count.value_or(-1), 230'400);

  // Removing a sink that was never added, adding nullptr and removing nullptr are all ignored, so
  // wantsChanges stays at 2.
  RecordingSink never;
  source.RemoveSink(&never);
  source.AddOrUpdateSink(nullptr, Wants(1));
  source.RemoveSink(nullptr);
  EXPECT_EQ(source.wantsChanges, 2);

  // After removing b, only a's wants are left: the max goes back to 921,600 and no target remains.
  source.RemoveSink(&b);
  EXPECT_EQ(source.wantsChanges, 3);
  EXPECT_EQ(source.CombinedSinkWants().max_pixel_count, 921'600);
  EXPECT_FALSE(source.CombinedSinkWants().target_pixel_count);
  source.RemoveSink(&a);
}

TEST(AdaptedVideoSourceTest, OutputFormatChangesOnlyOnNewValuesAndClampsNegatives) {
  AdaptedTestSource source;
  source.SetOutputFormat(640, 480, 30);
  // Setting the same values a second time does not notify.
  source.SetOutputFormat(640, 480, 30);
  EXPECT_EQ(source.formatChanges, 1);

  // Negative values are clamped to 0, so width -640 and fps -5 are stored as 0; that differs from
  // 640x480@30 and counts as a change.
  source.SetOutputFormat(-640, 480, -5);
  EXPECT_EQ(source.formatChanges, 2);
  const auto format = source.GetOutputFormat();
  EXPECT_EQ(format.width, 0);
  EXPECT_EQ(format.height, 480);
  EXPECT_EQ(format.fps, 0);
  // These equal the already clamped values, so nothing new is stored and there is no notification.
  source.SetOutputFormat(0, 480, 0);
  EXPECT_EQ(source.formatChanges, 2);
}

TEST(AdaptedVideoSourceTest, ScalesIntoPooledBufferOrPassesTheSameBuffer) {
  AdaptedTestSource source;
  RecordingSink a, b;
  source.AddOrUpdateSink(&a, rtc::VideoSinkWants());
  source.AddOrUpdateSink(&b, rtc::VideoSinkWants());

  auto input = GreyBuffer(1280, 720);
  source.SetOutputFormat(1280, 720, 30);
  // The output size matches the input, so the input buffer reaches the sink unchanged, as the same
  // pointer.
  source.BroadcastFrame(MakeFrame(input, 1'000'000));
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.last().video_frame_buffer().get(), input.get());

  // 640x360 differs from the 1280x720 input, so the frame is scaled into a new buffer.
  source.SetOutputFormat(640, 360, 30);
  source.BroadcastFrame(MakeFrame(input, 1'100'000));
  ASSERT_EQ(a.count(), 2u);
  webrtc::VideoFrameBuffer* scaled = a.last().video_frame_buffer().get();
  EXPECT_NE(scaled, input.get());
  EXPECT_EQ(scaled->width(), 640);
  EXPECT_EQ(scaled->height(), 360);
  // Every sink gets the very same frame.
  EXPECT_EQ(b.last().video_frame_buffer().get(), scaled);

  // Once released, the scaled buffer is reused from the pool.
  a.Clear();
  b.Clear();
  // Both sinks dropped their references after Clear, so the pool hands out the same scaled buffer
  // again.
  source.BroadcastFrame(MakeFrame(input, 1'200'000));
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.last().video_frame_buffer().get(), scaled);
  source.RemoveSink(&a);
  source.RemoveSink(&b);
  // Each broadcast counts once, however many sinks (or none) get it.
  source.BroadcastFrame(MakeFrame(input, 1'300'000));
  // Four broadcasts, the last with no sinks at all, give a count of 4.
  EXPECT_EQ(source.GetFrameCount(), 4);
}

TEST(AdaptedVideoSourceTest, TimestampsAreTruncatedToWholeMilliseconds) {
  AdaptedTestSource source;
  RecordingSink sink;
  source.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source.BroadcastFrame(MakeFrame(GreyBuffer(64, 48), 1'234'567));
  ASSERT_EQ(sink.count(), 1u);
  // 1,234,567 us is cut down to 1,234,000 us, and the render time becomes 1,234 ms; the NTP time
  // stays 0.
  EXPECT_EQ(sink.last().timestamp_us(), 1'234'000);
  EXPECT_EQ(sink.last().render_time_ms(), 1'234);
  EXPECT_EQ(sink.last().timestamp(), 123'456u);
  EXPECT_EQ(sink.last().ntp_time_ms(), 0);
  source.RemoveSink(&sink);
}

TEST(AdaptedVideoSourceTest, RotationIsAppliedOnlyWhenWanted) {
  AdaptedTestSource source;
  RecordingSink sink;
  auto input = GreyBuffer(64, 48);
  source.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // No sink asks for rotation, so the buffer is passed through and rotation 90 travels as
  // metadata.
  source.BroadcastFrame(MakeFrame(input, 0, webrtc::kVideoRotation_90));
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.last().video_frame_buffer().get(), input.get());
  EXPECT_EQ(sink.last().rotation(), webrtc::kVideoRotation_90);

  // Calling AddOrUpdateSink again for the same sink replaces its wants, so this sink now asks for
  // rotation to be applied.
  source.AddOrUpdateSink(&sink, Wants(kMax, std::nullopt, kMax, /*rotation=*/true));
  source.BroadcastFrame(MakeFrame(input, 100'000, webrtc::kVideoRotation_90));
  ASSERT_EQ(sink.count(), 2u);
  // The 64x48 buffer is turned into 48x64 and the rotation is reset to 0.
  EXPECT_EQ(sink.last().width(), 48);
  EXPECT_EQ(sink.last().height(), 64);
  EXPECT_EQ(sink.last().rotation(), webrtc::kVideoRotation_0);
  source.RemoveSink(&sink);
}

// A turned frame that also needs scaling: the crop is computed for the frame
// as it came, so it is scaled first and turned afterwards.
TEST(AdaptedVideoSourceTest, RotationWithScalingTurnsTheScaledFrame) {
  AdaptedTestSource source;
  RecordingSink sink;
  source.AddOrUpdateSink(&sink, Wants(kMax, std::nullopt, kMax, /*rotation=*/true));
  // 1280x720 is scaled to 640x360 and then turned to 360x640, as the later asserts check.
  source.SetOutputFormat(640, 360, 30);

  // Bright top-left quadrant on a dark frame.
  auto input = GreyBuffer(1280, 720);
  // Sets the luma of the left 640 columns in the top 360 rows to 255.
  for (int y = 0; y < 360; ++y)
    memset(input->MutableDataY() + y * input->StrideY(), 255, 640);
  source.BroadcastFrame(MakeFrame(input, 0, webrtc::kVideoRotation_90));

  ASSERT_EQ(sink.count(), 1u);
  const auto out = sink.last();
  EXPECT_EQ(out.rotation(), webrtc::kVideoRotation_0);
  auto i420 = out.video_frame_buffer()->ToI420();
  ASSERT_EQ(i420->width(), 360);
  ASSERT_EQ(i420->height(), 640);
  // Turned clockwise: the top-left quadrant ends up top-right.
  auto luma = [&](int x, int y) { return i420->DataY()[y * i420->StrideY() + x]; };
  // Samples the top-right corner, which should be bright, and the top-left and bottom-right
  // corners, which should stay dark.
  EXPECT_GT(luma(350, 10), 200);
  EXPECT_LT(luma(10, 10), 50);
  EXPECT_LT(luma(350, 630), 50);
  source.RemoveSink(&sink);
}

// The rotation wish changes while frames flow: every frame is either turned
// or carries its rotation, never half of each.
TEST(AdaptedVideoSourceTest, RotationWishChangesWhileFramesFlow) {
  AdaptedTestSource source;
  RecordingSink sink;
  source.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  auto input = GreyBuffer(64, 48);
  // A producer thread sends 300 turned frames while the main thread switches the rotation wish 300
  // times; even steps ask for rotation.
  std::thread producer([&] {
    for (int i = 0; i < 300; ++i)
      source.BroadcastFrame(MakeFrame(input, i * 100'000, webrtc::kVideoRotation_90));
  });
  for (int i = 0; i < 300; ++i)
    source.AddOrUpdateSink(&sink, Wants(kMax, std::nullopt, kMax, /*rotation=*/i % 2 == 0));
  producer.join();
  source.RemoveSink(&sink);
  // No frame is dropped. A frame with rotation 0 must have been turned to width 48, and any other
  // frame must keep its original width of 64.
  ASSERT_EQ(sink.count(), 300u);
  while (sink.count() > 0) {
    const auto frame = sink.last();
    if (frame.rotation() == webrtc::kVideoRotation_0)
      EXPECT_EQ(frame.width(), 48);
    else
      EXPECT_EQ(frame.width(), 64);
    sink.PopLast();
  }
}

TEST(AdaptedVideoSourceTest, ZeroSizeDropsFrames) {
  AdaptedTestSource source;
  RecordingSink sink;
  source.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // A zero width means no frame can be made, so frames are dropped instead of delivered.
  source.SetOutputFormat(0, 480, 30);
  source.BroadcastFrame(MakeFrame(GreyBuffer(64, 48), 0));
  EXPECT_EQ(sink.count(), 0u);
  source.RemoveSink(&sink);
}


// Sizes the options accept but the adapter cannot make from 640x480 frames
// (a side would round to 0, and WebRTC aborts on such a buffer): asked for
// while frames come, or before when the source knows its frames will be
// 640x480, the size is refused and the previous one stays; a source that
// cannot tell drops the frames. One warning either way.
TEST(AdaptedVideoSourceTest, SizesTheAdapterCannotMakeAreRefusedOnce) {
  struct Case {
    int32_t width, height;
    // Whether the adapter can produce this size from 640x480 input with both sides at least 1.
    bool made;
  };
  const Case cases[] = {{1920, 2, false}, {4, 2, false},     {2, 1, false},  {1, 1000, false},
                        {641, 1, false},  {65535, 1, false}, {16, 9, true}, {640, 480, true}};
  auto input = GreyBuffer(640, 480);
  // kDuring has already broadcast a 640x480 frame; kBeforeKnown relies on expected; kBeforeUnknown
  // has neither, so it can only drop frames.
  enum When { kDuring, kBeforeKnown, kBeforeUnknown };
  for (const Case& c : cases) {
    for (const When when : {kDuring, kBeforeKnown, kBeforeUnknown}) {
      const bool during = when == kDuring;
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                   (during ? " during" : when == kBeforeKnown ? " before, known" : " before"));
      AdaptedTestSource source;
      if (when == kBeforeKnown)
        source.expected = AdaptedVideoSource::FrameSize{640, 480};
      RecordingSink sink;
      source.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
      int64_t timeUs = 0;
      auto broadcast = [&](int frames) {
        for (int i = 0; i < frames; ++i)
          source.BroadcastFrame(MakeFrame(input, timeUs += 100'000));
      };
      // 640x480 is the earlier size that stays in place when a new size is refused.
      source.SetOutputFormat(640, 480, 30);
      if (during)
        broadcast(1);
      // The capture starts after the first format is set, so only the warning for the size under
      // test is counted.
      testing::LogCapture log;
      source.SetOutputFormat(c.width, c.height, 30);
      // Throws away the kDuring frame so the count covers only the next three broadcasts.
      sink.Clear();
      broadcast(3);
      EXPECT_EQ(log.Count("Video size "), c.made ? 0 : 1);
      if (c.made) {
        ASSERT_EQ(sink.count(), 3u);
        EXPECT_EQ(source.GetOutputFormat().width, c.width);
        // A size that can be made never goes over the requested area and never has a side below 1.
        EXPECT_LE(sink.last().width() * sink.last().height(), c.width * c.height);
        EXPECT_GE(std::min(sink.last().width(), sink.last().height()), 1);
      } else if (when != kBeforeUnknown) {
        EXPECT_EQ(log.Count(" refused: 640x480 frames cannot be adapted to it; 640x480 stays"), 1);
        EXPECT_EQ(source.GetOutputFormat().width, 640);
        ASSERT_EQ(sink.count(), 3u);
        EXPECT_EQ(sink.last().width(), 640);
      } else {
        // Three frames are dropped, yet the warning is logged only once.
        EXPECT_EQ(log.Count(" cannot be made from 640x480 frames: they are dropped"), 1);
        EXPECT_EQ(sink.count(), 0u);
      }
      source.RemoveSink(&sink);
    }
  }
}

}  // namespace
}  // namespace corvane::media
