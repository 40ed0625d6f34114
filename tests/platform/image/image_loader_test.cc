#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/foundation/run_loop.h"
#include "platform/image/codec.h"
#include "platform/image/decode_queue.h"
#include "platform/image/fake_image_loader.h"
#include "tests/platform/image/image_test_support.h"
#include "platform/image/network_image_loader.h"
#include "tests/support/http_test_support.h"
#include "tests/support/jpeg_scans.h"

namespace image::testing {
namespace {

using corvane::tools::UpdateServerFault;
using services::testing::kWait;
using namespace std::chrono_literals;

struct Result {
  bool finished = false;
  std::optional<ImageLoadError> error;
  graphics::ImagePtr image;
  bool onLoaderQueue = false;
  bool onMain = false;
};

UpdateServerFault Fault(UpdateServerFault::Kind kind) {
  UpdateServerFault fault;
  fault.kind = kind;
  return fault;
}

class ImageLoaderTest : public services::testing::HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    root_.write("big.png", *EncodePng(Ramp(64, 32)));
    root_.write("anim.gif", WriteGif(TwoFrames()));
    root_.write("page.png", "<html><body>moved</body></html>");
  }

  static GifRecipe TwoFrames() {
    GifRecipe recipe;
    recipe.frames = {SolidFrame(0, 0, 4, 4, 0), SolidFrame(0, 0, 4, 4, 1)};
    return recipe;
  }

  NetworkImageLoader::Config loaderConfig() const {
    NetworkImageLoader::Config config;
    config.timeout = 20s;
    return config;
  }

  std::shared_ptr<std::promise<Result>> start(
      NetworkImageLoader& loader,
      const std::string& address,
      ImageCachePolicy policy = ImageCachePolicy::kReturnCacheDataElseLoad,
      graphics::Size size = {8, 8},
      CancelImageLoad* cancel = nullptr) {
    auto pending = std::make_shared<std::promise<Result>>();
    auto queue = loader.queue();
    CancelImageLoad c =
        loader.load(address, policy, size, 1, false, ResizeMode::kCover,
                    [pending, queue](const std::optional<ImageLoadError>& error,
                                     graphics::ImagePtr image) {
                      Result r;
                      r.finished = true;
                      r.error = error;
                      r.image = std::move(image);
                      r.onLoaderQueue = queue->isCurrent();
                      r.onMain = foundation::IsMainThread();
                      pending->set_value(std::move(r));
                    });
    if (cancel)
      *cancel = c;
    return pending;
  }

  static Result await(const std::shared_ptr<std::promise<Result>>& pending) {
    auto future = pending->get_future();
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no completion within the limit";
      return {};
    }
    return future.get();
  }

  Result fetch(
      NetworkImageLoader& loader,
      const std::string& address,
      ImageCachePolicy policy = ImageCachePolicy::kReturnCacheDataElseLoad) {
    return await(start(loader, address, policy));
  }

  // Runs after every task queued on the loader's queue so far.
  static void drain(NetworkImageLoader& loader) {
    std::promise<void> done;
    loader.queue()->async([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }
};

TEST_F(ImageLoaderTest, OutcomesAgainstTheServer) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<UpdateServerFault> fault;
    std::optional<ImageLoadErrorKind> error;
    int status = 0;
  };
  UpdateServerFault delay = Fault(UpdateServerFault::Kind::kDelay);
  delay.delay = 5000ms;
  UpdateServerFault cut = Fault(UpdateServerFault::Kind::kCut);
  cut.cutAfter = 40;
  UpdateServerFault toFile = Fault(UpdateServerFault::Kind::kRedirect);
  toFile.location = "file://" + (root_.path() / "big.png").string();
  UpdateServerFault toImage = Fault(UpdateServerFault::Kind::kRedirect);
  toImage.location = "/big.png";
  UpdateServerFault status404 = Fault(UpdateServerFault::Kind::kStatus);
  status404.status = 404;
  const Case cases[] = {
      {"200 png", "/big.png", std::nullopt, std::nullopt},
      {"redirect to an image", "/hop.png", toImage, std::nullopt},
      {"404", "/missing.png", status404, ImageLoadErrorKind::kStatus, 404},
      {"delay beyond the time-out", "/slow.png", delay,
       ImageLoadErrorKind::kNetwork},
      {"cut body", "/cut.png", cut, ImageLoadErrorKind::kNetwork, 200},
      {"html instead of an image", "/page.png", std::nullopt,
       ImageLoadErrorKind::kDecode},
      {"html page served for an image", "/html.png",
       Fault(UpdateServerFault::Kind::kHtml), ImageLoadErrorKind::kDecode},
      {"redirect to file", "/sneaky.png", toFile,
       ImageLoadErrorKind::kUnsupportedUrl, 302},
  };
  root_.write("slow.png", *EncodePng(Ramp(4, 4)));
  root_.write("cut.png", *EncodePng(Ramp(64, 64)));
  root_.write("html.png", *EncodePng(Ramp(4, 4)));
  // The time-out case has a loader of its own with a short time-out; the
  // others keep the generous one, so a loaded machine cannot fail them.
  NetworkImageLoader loader(loaderConfig());
  NetworkImageLoader::Config hasty = loaderConfig();
  hasty.timeout = 1000ms;
  NetworkImageLoader hastyLoader(hasty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault)
      server_->setFault(c.path, *c.fault);
    Result r = fetch(c.path == "/slow.png" ? hastyLoader : loader, url(c.path));
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.onLoaderQueue);
    EXPECT_FALSE(r.onMain);
    if (c.error) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind, *c.error) << r.error->message;
      EXPECT_EQ(r.error->statusCode, c.status);
      EXPECT_FALSE(r.image);
    } else {
      ASSERT_FALSE(r.error) << r.error->message;
      ASSERT_TRUE(r.image);
      // 64 x 32 downsized to cover 8 x 8.
      EXPECT_EQ(r.image->pixelWidth(), 16);
      EXPECT_EQ(r.image->pixelHeight(), 8);
    }
  }
}

TEST_F(ImageLoaderTest, BodiesOverTheInputLimitAreRefused) {
  NetworkImageLoader::Config config = loaderConfig();
  config.limits.maxInputBytes = 100;
  NetworkImageLoader loader(config);
  Result r = fetch(loader, url("/big.png"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ImageLoadErrorKind::kTooLarge);
}

TEST_F(ImageLoaderTest, OnlyHttpAndHttpsAreFetched) {
  NetworkImageLoader loader(loaderConfig());
  const std::string file = "file://" + (root_.path() / "big.png").string();
  const char* refused[] = {
      "data:image/png;base64,iVBORw0KGgo=",
      "big.png",
      "/big.png",
      "javascript:alert(1)",
      "ftp://127.0.0.1/big.png",
      "",
  };
  std::vector<std::string> addresses(std::begin(refused), std::end(refused));
  addresses.push_back(file);
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Result r = fetch(loader, address);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ImageLoadErrorKind::kUnsupportedUrl);
    EXPECT_TRUE(r.onLoaderQueue);
  }
  EXPECT_TRUE(server_->requests().empty());

  // https goes to the network (and, with verification on, fails against a
  // plain-http port rather than being refused by scheme).
  const std::string https =
      "https://127.0.0.1:" + std::to_string(server_->port()) + "/big.png";
  Result tls = fetch(loader, https);
  ASSERT_TRUE(tls.error);
  EXPECT_EQ(tls.error->kind, ImageLoadErrorKind::kNetwork);
  // Plain http is not limited to loopback here (the HTTP client's default).
  EXPECT_FALSE(fetch(loader, url("/big.png")).error);
}

TEST_F(ImageLoaderTest, MemoryCacheServesWithoutARequest) {
  NetworkImageLoader loader(loaderConfig());
  Result first = fetch(loader, url("/big.png"));
  ASSERT_TRUE(first.image);
  Result again =
      fetch(loader, url("/big.png"), ImageCachePolicy::kUseProtocolCachePolicy);
  EXPECT_EQ(again.image, first.image);
  EXPECT_TRUE(again.onLoaderQueue);
  EXPECT_EQ(
      fetch(loader, url("/big.png"), ImageCachePolicy::kReturnCacheDataDontLoad)
          .image,
      first.image);
  EXPECT_EQ(server_->requestCount("/big.png"), 1);

  // Another size is another entry; reload always asks.
  EXPECT_EQ(await(start(loader, url("/big.png"),
                        ImageCachePolicy::kReturnCacheDataElseLoad, {4, 4}))
                .image->pixelHeight(),
            4);
  Result reloaded = fetch(loader, url("/big.png"),
                          ImageCachePolicy::kReloadIgnoringLocalCacheData);
  ASSERT_TRUE(reloaded.image);
  EXPECT_NE(reloaded.image, first.image);
  EXPECT_EQ(server_->requestCount("/big.png"), 3);

  Result miss = fetch(loader, url("/anim.gif"),
                      ImageCachePolicy::kReturnCacheDataDontLoad);
  ASSERT_TRUE(miss.error);
  EXPECT_EQ(miss.error->kind, ImageLoadErrorKind::kNotCached);
  EXPECT_EQ(server_->requestCount("/anim.gif"), 0);

  // Least recently used goes first once the bytes pass the capacity.
  ImageMemoryCache cache(3000);
  auto image = [] {
    return std::make_shared<graphics::Image>(16, 16);
  };  // ~1 KiB each
  cache.put("a", image());
  cache.put("b", image());
  cache.get("a");
  cache.put("c", image());
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("c"));
  cache.put("huge", std::make_shared<graphics::Image>(64, 64));
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_LE(cache.usage(), cache.capacity());
}

TEST_F(ImageLoaderTest, GifsComeBackAnimated) {
  NetworkImageLoader loader(loaderConfig());
  Result r = fetch(loader, url("/anim.gif"));
  ASSERT_TRUE(r.image && r.image->animation());
  EXPECT_EQ(r.image->animation()->frames.size(), 2u);
  // Animations keep their size.
  EXPECT_EQ(r.image->pixelWidth(), 4);
}

TEST_F(ImageLoaderTest, CancelledLoadsCompleteNothing) {
  server_->setFault("/held.png", Fault(UpdateServerFault::Kind::kHold));
  root_.write("held.png", *EncodePng(Ramp(4, 4)));
  auto loader = std::make_unique<NetworkImageLoader>(loaderConfig());
  CancelImageLoad cancel;
  auto pending =
      start(*loader, url("/held.png"),
            ImageCachePolicy::kReturnCacheDataElseLoad, {8, 8}, &cancel);
  ASSERT_TRUE(server_->waitForRequest("/held.png", kWait));
  cancel();
  cancel();  // again: harmless
  server_->release("/held.png");
  // A refusal and a cache hit are queued at once; cancelled while they
  // wait behind a blocked queue, they never complete.
  ASSERT_TRUE(fetch(*loader, url("/big.png")).image);
  std::promise<void> block;
  std::shared_future<void> blocked = block.get_future().share();
  loader->queue()->async([blocked] { blocked.wait_for(kWait); });
  CancelImageLoad cancelRefusal;
  auto refused =
      start(*loader, "file:///etc/hostname",
            ImageCachePolicy::kReturnCacheDataElseLoad, {8, 8}, &cancelRefusal);
  CancelImageLoad cancelHit;
  auto hit =
      start(*loader, url("/big.png"),
            ImageCachePolicy::kReturnCacheDataElseLoad, {8, 8}, &cancelHit);
  cancelRefusal();
  cancelHit();
  block.set_value();
  drain(*loader);
  EXPECT_EQ(pending->get_future().wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(refused->get_future().wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(hit->get_future().wait_for(0s), std::future_status::timeout);

  // A loader that goes away completes nothing of what it still runs.
  server_->setFault("/held2.png", Fault(UpdateServerFault::Kind::kHold));
  root_.write("held2.png", *EncodePng(Ramp(4, 4)));
  auto orphan = start(*loader, url("/held2.png"));
  ASSERT_TRUE(server_->waitForRequest("/held2.png", kWait));
  auto queue = loader->queue();
  loader.reset();
  server_->release("/held2.png");
  std::promise<void> flushed;
  queue->async([&] { flushed.set_value(); });
  ASSERT_EQ(flushed.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(orphan->get_future().wait_for(0s), std::future_status::timeout);
}

// Four images on a host that sends nothing, one on another host.
TEST_F(ImageLoaderTest, AStalledHostHoldsBackNoOtherHost) {
  NetworkImageLoader::Config config = loaderConfig();
  config.stallTimeout = 500ms;
  NetworkImageLoader loader(config);
  std::vector<std::shared_ptr<std::promise<Result>>> stalled;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/stalled" + std::to_string(i) + ".png";
    root_.write(path.substr(1), *EncodePng(Ramp(4, 4)));
    server_->setFault(path, Fault(UpdateServerFault::Kind::kHold));
    stalled.push_back(start(loader, url(path)));
  }
  ASSERT_TRUE(server_->waitForRequest("/stalled0.png", kWait));
  // The same server under another name is another host.
  const std::string other =
      "http://localhost:" + std::to_string(server_->port()) + "/big.png";
  Result r = fetch(loader, other);
  EXPECT_TRUE(r.image) << (r.error ? r.error->message : "");
  // Each stalled load gives up at the limit, and the ones that waited for
  // a slot of their host are then asked for.
  for (const auto& pending : stalled) {
    Result s = await(pending);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->kind, ImageLoadErrorKind::kNetwork) << s.error->message;
  }
  EXPECT_EQ(server_->requestCount("/stalled3.png"), 1);
  for (int i = 0; i < 4; ++i)
    server_->release("/stalled" + std::to_string(i) + ".png");
}

// Two hosts that trickle 3 bytes a second, two images each: never silent,
// so the stall limit alone would let them hold every slot until the
// time-out. An image from a third origin takes the slot kept for an idle
// origin: its request goes out while they still trickle (a loaded machine
// may take longer over the rest of its load than they take to give up);
// they give up at the rate limit, long before the time-out.
TEST_F(ImageLoaderTest, TricklingHostsHoldBackNoOtherOrigin) {
  NetworkImageLoader::Config config = loaderConfig();
  config.timeout = 60s;  // past every wait here: only the rate can end them
  config.stallTimeout = 2s;
  NetworkImageLoader loader(config);
  UpdateServerFault trickle = Fault(UpdateServerFault::Kind::kRate);
  trickle.bytesPerSecond = 3;
  const std::string port = std::to_string(server_->port());
  std::vector<std::future<Result>> trickling;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (int i = 0; i < 2; ++i) {
      const std::string path = "/trickle-" + std::string(host) + std::to_string(i) + ".png";
      root_.write(path.substr(1), *EncodePng(Ramp(32, 32)));
      server_->setFault(path, trickle);
      trickling.push_back(start(loader, "http://" + std::string(host) + ":" + port + path)->get_future());
    }
  }
  ASSERT_TRUE(server_->waitForRequest("/trickle-127.0.0.10.png", kWait));
  ASSERT_TRUE(server_->waitForRequest("/trickle-localhost0.png", kWait));

  // The same files on another port: a third origin.
  corvane::tools::UpdateServerOptions options;
  options.root = root_.path().string();
  corvane::tools::UpdateServer third(options);
  std::string error;
  ASSERT_TRUE(third.start(&error)) << error;
  auto other = start(loader, third.baseUrl() + "/big.png");
  ASSERT_TRUE(third.waitForRequest("/big.png", kWait));
  for (auto& pending : trickling)
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  Result r = await(other);
  EXPECT_TRUE(r.image) << (r.error ? r.error->message : "");

  for (auto& pending : trickling) {
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    Result t = pending.get();
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->kind, ImageLoadErrorKind::kNetwork);
    EXPECT_NE(t.error->message.find("too slow"), std::string::npos) << t.error->message;
  }
}

// Thirty frames of 4096 x 4096 are a few hundred bytes to send and a full
// canvas each to compose: the GIF comes back as its first frame, and an
// image of another host asked for after it does not wait for its decode.
TEST_F(ImageLoaderTest, ALargeAnimationHoldsBackNoOtherImage) {
  GifRecipe recipe;
  recipe.width = recipe.height = 4096;
  for (int i = 0; i < 30; ++i)
    recipe.frames.push_back(SolidFrame(i * 8, i * 8, 8, 8, uint8_t(i % 4)));
  root_.write("huge.gif", WriteGif(recipe));
  NetworkImageLoader loader(loaderConfig());
  std::future<Result> huge =
      start(loader, url("/huge.gif"), ImageCachePolicy::kReturnCacheDataElseLoad, {40, 40})
          ->get_future();
  ASSERT_TRUE(server_->waitForRequest("/huge.gif", kWait));
  const std::string other = "http://localhost:" + std::to_string(server_->port()) + "/big.png";
  Result small = fetch(loader, other);
  EXPECT_TRUE(small.image) << (small.error ? small.error->message : "");
  EXPECT_EQ(huge.wait_for(0s), std::future_status::timeout);

  // Its decode is the slow part on purpose: on a starved core (or under a
  // sanitizer) it outlasts any usual wait, and every load completes once.
  // The deadline only keeps a lost completion from hanging the run.
  ASSERT_EQ(huge.wait_for(240s), std::future_status::ready);
  Result r = huge.get();
  ASSERT_TRUE(r.image) << (r.error ? r.error->message : "");
  EXPECT_FALSE(r.image->animation());
  EXPECT_EQ(r.image->pixelWidth(), 40);
  EXPECT_TRUE(r.onLoaderQueue);
}

// Two GIFs that each cost a full 4096 x 4096 canvas to compose, then a small
// picture: it takes the decode slot kept for small ones and arrives while
// both GIFs still decode or wait. It is asked for once both GIFs are in the
// decode queue and it has started what it may, so a queue that let both
// decode at once would leave it waiting.
TEST_F(ImageLoaderTest, TwoLargeAnimationsHoldBackNoSmallPicture) {
  GifRecipe recipe;
  recipe.width = recipe.height = 4096;
  for (int i = 0; i < 30; ++i)
    recipe.frames.push_back(SolidFrame(i * 8, i * 8, 8, 8, uint8_t(i % 4)));
  const std::string gif = WriteGif(recipe);
  root_.write("huge0.gif", gif);
  root_.write("huge1.gif", gif);
  root_.write("dot.png", *EncodePng(Ramp(4, 4)));
  NetworkImageLoader loader(loaderConfig());
  std::vector<std::future<Result>> huge;
  for (const char* path : {"/huge0.gif", "/huge1.gif"}) {
    huge.push_back(
        start(loader, url(path), ImageCachePolicy::kReturnCacheDataElseLoad, {40, 40})->get_future());
    ASSERT_TRUE(server_->waitForRequest(path, kWait));
  }
  const auto settled = [&] {
    const DecodeQueue::Occupancy now = loader.decodeQueue().occupancy();
    return now.waiting + size_t(now.decoding) == 2 && now.slots == now.decoding;
  };
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       !settled() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(settled());
  Result small = fetch(loader, url("/dot.png"));
  EXPECT_TRUE(small.image) << (small.error ? small.error->message : "");
  for (auto& pending : huge)
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  // Two of these decodes one after the other take seconds alone under the
  // thread sanitizer, and several times that on a busy machine: here only
  // that they end matters.
  for (auto& pending : huge) {
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(pending.get().image);
  }
}

// A decode that runs far past the pace of its work is refused: its load
// fails once, with the decoder's reason, and the pictures after it decode.
TEST_F(ImageLoaderTest, ADecodeFarPastItsPaceFailsItsLoadOnce) {
  root_.write("photo.jpg", corvane::testing::CodedJpeg(256, 256, true, true));
  // While `ahead` is set, each read of the decodes' clock is ten seconds on.
  auto ahead = std::make_shared<std::atomic<bool>>(true);
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  NetworkImageLoader::Config config = loaderConfig();
  config.decodeCpuClock = [ahead, now] {
    return std::chrono::nanoseconds(*ahead ? now->fetch_add(10'000'000'000) : now->load());
  };
  NetworkImageLoader loader(config);
  std::future<Result> refused = start(loader, url("/photo.jpg"))->get_future();
  ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
  Result r = refused.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ImageLoadErrorKind::kDecode);
  EXPECT_EQ(r.error->message, "jpeg: decode ran past its budget");
  EXPECT_FALSE(r.image);
  EXPECT_TRUE(r.onLoaderQueue);

  *ahead = false;
  Result again = fetch(loader, url("/photo.jpg"), ImageCachePolicy::kReloadIgnoringLocalCacheData);
  EXPECT_TRUE(again.image) << (again.error ? again.error->message : "");
  Result other = fetch(loader, url("/big.png"));
  EXPECT_TRUE(other.image) << (other.error ? other.error->message : "");
}

TEST_F(ImageLoaderTest, LoadsOfOneAddressShareTheDownload) {
  server_->setFault("/big.png", Fault(UpdateServerFault::Kind::kHold));
  NetworkImageLoader loader(loaderConfig());
  std::vector<std::shared_ptr<std::promise<Result>>> eight, four;
  CancelImageLoad cancel;
  for (int i = 0; i < 20; ++i) {
    eight.push_back(start(loader, url("/big.png")));
    four.push_back(start(loader, url("/big.png"),
                         ImageCachePolicy::kReloadIgnoringLocalCacheData,
                         {4, 4}, i == 0 ? &cancel : nullptr));
  }
  ASSERT_TRUE(server_->waitForRequest("/big.png", kWait));
  cancel();  // the others still get theirs
  server_->release("/big.png");
  graphics::ImagePtr first;
  for (const auto& pending : eight) {
    Result r = await(pending);
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.image->pixelHeight(), 8);
    // Decoded once for every load of that size.
    if (!first)
      first = r.image;
    EXPECT_EQ(r.image, first);
  }
  for (size_t i = 1; i < four.size(); ++i) {
    Result r = await(four[i]);
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.image->pixelHeight(), 4);
  }
  drain(loader);
  EXPECT_EQ(four[0]->get_future().wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(server_->requestCount("/big.png"), 1);

  // Once it has ended, the next load asks again.
  server_->clearFault("/big.png");
  EXPECT_TRUE(fetch(loader, url("/big.png"),
                    ImageCachePolicy::kReloadIgnoringLocalCacheData)
                  .image);
  EXPECT_EQ(server_->requestCount("/big.png"), 2);
}

TEST_F(ImageLoaderTest, PartialContentIsNotAnImage) {
  server_->setFault("/big.png", Fault(UpdateServerFault::Kind::kPartial));
  NetworkImageLoader loader(loaderConfig());
  Result r = fetch(loader, url("/big.png"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ImageLoadErrorKind::kStatus);
  EXPECT_EQ(r.error->statusCode, 206);
  EXPECT_FALSE(r.image);
}

// Ten 8-frame GIFs for 40 x 40 points held every frame at full size (1.3 GiB
// for ten of 2000 x 2000; these are smaller, so the test stays quick under
// the sanitizers).
TEST_F(ImageLoaderTest, AnimationsAreFittedToTheSizeAskedFor) {
  GifRecipe recipe;
  recipe.width = recipe.height = 1000;
  recipe.frames.push_back(SolidFrame(0, 0, 1000, 1000, 0));
  for (int i = 1; i < 8; ++i)
    recipe.frames.push_back(SolidFrame(i * 8, i * 8, 8, 8, uint8_t(i % 4)));
  const std::string gif = WriteGif(recipe);
  NetworkImageLoader loader(loaderConfig());
  std::vector<std::shared_ptr<std::promise<Result>>> pending;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "large" + std::to_string(i) + ".gif";
    root_.write(name, gif);
    pending.push_back(start(loader, url("/" + name),
                            ImageCachePolicy::kReturnCacheDataElseLoad, {40, 40}));
  }
  size_t held = 0;
  for (const auto& p : pending) {
    Result r = await(p);
    ASSERT_TRUE(r.image && r.image->animation());
    EXPECT_EQ(r.image->animation()->frames.size(), 8u);
    EXPECT_EQ(r.image->pixelWidth(), 40);
    held += r.image->memoryCost();
  }
  EXPECT_LT(held, 1024u * 1024) << held / 1024 << " KiB";
}

TEST(ImageLoaderFakeTest, TestsCompleteOnTheirQueue) {
  FakeImageLoader loader;
  std::atomic<int> calls{0};
  std::promise<bool> onQueue;
  auto queue = foundation::Queue::Serial("fake-loader-test");
  auto completion = [&](const std::optional<ImageLoadError>& error,
                        graphics::ImagePtr image) {
    ++calls;
    onQueue.set_value(queue->isCurrent() && !error && image);
  };
  CancelImageLoad first = loader.load(
      "https://cdn.example/a.png", ImageCachePolicy::kReturnCacheDataElseLoad,
      {40, 40}, 3, false, ResizeMode::kCover, completion);
  CancelImageLoad second = loader.load(
      "https://cdn.example/b.png", ImageCachePolicy::kUseProtocolCachePolicy,
      {10, 10}, 2, true, ResizeMode::kContain, [&](auto&, auto) { ++calls; });
  ASSERT_EQ(loader.pending().size(), 2u);
  auto a = loader.pendingFor("https://cdn.example/a.png");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, (graphics::Size{40, 40}));
  EXPECT_EQ(a->scale, 3);
  EXPECT_EQ(a->cachePolicy, ImageCachePolicy::kReturnCacheDataElseLoad);
  EXPECT_TRUE(
      loader.complete(a->id, std::make_shared<graphics::Image>(1, 1), queue));
  auto done = onQueue.get_future();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(loader.complete(a->id, nullptr));  // not pending any more

  second();
  second();
  first();  // after completion: nothing to stop
  EXPECT_EQ(loader.cancelCount(), 1u);
  EXPECT_FALSE(loader.fail(loader.requests()[1].id, ImageLoadError{}));
  EXPECT_TRUE(loader.pending().empty());

  // Cancelled while its completion waits on the queue: never runs.
  std::promise<void> gate;
  std::shared_future<void> gated = gate.get_future().share();
  queue->async([gated] { gated.wait_for(kWait); });
  CancelImageLoad third = loader.load(
      "https://cdn.example/c.png", ImageCachePolicy::kUseProtocolCachePolicy,
      {1, 1}, 1, false, ResizeMode::kCover, [&](auto&, auto) { ++calls; });
  EXPECT_TRUE(
      loader.fail(loader.pending().front().id, ImageLoadError{}, queue));
  third();
  gate.set_value();
  std::promise<void> flushed;
  queue->async([&] { flushed.set_value(); });
  ASSERT_EQ(flushed.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(loader.cancelCount(), 2u);

  // The shared loader is the one set, until it is reset to the default.
  auto fake = std::make_shared<FakeImageLoader>();
  SetSharedImageLoader(fake);
  EXPECT_EQ(SharedImageLoader(), fake);
  SetSharedImageLoader(nullptr);
}

}  // namespace
}  // namespace image::testing
