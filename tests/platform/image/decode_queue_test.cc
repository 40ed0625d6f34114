#include "platform/image/decode_queue.h"
#include "platform/image/network_image_loader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/image/image_test_support.h"
#include "tests/support/jpeg_scans.h"

namespace image::testing {
namespace {

using namespace std::chrono_literals;

// Tasks that record their start and then wait until the test lets them
// end. Drains run on threads of the fixture's own, held back until go().
// Time stands still unless a test moves it.
class DecodeQueueTest : public ::testing::Test {
 protected:
  static constexpr foundation::Duration kMaxWait = 1s;

  ~DecodeQueueTest() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      releaseAll_ = true;
    }
    changed_.notify_all();
    go();
    for (auto& thread : threads_)
      thread.join();
  }

  std::shared_ptr<DecodeQueue> make(int width) {
    return std::make_shared<DecodeQueue>(width, kMaxWait, [this](foundation::Task drain) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++drains_;
      foundation::Task counted = [this, drain = std::move(drain)] {
        drain();
        std::lock_guard<std::mutex> lock(mutex_);
        ++drainsEnded_;
        changed_.notify_all();
      };
      if (live_)
        threads_.emplace_back(std::move(counted));
      else
        held_.push_back(std::move(counted));
    });
  }

  // Starts the drains asked for so far, and every later one at once.
  void go() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = true;
    for (auto& drain : held_)
      threads_.emplace_back(std::move(drain));
    held_.clear();
  }

  void add(const std::shared_ptr<DecodeQueue>& queue, DecodeKind kind, const std::string& name,
           size_t cost = 0) {
    DecodeQueue::add(queue, kind, cost, [this, name] {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.push_back(name);
      ++inTask_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return releaseAll_ || released_.count(name); });
      --inTask_;
    });
  }

  // Every drain asked for runs a task or has given its slot back: nothing
  // more starts until the test acts. Under mutex_.
  bool settled() const { return held_.empty() && drains_ - drainsEnded_ == inTask_; }

  // Waits until `count` tasks have started and the drains have settled;
  // the names of those started, in order of start.
  std::vector<std::string> started(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return started_.size() >= count && settled(); }))
        << started_.size() << " of " << count << " started";
    return started_;
  }

  // Waits until every drain has ended.
  void drained() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return drains_ == drainsEnded_; }));
  }

  void release(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_.insert(name);
    }
    changed_.notify_all();
  }

  foundation::ScopedFakeClock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  bool releaseAll_ = false;
  bool live_ = false;
  int drains_ = 0, drainsEnded_ = 0, inTask_ = 0;
  std::vector<foundation::Task> held_;
  std::vector<std::thread> threads_;
};

constexpr DecodeKind kSmall = DecodeKind::kSmall, kLarge = DecodeKind::kLarge,
                     kAnim = DecodeKind::kAnimation;

// Everything is queued before any drain runs: what starts first, then one
// release after another, each letting exactly the next one start.
TEST_F(DecodeQueueTest, CheapestKindFirstWithASlotKeptForSmall) {
  struct Case {
    const char* what;
    int width;
    std::vector<std::pair<DecodeKind, std::string>> added;
    std::set<std::string> first;
    std::vector<std::pair<std::string, std::string>> releaseThenStarts;
  };
  const Case cases[] = {
      {"a small picture passes a large one", 2,
       {{kLarge, "L1"}, {kLarge, "L2"}, {kSmall, "S"}},
       {"L1", "S"},
       {{"L1", "L2"}}},
      {"ten animations, then a small picture", 2,
       {{kAnim, "A1"}, {kAnim, "A2"}, {kAnim, "A3"}, {kAnim, "A4"}, {kAnim, "A5"},
        {kAnim, "A6"}, {kAnim, "A7"}, {kAnim, "A8"}, {kAnim, "A9"}, {kAnim, "A10"},
        {kSmall, "S"}},
       {"A1", "S"},
       {{"A1", "A2"}, {"A2", "A3"}, {"A3", "A4"}, {"A4", "A5"}, {"A5", "A6"},
        {"A6", "A7"}, {"A7", "A8"}, {"A8", "A9"}, {"A9", "A10"}}},
      {"a still passes waiting animations", 2,
       {{kAnim, "A1"}, {kAnim, "A2"}, {kLarge, "L"}, {kSmall, "S"}},
       {"L", "S"},
       {{"L", "A1"}, {"A1", "A2"}}},
      {"small ones in order, large ones in all slots but one", 3,
       {{kLarge, "L1"}, {kLarge, "L2"}, {kLarge, "L3"}, {kSmall, "S1"}, {kSmall, "S2"}},
       {"S1", "S2", "L1"},
       {{"S1", "L2"}, {"L1", "L3"}}},
      {"large ones alone leave the kept slot free", 2,
       {{kLarge, "L1"}, {kAnim, "A1"}},
       {"L1"},
       {{"L1", "A1"}}},
      {"one slot: none kept, the order holds", 1,
       {{kAnim, "A1"}, {kAnim, "A2"}, {kLarge, "L"}, {kSmall, "S"}},
       {"S"},
       {{"S", "L"}, {"L", "A1"}, {"A1", "A2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_.clear();
      released_.clear();
      live_ = false;
    }
    auto queue = make(c.width);
    for (const auto& [kind, name] : c.added)
      add(queue, kind, name);
    go();
    std::vector<std::string> now = started(c.first.size());
    EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), c.first);
    for (const auto& [done, next] : c.releaseThenStarts) {
      release(done);
      const size_t before = now.size();
      now = started(before + 1);
      ASSERT_EQ(now.size(), before + 1);
      ASSERT_EQ(now.back(), next);
    }
    for (const auto& [kind, name] : c.added)
      release(name);
    drained();
  }
}

// The kept slot: a small picture that arrives while a large decode runs
// starts at once, ahead of the large one that came before it and whose
// drain has already looked for work.
TEST_F(DecodeQueueTest, ASmallPictureArrivingLaterStartsBesideALargeDecode) {
  auto queue = make(2);
  go();
  add(queue, kAnim, "A1");
  started(1);
  add(queue, kAnim, "A2");
  EXPECT_EQ(started(1).size(), 1u);
  add(queue, kSmall, "S");
  EXPECT_EQ(started(2), (std::vector<std::string>{"A1", "S"}));
  release("S");
  release("A1");
  EXPECT_EQ(started(3).back(), "A2");
}

// Small pictures arriving without pause keep both slots busy: a large one
// waits for them until it is overdue, then takes the next slot it may, and
// the kept slot still goes to the small ones.
TEST_F(DecodeQueueTest, ALargeDecodeWaitsAtMostTheBoundBehindSmallOnes) {
  auto queue = make(2);
  go();
  add(queue, kSmall, "S1");
  add(queue, kSmall, "S2");
  started(2);
  add(queue, kLarge, "L1");
  add(queue, kAnim, "A1");
  for (const char* name : {"S3", "S4", "S5"})
    add(queue, kSmall, name);
  release("S1");
  EXPECT_EQ(started(3).back(), "S3");
  clock_.advance(kMaxWait);
  release("S2");
  EXPECT_EQ(started(4).back(), "L1");
  release("S3");
  EXPECT_EQ(started(5).back(), "S4");
  release("L1");
  EXPECT_EQ(started(6).back(), "A1");
  EXPECT_EQ(started(6).size(), 6u);
}

// A stranger's batch of expensive large pictures, then a photo: once the
// decode running ends the photo goes, overdue as the whole batch is, and
// the batch goes on in its order.
TEST_F(DecodeQueueTest, LargeDecodesGoCheapestFirst) {
  auto queue = make(2);
  go();
  for (int i = 1; i <= 10; ++i)
    add(queue, kLarge, "H" + std::to_string(i), 1000);
  EXPECT_EQ(started(1).back(), "H1");
  add(queue, kLarge, "P", 10);
  clock_.advance(kMaxWait);
  release("H1");
  EXPECT_EQ(started(2).back(), "P");
  release("P");
  EXPECT_EQ(started(3).back(), "H2");
  release("H2");
  EXPECT_EQ(started(4).back(), "H3");
}

// Overdue, an animation still does not pass a still asked after it, however
// the two cost.
TEST_F(DecodeQueueTest, AnOverdueAnimationGoesAfterAStill) {
  auto queue = make(2);
  go();
  add(queue, kAnim, "A1", 100);
  EXPECT_EQ(started(1).back(), "A1");
  add(queue, kAnim, "A2", 100);
  clock_.advance(kMaxWait);
  add(queue, kLarge, "L", 1000000);
  release("A1");
  EXPECT_EQ(started(2).back(), "L");
  release("L");
  EXPECT_EQ(started(3).back(), "A2");
}

TEST(DecodeCostTest, ReadFromTheHeaders) {
  GifRecipe animation;
  animation.width = animation.height = 64;
  animation.frames = {SolidFrame(0, 0, 64, 64, 0), SolidFrame(0, 0, 8, 8, 1),
                      SolidFrame(0, 0, 8, 8, 2)};
  DecodeOptions fitted;
  fitted.targetPixels = {16, 16};
  DecodeOptions bounded = fitted;
  bounded.limits.maxComposedPixels = 64 * 64 * 2;  // two canvases: first frame only
  struct Case {
    const char* what;
    std::string data;
    DecodeOptions options;
    size_t pixels, frames;
  };
  const Case cases[] = {
      {"png", *EncodePng(Ramp(30, 20)), {}, 600, 1},
      {"jpeg", *EncodeJpeg(Ramp(30, 20), 0.8), {}, 600, 1},
      {"gif animation", WriteGif(animation), fitted, 64 * 64 * 3, 3},
      {"gif over the bound", WriteGif(animation), bounded, 64 * 64, 1},
      {"not an image", "hello", {}, 0, 0},
      {"cut png", EncodePng(Ramp(30, 20))->substr(0, 20), {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeCost cost = EstimateDecodeCost(c.data, c.options);
    EXPECT_EQ(cost.pixels, c.pixels);
    EXPECT_EQ(cost.frames, c.frames);
  }
  EXPECT_EQ(ClassifyDecode({100, 1}, 100), DecodeKind::kSmall);
  EXPECT_EQ(ClassifyDecode({101, 1}, 100), DecodeKind::kLarge);
  EXPECT_EQ(ClassifyDecode({101, 2}, 100), DecodeKind::kAnimation);
}

// A JPEG's cost counts its scans, and is read past whatever libjpeg skips
// between segments; what the walk cannot follow costs the most the limits
// allow, never nothing.
TEST(DecodeCostTest, JpegMarkersAreWalkedAsTheDecoderWalksThem) {
  using corvane::testing::AfterSegment;
  using corvane::testing::ScannedJpeg;
  const std::string baseline = ScannedJpeg(64, 64, 1), ten = ScannedJpeg(64, 64, 10),
                    many = ScannedJpeg(64, 64, 499);
  const size_t pixels = 64 * 64;
  const DecodeOptions options;
  const size_t tenCost = EstimateDecodeCost(ten, options).pixels,
               manyCost = EstimateDecodeCost(many, options).pixels;
  EXPECT_GT(tenCost, pixels);
  EXPECT_GT(manyCost, 10 * tenCost);
  const size_t worst = EstimateDecodeCost(AfterSegment(ten, 0xDB, "\xFF\x02"), options).pixels;
  EXPECT_GE(worst, size_t(options.limits.maxWidth) * size_t(options.limits.maxHeight));
  EXPECT_EQ(ClassifyDecode({worst, 1}, NetworkImageLoader::Config{}.smallDecodePixels), DecodeKind::kLarge);
  // Past any file the limits let through.
  EXPECT_GT(worst, EstimateDecodeCost(corvane::testing::RefinedJpeg(4096, 64, true), options).pixels * 64);
  struct Case {
    const char* what;
    std::string data;
    size_t pixels;
    bool decodes;
  };
  const Case cases[] = {
      {"baseline", baseline, pixels, true},
      {"a stray byte after the tables", AfterSegment(many, 0xDB, std::string(1, '\0')), manyCost, true},
      {"stray bytes and fill before a marker", AfterSegment(ten, 0xC4, "ab\xFF\xFF"), tenCost, true},
      {"a stuffed zero between segments", AfterSegment(ten, 0xC0, std::string("\xFF\x00", 2)), tenCost, true},
      {"an unknown marker", AfterSegment(ten, 0xDB, "\xFF\x02"), worst, false},
      {"a second start of image", AfterSegment(ten, 0xDB, "\xFF\xD8"), worst, false},
      {"a comment shorter than its length field", AfterSegment(ten, 0xDB, std::string("\xFF\xFE\x00\x01", 4)),
       tenCost, true},
      {"a table shorter than its length field", AfterSegment(ten, 0xDB, std::string("\xFF\xDD\x00\x01", 4)),
       worst, false},
      {"cut before the frame", baseline.substr(0, 20), worst, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeCost cost = EstimateDecodeCost(c.data, options);
    EXPECT_EQ(cost.pixels, c.pixels);
    EXPECT_EQ(cost.frames, 1u);
    std::string error;
    graphics::ImagePtr image = DecodeImage(c.data, options, &error);
    EXPECT_EQ(bool(image), c.decodes) << error;
    if (image) {
      EXPECT_EQ(image->pixelWidth(), 64);
    }
  }
}

// A JPEG costs what libjpeg decodes: every scan's blocks and coefficient
// band, arithmetic coding at its weight, whatever few bytes the data takes.
// The estimate the loader queues by and the work counted as the decode runs
// agree. Refinement scans over every coefficient, arithmetic-coded, cost
// far more than an honest photo; honest photos keep their class.
TEST(DecodeCostTest, JpegScansCostWhatLibjpegDecodes) {
  using corvane::testing::CodedJpeg;
  using corvane::testing::RefinedJpeg;
  using corvane::testing::ScannedJpeg;
  const DecodeOptions options;
  auto costOf = [&](const std::string& data) { return EstimateDecodeCost(data, options).pixels; };
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"baseline", CodedJpeg(61, 45, false, false)},
      {"baseline, arithmetic", CodedJpeg(61, 45, false, true)},
      {"progressive", CodedJpeg(61, 45, true, false)},
      {"progressive, arithmetic", CodedJpeg(61, 45, true, true)},
      {"grey, 499 scans", ScannedJpeg(61, 45, 499)},
      {"refined coefficients", RefinedJpeg(61, 45, false)},
      {"refined coefficients, arithmetic", RefinedJpeg(61, 45, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeWork work;
    DecodeOptions counted;
    counted.work = &work;
    counted.targetPixels = {8, 8};
    std::string error;
    ASSERT_TRUE(DecodeImage(c.data, counted, &error)) << error;
    EXPECT_EQ(work.pixels, costOf(c.data));
  }
  EXPECT_EQ(costOf(cases[0].data), 61u * 45u);
  // Decoded here six to ten times slower than Huffman-coded.
  EXPECT_GT(costOf(cases[1].data), 5 * costOf(cases[0].data));
  EXPECT_GT(costOf(RefinedJpeg(256, 256, true)), 4 * costOf(CodedJpeg(256, 256, true, false)));
  const size_t small = NetworkImageLoader::Config{}.smallDecodePixels;
  struct Class {
    const char* what;
    std::string data;
    DecodeKind kind;
  };
  const Class classes[] = {
      {"refined coefficients of 896 x 896, arithmetic", RefinedJpeg(896, 896, true), DecodeKind::kLarge},
      {"a baseline photo at the small bound", CodedJpeg(2048, 2048, false, false), DecodeKind::kSmall},
      {"a progressive photo of 1024 x 1024", CodedJpeg(1024, 1024, true, false), DecodeKind::kSmall},
      {"a progressive 1080p photo", CodedJpeg(1920, 1080, true, false), DecodeKind::kLarge},
  };
  for (const Class& c : classes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassifyDecode({costOf(c.data), 1}, small), c.kind);
  }
}

}  // namespace
}  // namespace image::testing
