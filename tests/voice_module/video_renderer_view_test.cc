// The video renderer view and its manager as the script makes them
// ("UIManager" through the script driver into a real view host), bound
// through "VoiceEngine" to the recording fake library, whose sinks stand for
// the engine's delivery of frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/nv12_buffer.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/window.h"
#include "tests/support/counting_view_host.h"
#include "tests/support/platform_log_capture.h"
#include "tests/voice_module/fake_voice_library.h"
#include "voice/video/video_frame.h"
#include "voice_module/cvn_video_renderer.h"
#include "voice_module/cvn_video_renderer_manager.h"
#include "tests/support/gcc_restrict.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::Value;
using testing::FakeLibraryState;
using Kind = bridge::ScriptDriver::Record::Kind;

constexpr foundation::Duration kLimit = 20s;

struct Yuv {
  uint8_t y, u, v;
};
constexpr Yuv kRed{82, 90, 240};
constexpr Yuv kBlue{41, 240, 110};

// A frame whose left half is `left` and right half `right`.
rtc::scoped_refptr<webrtc::I420Buffer> Frame(int width, int height, Yuv left, Yuv right) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      buffer->MutableDataY()[y * buffer->StrideY() + x] = x < width / 2 ? left.y : right.y;
    }
  }
  for (int y = 0; y < buffer->ChromaHeight(); ++y) {
    for (int x = 0; x < buffer->ChromaWidth(); ++x) {
      const Yuv& c = x < buffer->ChromaWidth() / 2 ? left : right;
      buffer->MutableDataU()[y * buffer->StrideU() + x] = c.u;
      buffer->MutableDataV()[y * buffer->StrideV() + x] = c.v;
    }
  }
  return buffer;
}
rtc::scoped_refptr<webrtc::I420Buffer> Frame(int width, int height) {
  return Frame(width, height, kRed, kRed);
}

RtcVideoFrame Rtc(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int32_t rotation = 0) {
  return RtcVideoFrame{std::move(buffer), rotation, 0};
}

bool IsRed(graphics::Rgba8 p) { return p.r > 200 && p.g < 60 && p.b < 60 && p.a == 255; }
bool IsBlue(graphics::Rgba8 p) { return p.b > 200 && p.r < 60 && p.g < 60 && p.a == 255; }

class VideoRendererViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_->makeKeyAndVisible();
    root_->setFrame(window_->bounds());
    window_->addSubview(root_);
    bridge_ = bridge::Bridge::Create(
        {"", Value(), {"UIManager", "ViewManager", "VoiceEngine", "CVNVideoRendererManager"}});
    bridge_->start();
    host_ = ui::BindCountingViewHost(bridge_, root_);
    driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    foundation::RunLoop::Main()->runPending();
  }

  // One UIManager call, run through to the end of its batch on main.
  void Ui(const std::string& method, const std::string& argsJson) {
    ASSERT_TRUE(ui::RunUiCall(*driver_, *host_, method, argsJson, kLimit));
  }
  // A renderer under the root as `tag`, made with `props`.
  std::shared_ptr<CVNVideoRenderer> Create(int tag, const std::string& props) {
    Ui("createView", "[" + std::to_string(tag) + R"(, "CVNVideoRenderer", 1, )" + props + "]");
    children_.push_back(tag);
    std::string list;
    for (int child : children_) list += (list.empty() ? "" : ", ") + std::to_string(child);
    Ui("setChildren", "[1, [" + list + "]]");
    return std::dynamic_pointer_cast<CVNVideoRenderer>(host_->viewForTag(tag));
  }
  void Update(int tag, const std::string& props) {
    Ui("updateView", "[" + std::to_string(tag) + R"(, "CVNVideoRenderer", )" + props + "]");
  }
  // The fake's sink calls since the last look, without the engine's start-up.
  std::vector<std::string> SinkCalls() {
    std::vector<std::string> calls;
    for (const std::string& call : state_->Calls()) {
      if (call.rfind("SetVideoOutputSink", 0) == 0) calls.push_back(call);
    }
    state_->ClearCalls();
    return calls;
  }
  // View events as "name tag body" since the last look.
  std::vector<std::string> ViewEvents() {
    std::vector<std::string> events;
    std::vector<bridge::ScriptDriver::Record> records = driver_->records();
    for (size_t i = seen_; i < records.size(); ++i) {
      const auto& r = records[i];
      if (r.kind == Kind::kViewEvent) {
        events.push_back(r.name + " " + std::to_string(r.id) + " " + r.payload.toJsonText());
      }
    }
    seen_ = records.size();
    return events;
  }
  bool Deliver(const std::string& streamId, webrtc::VideoFrameBuffer* buffer, int32_t rotation = 0) {
    corvane::media::VideoFrameI420 frame(buffer, rotation);
    return state_->Deliver(streamId, frame);
  }

  std::shared_ptr<FakeLibraryState> state_ = std::make_shared<FakeLibraryState>();
  testing::FakeVoiceLibraryScope scope_{state_};
  std::shared_ptr<ui::Window> window_ = ui::Make<ui::Window>();
  std::shared_ptr<ui::View> root_ = ui::Make<ui::View>();
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<ui::CountingViewHost> host_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
  std::vector<int> children_;
  size_t seen_ = 0;
  corvane::testing::PlatformLogCapture log_;
};

TEST_F(VideoRendererViewTest, FramesReportReadyOnceAndEachChangeOfSizeOrRotation) {
  auto view = Create(2, R"({"onSize": true, "onReady": true})");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->bridge(), bridge_);
  const struct {
    int width, height, rotation;
    std::vector<std::string> events;
  } cases[] = {
      {640, 480, 0,
       {R"(onReady 2 {"target":2})", R"(onSize 2 {"target":2,"width":640.0,"height":480.0})"}},
      {640, 480, 0, {}},
      {640, 480, 90, {R"(onSize 2 {"target":2,"width":480.0,"height":640.0})"}},
      {640, 480, 180, {R"(onSize 2 {"target":2,"width":640.0,"height":480.0})"}},
      {640, 480, 270, {R"(onSize 2 {"target":2,"width":480.0,"height":640.0})"}},
      {320, 240, 270, {R"(onSize 2 {"target":2,"width":240.0,"height":320.0})"}},
  };
  for (const auto& c : cases) {
    view->renderFrame(Rtc(Frame(c.width, c.height), c.rotation));
    EXPECT_EQ(ViewEvents(), c.events) << c.width << "x" << c.height << " @" << c.rotation;
    // Stored as the frame gives it, before the swap.
    EXPECT_EQ(view->size(), (graphics::Size{double(c.width), double(c.height)}));
    EXPECT_EQ(view->rotation(), c.rotation);
  }
  EXPECT_TRUE(view->ready());
  EXPECT_EQ(view->shown().frameCount, std::size(cases));

  // A new stream id does not make the view ready again.
  Update(2, R"({"streamId": "other"})");
  view->renderFrame(Rtc(Frame(320, 240), 270));
  EXPECT_EQ(ViewEvents(), std::vector<std::string>{});
}

TEST_F(VideoRendererViewTest, SizeIsNotTrackedUntilOnSizeIsSet) {
  auto view = Create(2, R"({"onReady": true})");
  view->renderFrame(Rtc(Frame(640, 480), 90));
  EXPECT_EQ(ViewEvents(), std::vector<std::string>{R"(onReady 2 {"target":2})"});
  EXPECT_EQ(view->size(), (graphics::Size{0, 0}));
  EXPECT_EQ(view->rotation(), 0);

  // The first frame after it is set reports the current size; taking it
  // away stops the tracking again.
  Update(2, R"({"onSize": true})");
  view->renderFrame(Rtc(Frame(640, 480), 90));
  EXPECT_EQ(ViewEvents(),
            std::vector<std::string>{R"(onSize 2 {"target":2,"width":480.0,"height":640.0})"});
  Update(2, R"({"onSize": null})");
  view->renderFrame(Rtc(Frame(320, 240)));
  EXPECT_EQ(ViewEvents(), std::vector<std::string>{});
  EXPECT_EQ(view->size(), (graphics::Size{640, 480}));
  // A frame without a buffer shows and reports nothing.
  Update(2, R"({"onSize": true})");
  view->renderFrame(RtcVideoFrame{});
  EXPECT_EQ(ViewEvents(), std::vector<std::string>{});
}

TEST_F(VideoRendererViewTest, StreamIdBindsUnbindsAndSurvivesRemoval) {
  auto view = Create(2, "{}");
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{});
  const struct {
    const char* props;
    std::vector<std::string> calls;
    std::optional<std::string> stored;
  } cases[] = {
      {R"({"streamId": "a"})", {"SetVideoOutputSink a"}, "a"},
      // The same id unregisters and registers again.
      {R"({"streamId": "a"})", {"SetVideoOutputSink a empty", "SetVideoOutputSink a"}, "a"},
      {R"({"streamId": null})", {"SetVideoOutputSink a empty"}, std::nullopt},
      {R"({"streamId": null})", {}, std::nullopt},
      {R"({"streamId": "b"})", {"SetVideoOutputSink b"}, "b"},
      // Any other kind reads as none.
      {R"({"streamId": 42})", {"SetVideoOutputSink b empty"}, std::nullopt},
      {R"({"streamId": "b"})", {"SetVideoOutputSink b"}, "b"},
  };
  for (const auto& c : cases) {
    Update(2, c.props);
    EXPECT_EQ(log_.Count("prop \"streamId\" of CVNVideoRendererManager is not a string"),
              c.props == std::string(R"({"streamId": 42})") ? 1u : 0u);
    log_.Clear();
    EXPECT_EQ(SinkCalls(), c.calls) << c.props;
    EXPECT_EQ(view->streamId(), c.stored) << c.props;
  }

  // Removal clears the binding and keeps the id; a view added back stays
  // unbound until its id is set again.
  Ui("manageChildren", "[1, null, null, null, null, [0]]");
  EXPECT_EQ(view->superview(), nullptr);
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{"SetVideoOutputSink b empty"});
  EXPECT_EQ(view->streamId(), std::optional<std::string>("b"));
  root_->addSubview(view);
  auto other = ui::Make<ui::View>();
  root_->addSubview(other);
  other->addSubview(view);  // a move between superviews does nothing either
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{});
  EXPECT_FALSE(Deliver("b", Frame(4, 4).get()));
  view->setStreamId("b");
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{"SetVideoOutputSink b"});
}

// A renderer taken out with its container leaves the window though not its
// superview: it is unbound all the same (else its camera stays open).
TEST_F(VideoRendererViewTest, RemovalWithItsContainerUnbinds) {
  auto view = Create(2, R"({"streamId": "c"})");
  auto container = ui::Make<ui::View>();
  root_->addSubview(container);
  container->addSubview(view);
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{"SetVideoOutputSink c"});
  container->removeFromSuperview();
  EXPECT_EQ(view->superview(), container);
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{"SetVideoOutputSink c empty"});
  EXPECT_EQ(view->streamId(), std::optional<std::string>("c"));
  // Back in the window it stays unbound until its id is set again.
  root_->addSubview(container);
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{});
}

TEST_F(VideoRendererViewTest, TheLaterOfTwoViewsOnOneIdGetsTheFrames) {
  auto first = Create(2, R"({"streamId": "s"})");
  auto second = Create(3, R"({"streamId": "s"})");
  auto frame = Frame(8, 8);
  EXPECT_TRUE(Deliver("s", frame.get()));
  EXPECT_EQ(first->shown().frameCount, 0u);
  EXPECT_EQ(second->shown().frameCount, 1u);

  // Clearing the earlier one leaves the later bound.
  state_->ClearCalls();
  Update(2, R"({"streamId": null})");
  EXPECT_EQ(SinkCalls(), std::vector<std::string>{});
  EXPECT_TRUE(Deliver("s", frame.get()));
  EXPECT_EQ(second->shown().frameCount, 2u);
  EXPECT_EQ(first->shown().frameCount, 0u);
}

TEST_F(VideoRendererViewTest, TheSinkConvertsToI420AndOutlivesItsView) {
  auto view = Create(2, R"({"streamId": "s"})");
  ASSERT_EQ(state_->sinkByStream.count("s"), 1u);
  corvane::media::VideoFrameCallback sink = state_->sinkByStream["s"];

  // NV12 reaches the view as I420 with the same pixels.
  auto nv12 = webrtc::NV12Buffer::Create(4, 2);
  for (int i = 0; i < 4 * 2; ++i) nv12->MutableDataY()[i % 4 + (i / 4) * nv12->StrideY()] = 16 + i;
  for (int i = 0; i < 4; ++i) nv12->MutableDataUV()[i] = 100 + i;
  EXPECT_TRUE(Deliver("s", nv12.get(), 180));
  VideoView::Shown shown = view->shown();
  ASSERT_TRUE(shown.buffer);
  EXPECT_EQ(shown.buffer->type(), webrtc::VideoFrameBuffer::Type::kI420);
  EXPECT_EQ(shown.rotation, 180);
  EXPECT_EQ(shown.buffer->DataY()[shown.buffer->StrideY() + 3], 16 + 7);
  EXPECT_EQ(shown.buffer->DataU()[1], 102);
  EXPECT_EQ(shown.buffer->DataV()[1], 103);

  // The sink holds the view weakly: once unbound and dropped everywhere, the
  // view is gone and the old sink still takes frames.
  Ui("manageChildren", "[1, null, null, null, null, [0]]");
  std::weak_ptr<CVNVideoRenderer> weak = view;
  view.reset();
  foundation::RunLoop::Main()->runPending();
  EXPECT_TRUE(weak.expired());
  corvane::media::VideoFrameI420 frame(Frame(4, 4).get(), 0);
  EXPECT_TRUE(sink(frame));
}

TEST_F(VideoRendererViewTest, EveryFrameReachingTheViewHasTimestampZero) {
  struct Recorder : CVNVideoRenderer {
    using CVNVideoRenderer::CVNVideoRenderer;
    void renderFrame(const RtcVideoFrame& frame) override {
      timestamps.push_back(frame.timeStampNs);
      CVNVideoRenderer::renderFrame(frame);
    }
    std::vector<int64_t> timestamps;
  };
  auto view = ui::Make<Recorder>(bridge_);
  root_->addSubview(view);
  view->setStreamId("s");
  // A frame as WebRTC would carry it, with a capture time.
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(Frame(4, 4))
                                 .set_timestamp_us(123456789)
                                 .build();
  EXPECT_TRUE(Deliver("s", frame.video_frame_buffer().get()));
  EXPECT_TRUE(Deliver("s", frame.video_frame_buffer().get(), 90));
  EXPECT_EQ(view->timestamps, (std::vector<int64_t>{0, 0}));
  view->setStreamId(std::nullopt);
}

TEST_F(VideoRendererViewTest, DrawsTheLastFrameUprightAspectFitAndDumpsIt) {
  auto view = Create(2, R"({"streamId": "s", "style": {"width": 64, "height": 64}})");
  view->setBackgroundColor(graphics::Color(0, 1, 0, 1));
  // 32 x 16, left red and right blue, turned a quarter clockwise: shown
  // 16 x 32, red on top, scaled to 32 x 64 in the middle of the view.
  EXPECT_TRUE(Deliver("s", Frame(32, 16, kRed, kBlue).get(), 90));
  EXPECT_TRUE(Deliver("s", Frame(32, 16, kRed, kBlue).get(), 90));
  std::string error;
  std::optional<graphics::Image> image = ui::RenderView(*view, 1, &error);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->pixelWidth(), 64);
  EXPECT_TRUE(IsRed(image->pixel(32, 8)));
  EXPECT_TRUE(IsBlue(image->pixel(32, 56)));
  EXPECT_EQ(image->pixel(8, 32), graphics::PremultipliedPixel(graphics::Color(0, 1, 0, 1)));
  EXPECT_EQ(image->pixel(56, 32), graphics::PremultipliedPixel(graphics::Color(0, 1, 0, 1)));

  Value dump = ui::DumpView(*view);
  const foundation::Dictionary& entry = *dump.dictionary();
  EXPECT_EQ(entry.get("class").toJsonText(), R"("CVNVideoRenderer")");
  EXPECT_EQ(entry.get("streamId").toJsonText(), R"("s")");
  EXPECT_EQ(entry.get("videoFrame").toJsonText(), R"({"width":32,"height":16,"rotation":90})");
  EXPECT_EQ(entry.get("frameCount").toJsonText(), "2");

  // Before any frame: the background only, no frame in the dump.
  auto empty = Create(3, R"({"style": {"width": 8, "height": 8}})");
  image = ui::RenderView(*empty, 1, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->pixel(4, 4).a, 0);
  dump = ui::DumpView(*empty);
  EXPECT_TRUE(dump.dictionary()->get("videoFrame").isNull());
  EXPECT_EQ(dump.dictionary()->get("frameCount").toJsonText(), "0");
}

// Frames of the old and the new stream on two threads while main re-binds
// the view and changes its event props (for ThreadSanitizer).
TEST_F(VideoRendererViewTest, FramesOnTwoThreadsWhileMainChangesProps) {
  auto view = Create(2, R"({"streamId": "a", "onSize": true, "onReady": true})");
  std::atomic<int> running{2};
  // Straight into the view, as a sink replaced a moment ago still may.
  auto deliver = [&](int width) {
    auto small = Frame(width, 8);
    auto large = Frame(width * 2, 8);
    for (int i = 0; i < 300; ++i) {
      view->renderFrame(Rtc(i % 2 ? small : large, (i % 4) * 90));
    }
    --running;
  };
  std::thread a(deliver, 8);
  std::thread b(deliver, 16);
  for (int i = 0; running.load() > 0 && i < 100000; ++i) {
    view->setStreamId(i % 2 ? "a" : "b");
    view->setOnSize(i % 3 ? ui::DirectEvent(bridge_, 2, "onSize") : ui::DirectEvent());
    view->setOnReady(i % 5 ? ui::DirectEvent(bridge_, 2, "onReady") : ui::DirectEvent());
    (void)view->size();
  }
  a.join();
  b.join();
  EXPECT_TRUE(view->ready());
  EXPECT_EQ(view->shown().frameCount, 600u);
  std::vector<std::string> events = ViewEvents();
  EXPECT_LE(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("onReady", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace cvn
