/*
 * Tests VideoStreamSink, which binds to an AdaptedVideoSource and hands each broadcast frame to a
 * callback as a VideoFrameI420 carrying the buffer and the rotation. A callback gets frames while
 * it returns true; returning false stops delivery until a new callback is set, and a null callback
 * unbinds. The fixture's source broadcasts one shared grey buffer with rising timestamps, so tests
 * can compare buffer pointers directly. Further tests check that a native buffer keeps its type
 * and is kept alive by the frame, that reading a missing buffer dies, and that destroying a plain
 * or derived sink ends callbacks while another thread keeps broadcasting.
 */
#include "voice/video/video_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/voice/video/video_test_util.h"
#include "voice/video/adapted_video_source.h"

namespace corvane::media {
namespace {

using testing::GreyBuffer;
using testing::MakeFrame;

// Makes the protected BroadcastFrame callable from the tests.
class FrameTestSource : public AdaptedVideoSource {
 public:
  using AdaptedVideoSource::BroadcastFrame;
};

// A native-typed buffer of fixed 32x24 size whose ToI420 gives a grey buffer, used to check that
// the sink passes it on as native.
class NativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 32; }
  int height() const override { return 24; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return GreyBuffer(32, 24); }
};

class StreamSinkTest : public ::testing::Test {
 protected:
  // Each frame reuses buffer_ with rotation 90. Timestamps go 100'000, 200'000 and so on, and keep
  // rising across calls because time_ is a member.
  void Broadcast(int n = 1) {
    for (int i = 0; i < n; ++i)
      source_->BroadcastFrame(MakeFrame(buffer_, ++time_ * 100'000, webrtc::kVideoRotation_90));
  }

  std::shared_ptr<FrameTestSource> source_ = std::make_shared<FrameTestSource>();
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_ = GreyBuffer(64, 48);
  int64_t time_ = 0;
};

TEST_F(StreamSinkTest, DeliversSharedBufferWhileCallbackWantsMore) {
  VideoStreamSink sink(source_);
  Broadcast();  // nobody bound yet

  int calls = 0;
  sink.SetCallback([&](const VideoFrameI420& frame) {
    ++calls;
    // The callback sees the broadcast buffer itself rather than a copy, so the raw pointers are
    // equal.
    EXPECT_EQ(frame.buffer(), buffer_.get());
    EXPECT_EQ(frame.rotation(), 90);
    return true;
  });
  Broadcast(3);
  EXPECT_EQ(calls, 3);

  sink.SetCallback(nullptr);
  Broadcast();
  EXPECT_EQ(calls, 3);
}

TEST_F(StreamSinkTest, FalseStopsDeliveryUntilANewCallbackIsBound) {
  VideoStreamSink sink(source_);
  int first = 0;
  // The first call returns true (1 < 2) and the second returns false (2 < 2), so broadcasts 3 and
  // 4 are not delivered and first stays 2.
  sink.SetCallback([&](const VideoFrameI420&) { return ++first < 2; });
  Broadcast(4);
  EXPECT_EQ(first, 2);

  // A renderer bound later is not held back by the earlier one's stop.
  int second = 0;
  sink.SetCallback([&](const VideoFrameI420&) { return ++second > 0; });
  Broadcast(2);
  EXPECT_EQ(second, 2);
  // The replaced callback gets nothing more.
  EXPECT_EQ(first, 2);

  sink.SetCallback(nullptr);
  Broadcast();
  EXPECT_EQ(second, 2);
}

TEST_F(StreamSinkTest, NativeBufferKeepsItsKindAndStaysAlive) {
  VideoStreamSink sink(source_);
  // Swaps in the native buffer so that Broadcast sends it.
  buffer_ = rtc::make_ref_counted<NativeBuffer>();
  webrtc::VideoFrameBuffer* seen = nullptr;
  sink.SetCallback([&](const VideoFrameI420& frame) {
    seen = frame.buffer();
    EXPECT_EQ(frame.buffer()->type(), webrtc::VideoFrameBuffer::Type::kNative);
    // Every other holder lets go; the frame's own reference keeps it alive.
    buffer_ = nullptr;
    EXPECT_EQ(frame.buffer()->width(), 32);
    return true;
  });
  // The pointer is taken before broadcasting because the callback clears buffer_.
  auto* raw = buffer_.get();
  Broadcast();
  EXPECT_EQ(seen, raw);
}

TEST(VideoFrameI420DeathTest, BufferWithoutBufferIsAProgrammingError) {
  // A frame built with a null buffer; reading buffer() must abort with a message mentioning
  // buffer_.
  const VideoFrameI420 frame(nullptr, 0);
  EXPECT_DEATH(frame.buffer(), "buffer_");
}

// A stream sink of a kind of its own, as the engine's registry keeps them.
class TaggedStreamSink : public VideoStreamSink {
 public:
  using VideoStreamSink::VideoStreamSink;
};

// No callback runs once the sink is destroyed, also for a derived sink,
// whose destruction must not race with a delivery in progress.
TEST_F(StreamSinkTest, NoCallbackAfterDestructionWhileFramesFlow) {
  // Binds a counting callback, starts a thread that broadcasts without pause, and waits up to 10 s
  // for 10 deliveries. It then destroys the sink and checks that the count stays the same for 20
  // ms while frames keep flowing.
  auto run = [this](std::unique_ptr<VideoStreamSink> sink) {
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    sink->SetCallback([&](const VideoFrameI420&) {
      ++delivered;
      return true;
    });
    std::thread producer([&] {
      int64_t t = 0;
      while (!stop)
        source_->BroadcastFrame(MakeFrame(buffer_, ++t * 100'000));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delivered < 10 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_GE(delivered, 10);
    sink.reset();
    const int after = delivered;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(delivered, after);
    // The producer is stopped only after the check, so the destruction happens mid-flow. It is
    // joined before stop and delivered, which it captures by reference, go out of scope.
    stop = true;
    producer.join();
  };
  run(std::make_unique<VideoStreamSink>(source_));
  run(std::make_unique<TaggedStreamSink>(source_));
}

}  // namespace
}  // namespace corvane::media
