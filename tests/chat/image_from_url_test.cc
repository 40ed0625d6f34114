// Images from URLs through the fake loader completing on chosen threads,
// the frame source made from a loader's animation, and the emoji view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chat/images/chat_assets.h"
#include "chat/images/cvn_image.h"
#include "chat/images/emoji_view.h"
#include "chat/images/image_view.h"
#include "platform/foundation/dispatch.h"
#include "platform/image/assets.h"
#include "platform/ui/animated_image_view.h"
#include "platform/ui/image_view.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using graphics::Image;
using graphics::ImagePtr;

// Checks cvn_setImageFromURL against the fixture's fake loader, whose requests the tests complete
// or fail on a chosen queue or thread. It also checks CVNImage built from a keyframe animation,
// CVNEmojiView and the chat asset registry. A set call shows the placeholder at once and files a
// request. A plain completion then hops to the main queue, where only the view's current request
// may change the image, so cancelled, superseded or orphaned loads change nothing. The tests pump
// the main run loop themselves, bounded at 10 seconds, because results arrive as queued main
// tasks.
ImagePtr Still(double scale = 1) { return std::make_shared<Image>(2, 2, scale); }

// A still first frame carrying a two-frame endless animation.
ImagePtr Gif() {
  // Frames last 0.5 and 1.5 seconds and loop forever; the first frame is a separate still, so
  // tests can tell it apart from frames[0].
  auto first = std::make_shared<Image>(2, 2);
  auto animation = std::make_shared<graphics::ImageAnimation>(
      graphics::ImageAnimation::FromFrameDurations({Still(), Still()}, {0.5, 1.5}, graphics::ImageAnimation::kForever));
  first->setAnimation(animation);
  return first;
}

class ImageFromURLTest : public ChatFixture {
 protected:
  // The view is 40 by 30 in the window, and this is the size each request asks the loader for.
  std::shared_ptr<ui::ImageView> view_ = AddView<ui::ImageView>(window_, {0, 0, 40, 30});
  const ImagePtr placeholder_ = Still();
  // Serial, so work queued on it runs in order after completions already queued there.
  const std::shared_ptr<foundation::Queue> loaderQueue_ = foundation::Queue::Serial("fake-loader");

  // Returns the id of the pending request for url, or 0 after recording a failure when none is
  // pending.
  uint64_t Pending(const std::string& url) {
    auto request = loader_->pendingFor(url);
    EXPECT_TRUE(request) << url;
    return request ? request->id : 0;
  }
  // Completes on the loader's queue and lets the main hop run.
  void CompleteOnLoaderThread(uint64_t id, ImagePtr image) {
    // complete returns false for an unknown or cancelled id, which ends the test here.
    ASSERT_TRUE(loader_->complete(id, image, loaderQueue_));
    RunUntilIdle();
  }
  void RunUntilIdle() {
    // The queued completion hops to main; a later main task runs after it.
    std::atomic<bool> done{false};
    // The loader queue is serial, so this task runs after any completion queued there, and its own
    // main task queues behind that completion's hop; once done flips, the hop has run.
    loaderQueue_->async([&] { foundation::Queue::Main()->async([&] { done = true; }); });
    // Bounded at 10 seconds, so a lost hop fails the test instead of hanging it.
    foundation::RunLoop::Main()->runUntil([&] { return done.load(); }, 10s);
  }
};

// The request carries the view's size, the main screen's scale, no clipping, cover resizing and a
// cache-then-load policy.
TEST_F(ImageFromURLTest, RequestShowsThePlaceholderThenTheImage) {
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_);
  EXPECT_EQ(view_->image(), placeholder_);
  auto request = loader_->pendingFor("https://cdn.example/a.png");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->cachePolicy, image::ImageCachePolicy::kReturnCacheDataElseLoad);
  EXPECT_EQ(request->size, (graphics::Size{40, 30}));
  EXPECT_EQ(request->scale, ui::Screen::Main().scale());
  EXPECT_FALSE(request->clip);
  EXPECT_EQ(request->resizeMode, image::ResizeMode::kCover);
  ImagePtr loaded = Still();
  CompleteOnLoaderThread(request->id, loaded);
  EXPECT_EQ(view_->image(), loaded);
}

TEST_F(ImageFromURLTest, SameUrlKeepsTheImageAndRestartsANewUrlShowsThePlaceholder) {
  ImagePtr loaded = Still();
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_);
  CompleteOnLoaderThread(Pending("https://cdn.example/a.png"), loaded);

  // With the same URL again, the loaded image stays on screen instead of the placeholder, yet a
  // second request is still filed.
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_);
  EXPECT_EQ(view_->image(), loaded);
  EXPECT_EQ(loader_->requests().size(), 2u);
  uint64_t again = Pending("https://cdn.example/a.png");

  // A different URL puts the placeholder back and cancels the pending request, so completing that
  // request afterwards reports false.
  cvn_setImageFromURL(*view_, "https://cdn.example/b.png", placeholder_);
  EXPECT_EQ(view_->image(), placeholder_);
  EXPECT_EQ(loader_->cancelCount(), 1u);
  EXPECT_FALSE(loader_->complete(again, loaded));
  // No placeholder clears the view.
  cvn_setImageFromURL(*view_, "https://cdn.example/c.png", nullptr);
  EXPECT_EQ(view_->image(), nullptr);
}

TEST_F(ImageFromURLTest, ALateCompletionOfAnEarlierLoadIsDropped) {
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_);
  uint64_t first = Pending("https://cdn.example/a.png");
  // Finishes on the loader's thread before the next request cancels it: its
  // hop to main is queued.
  std::thread([&] { loader_->complete(first, Still()); }).join();
  cvn_setImageFromURL(*view_, "https://cdn.example/b.png", placeholder_);
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_);
  // The first request's result is already queued for main, and the view's latest request is for
  // the same URL again. Matching the URL is therefore not enough: the stale result must be
  // dropped.
  RunPending();
  EXPECT_EQ(view_->image(), placeholder_);
  ImagePtr latest = Still();
  // Only the request from the third call may set the image.
  CompleteOnLoaderThread(Pending("https://cdn.example/a.png"), latest);
  EXPECT_EQ(view_->image(), latest);
}

// Neither the success block nor the failure block may run once its view has been destroyed.
TEST_F(ImageFromURLTest, AViewGoneGetsNothing) {
  std::atomic<int> calls{0};
  {
    // This view lives only to the end of the block, so it is gone before its request completes.
    auto view = ui::Make<ui::ImageView>();
    cvn_setImageFromURL(*view, "https://cdn.example/a.png", placeholder_, [&](ImagePtr, const ImageLoadTicket&) { ++calls; },
                        [&](const image::ImageLoadError&) { ++calls; });
    cvn_setImageFromURL(*view_, "https://cdn.example/b.png", placeholder_, [&](ImagePtr, const ImageLoadTicket&) { ++calls; },
                        [&](const image::ImageLoadError&) { ++calls; });
  }
  EXPECT_TRUE(loader_->complete(Pending("https://cdn.example/a.png"), Still(), loaderQueue_));
  // view_ is released before its request fails, so the failure has no view left.
  view_->removeFromSuperview();
  view_.reset();
  EXPECT_TRUE(loader_->fail(Pending("https://cdn.example/b.png"), {}, loaderQueue_));
  // Runs both queued results through to main before counting.
  RunUntilIdle();
  EXPECT_EQ(calls.load(), 0);
}

// The failure block is called on the loader's own queue, not on main, and the placeholder stays.
TEST_F(ImageFromURLTest, FailureRunsOnTheLoaderThreadAndLeavesThePlaceholder) {
  std::atomic<bool> onLoaderQueue{false};
  std::atomic<int> failures{0};
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_, nullptr,
                      [&](const image::ImageLoadError& error) {
                        onLoaderQueue = loaderQueue_->isCurrent();
                        EXPECT_EQ(error.kind, image::ImageLoadErrorKind::kStatus);
                        ++failures;
                      });
  ASSERT_TRUE(loader_->fail(Pending("https://cdn.example/a.png"), {image::ImageLoadErrorKind::kStatus, 404, "404"},
                            loaderQueue_));
  RunUntilIdle();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_TRUE(onLoaderQueue.load());
  EXPECT_EQ(view_->image(), placeholder_);
}

TEST_F(ImageFromURLTest, SuccessBlockRunsOnTheGlobalQueueAndDecides) {
  // Kept in a shared_ptr captured by value, so the block, running off main, writes to storage the
  // test still holds.
  struct Seen {
    std::atomic<bool> done{false};
    std::atomic<bool> onMain{true};
    ImagePtr image;
    std::optional<ImageLoadTicket> ticket;
  };
  auto seen = std::make_shared<Seen>();
  auto success = [seen](ImagePtr image, const ImageLoadTicket& ticket) {
    seen->onMain = foundation::IsMainThread();
    seen->image = image;
    seen->ticket = ticket;
    seen->done = true;
  };
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_, success, nullptr);
  ImagePtr loaded = Still();
  ASSERT_TRUE(loader_->complete(Pending("https://cdn.example/a.png"), loaded, loaderQueue_));
  // Waits on the flag rather than calling RunUntilIdle, because the block runs on neither the
  // loader queue nor main.
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return seen->done.load(); }, 10s));
  EXPECT_FALSE(seen->onMain.load());
  EXPECT_EQ(seen->image, loaded);
  EXPECT_EQ(view_->image(), placeholder_);  // the block decides
  // The ticket stays current until the next set call on the same view, even when that call uses
  // the same URL.
  EXPECT_TRUE(seen->ticket->isCurrent());
  cvn_setImageFromURL(*view_, "https://cdn.example/a.png", placeholder_);
  EXPECT_FALSE(seen->ticket->isCurrent());
}

// An animated view gets the animation as a CVNImage frame source. A plain image view keeps the
// placeholder as its image and plays the frames as a contents animation, which a later still image
// removes.
TEST_F(ImageFromURLTest, AnimatedThenStillImages) {
  auto emoji = AddView<ui::AnimatedImageView>(window_, {0, 0, 18, 18});
  cvn_setImageFromURL(*emoji, "https://cdn.example/e.gif", nullptr);
  CompleteOnLoaderThread(Pending("https://cdn.example/e.gif"), Gif());
  auto source = std::dynamic_pointer_cast<const CVNImage>(emoji->animatedImage());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->frameCount(), 2u);
  // An endless animation reports 0 loops.
  EXPECT_EQ(source->loopCount(), 0u);

  ImagePtr gif = Gif();
  cvn_setImageFromURL(*view_, "https://cdn.example/e.gif", placeholder_);
  CompleteOnLoaderThread(Pending("https://cdn.example/e.gif"), gif);
  EXPECT_EQ(view_->image(), placeholder_);
  EXPECT_TRUE(view_->layer().animationForKey(ui::kContentsAnimationKey));
  // The displayed frame is the animation's first frame, not the still that carries it.
  EXPECT_EQ(view_->displayedImage(), gif->animation()->frames[0]);

  ImagePtr still = Still();
  cvn_setImageFromURL(*view_, "https://cdn.example/s.png", placeholder_);
  CompleteOnLoaderThread(Pending("https://cdn.example/s.png"), still);
  EXPECT_FALSE(view_->layer().animationForKey(ui::kContentsAnimationKey));
  EXPECT_EQ(view_->image(), still);
}

TEST_F(ImageFromURLTest, UrlsThatDoNotParseKeepThePlaceholder) {
  // Text with spaces, a bad percent escape, raw non-ASCII bytes or no usable scheme all fail to
  // parse.
  for (const char* text : {"", "no scheme", "https://a b", "https://x/%zz", "https://\xC3\xA9.example", ":x"}) {
    EXPECT_FALSE(URLWithString(text)) << text;
  }
  // Parsed text comes back unchanged, query included, whatever the scheme.
  for (const char* text : {"https://cdn.example/e.png?size=48", "file:///etc/passwd", "data:image/png;base64,AA=="}) {
    EXPECT_EQ(URLWithString(text), std::string(text));
  }
  std::atomic<bool> failed{false};
  cvn_setImageFromURL(*view_, URLWithString("https://a b"), placeholder_, nullptr,
                      [&](const image::ImageLoadError& error) {
                        EXPECT_EQ(error.kind, image::ImageLoadErrorKind::kUnsupportedUrl);
                        failed = true;
                      });
  // The failure arrives asynchronously, so the main loop has to run; no request ever reaches the
  // loader.
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return failed.load(); }, 10s));
  EXPECT_EQ(view_->image(), placeholder_);
  EXPECT_TRUE(loader_->requests().empty());
}

TEST(CVNImageTest, FramesAndDurationsFromTheKeyframes) {
  struct Case {
    const char* name;
    size_t frames;
    std::vector<double> keyTimes;
    double duration;
    double repeat;
    std::vector<double> expected;
    uint64_t loops;
  };
  const double kForever = ui::LayerAnimation::kForever;
  // Example: key times 0, 0.25 and 1 over 2 seconds give 0.25 × 2 = 0.5 and 0.75 × 2 = 1.5; a
  // repeat of 3.7 gives 3 loops.
  const std::vector<Case> cases = {
      {"closed key times", 2, {0, 0.25, 1.0}, 2, kForever, {0.5, 1.5}, 0},
      {"repeat 3.7", 1, {0, 1.0}, 1, 3.7, {1.0}, 3},
      {"missing closing time", 2, {0, 0.25}, 2, 1, {0.5, 1.5}, 1},
      {"missing times", 3, {0}, 3, 2, {3, 0, 0}, 2},
      {"no times at all", 2, {}, 3, 0.5, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::KeyframeAnimation animation;
    for (size_t i = 0; i < c.frames; ++i) animation.values.push_back(Still(1));
    animation.keyTimes = c.keyTimes;
    animation.duration = c.duration;
    animation.repeatCount = c.repeat;
    CVNImage image(animation);
    EXPECT_EQ(image.frameCount(), c.frames);
    EXPECT_EQ(image.loopCount(), c.loops);
    EXPECT_EQ(image.bytesPerFrame(), 0u);
    for (size_t i = 0; i < c.frames; ++i) {
      EXPECT_DOUBLE_EQ(image.durationAt(i), c.expected[i]) << i;
      ASSERT_TRUE(image.frameAt(i));
      // Frames report the main screen's scale although the stills were made at scale 1, and they
      // keep their 2-pixel width.
      EXPECT_EQ(image.frameAt(i)->scale(), ui::Screen::Main().scale());
      EXPECT_EQ(image.frameAt(i)->pixelWidth(), 2);
    }
    // One past the end gives no frame and a zero duration.
    EXPECT_EQ(image.frameAt(c.frames), nullptr);
    EXPECT_EQ(image.durationAt(c.frames), 0);
  }
}

class EmojiViewTest : public ChatFixture {};

// The emoji view requests its URL at its own size and fits the image. A later unparseable URL
// cancels that request, shows the placeholder and files nothing new.
TEST_F(EmojiViewTest, LoadsItsUrlAndFits) {
  auto view = CVNEmojiView::initWithURL("https://cdn.example/e.png", {32, 32});
  EXPECT_EQ(view->frame(), graphics::Rect(0, 0, 32, 32));
  EXPECT_EQ(view->contentMode(), ui::ContentMode::kScaleAspectFit);
  ASSERT_TRUE(loader_->pendingFor("https://cdn.example/e.png"));
  EXPECT_EQ(loader_->pendingFor("https://cdn.example/e.png")->size, (graphics::Size{32, 32}));

  ImagePtr placeholder = Still();
  view->configure("not a url", placeholder);
  EXPECT_EQ(view->image(), placeholder);
  EXPECT_EQ(loader_->cancelCount(), 1u);
  EXPECT_EQ(loader_->requests().size(), 1u);
}

// Every listed name must resolve to a non-empty image once the assets are registered.
TEST(ChatAssetsTest, EveryNameHasAPicture) {
  RegisterChatAssets();
  for (std::string_view name : ChatAssetNames()) {
    ImagePtr image = image::ImageNamed(name);
    ASSERT_TRUE(image) << name;
    EXPECT_FALSE(image->isEmpty()) << name;
  }
  EXPECT_EQ(ChatAssetNames().size(), 19u);
}

}  // namespace
}  // namespace cvn
