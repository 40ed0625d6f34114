// "ImageManager" through the script driver: real temporary files, real
// libjpeg and libpng, the photo library and crop screen stand-ins.
#include "app/modules/image_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/foundation/base64.h"
#include "platform/image/codec.h"
#include "platform/services/photo_library.h"
#include "platform/ui/application.h"
#include "platform/ui/image_crop_view_controller.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "tests/app/promise_driver_fixture.h"

namespace cvn {
namespace {

using foundation::MakeArray;
using foundation::Value;

// Reads the whole file as binary. A path that cannot be opened yields an empty string, so a wrong
// path shows up as a byte mismatch rather than a crash.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An opaque gradient of `width` x `height` pixels as JPEG bytes.
std::string JpegOf(int width, int height) {
  // Pixels are 4 bytes each (RGBA). x and y are cast to uint8_t, so they wrap past 255: pixel
  // (300, 5) gets red 44 and green 5. Alpha 255, together with setHasAlpha(false), keeps the image
  // opaque.
  graphics::Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 128;
      p[3] = 255;
    }
  }
  image.setHasAlpha(false);
  return *image::EncodeJpeg(image, 0.9);
}

// The photo library is installed before StartBridge, so the module finds it when the bridge
// starts. TearDown removes the name-suffix hook, waits for any crop screen to finish dismissing,
// stops the bridge, and only then clears the library.
class ImageManagerTest : public testing::PromiseDriverFixture {
 protected:
  void SetUp() override {
    services::PhotoLibrary::SetShared(library_);
    StartBridge({"ImageManager"});
  }
  void TearDown() override {
    // Removes the suffix hook set in AStaleTemporaryFileIsNeverReturned, so later tests get
    // generated suffixes again.
    CVNImageManager::SetTemporaryNameSuffixForTesting(nullptr);
    if (window_) {
      // Let an animated dismissal finish before the window goes.
      foundation::RunLoop::Main()->runUntil(
          [&] { return !window_->rootViewController()->presentedViewController(); }, kLimit);
    }
    PromiseDriverFixture::TearDown();
    services::PhotoLibrary::SetShared(nullptr);
  }
  // An asset backed by a file holding `bytes`.
  std::string AddAsset(const std::string& name, const std::string& bytes) {
    // The asset's file lives in the fixture's temp_ folder. The returned URI is what the module
    // methods accept.
    std::filesystem::path file = temp_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return library_->addAsset(file);
  }
  // The crop screen needs a visible window with a root controller to present from. window_ is kept
  // so that TearDown can wait for the screen's dismissal.
  std::shared_ptr<ui::ViewController> PresentingRoot() {
    window_ = ui::Make<ui::Window>();
    window_->setRootViewController(ui::Make<ui::ViewController>());
    window_->makeKeyAndVisible();
    return window_->rootViewController();
  }
  // The crop screen the root presents, once it does.
  std::shared_ptr<ui::ImageCropViewController> WaitForCropper() {
    std::shared_ptr<ui::ImageCropViewController> cropper;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          // A cropper that is already being dismissed is skipped, so a case never picks up the
          // screen left over from the case before. On timeout the result is null or a dismissing
          // cropper, and the caller's ASSERT fails.
          cropper = std::dynamic_pointer_cast<ui::ImageCropViewController>(
              window_->rootViewController()->presentedViewController());
          return cropper && !cropper->isBeingDismissed();
        },
        kLimit);
    return cropper;
  }

  std::shared_ptr<services::PhotoLibrary> library_ = std::make_shared<services::PhotoLibrary>();
  std::shared_ptr<ui::Window> window_;
};

// Matches "temp", the counter digits, "_", a lowercase hex suffix and then ".jpg" or ".gif".
const std::regex kTempName(R"(temp[0-9]+_[0-9a-f]+\.(jpg|gif))");

// Wrapped base64 (CR LF and LF breaks, a stray space) writes the same bytes
// as the plain text; each call gets a file of its own with its extension.
TEST_F(ImageManagerTest, Base64BecomesAFileOfExactlyThoseBytes) {
  const std::string bytes = JpegOf(40, 30);
  const std::string plain = foundation::Base64Encode(bytes);
  // The CR LF form breaks the text every 64 characters. Removing each '\r' turns it into the
  // LF-only form.
  const std::string crlf = foundation::Base64Encode(bytes, foundation::Base64Lines::kCrLfEvery64);
  std::string lf = crlf;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  struct Case {
    const char* method;
    std::string text;
    const char* ext;
  };
  // The same bytes go through three different texts. The last case adds a leading space, which
  // must be skipped, and the GIF case must produce a ".gif" name.
  const Case cases[] = {{"convertBase64ToJPEG", plain, ".jpg"},
                        {"convertBase64ToGIF", crlf, ".gif"},
                        {"convertBase64ToJPEG", " " + lf, ".jpg"}};
  std::set<std::string> paths;
  for (const Case& c : cases) {
    auto r = Call("ImageManager", c.method, MakeArray({c.text}));
    ASSERT_TRUE(Resolved(r)) << c.method << " " << Rejection(r);
    // A payload that is not a string becomes an empty path, and every check below then fails.
    std::filesystem::path path = r.payload.toString().value_or("");
    EXPECT_EQ(path.parent_path(), temp_);
    EXPECT_EQ(path.extension(), c.ext);
    EXPECT_TRUE(std::regex_match(path.filename().string(), kTempName)) << path;
    EXPECT_EQ(ReadBytes(path), bytes) << c.method;
    paths.insert(path.string());
  }
  // Three distinct paths for identical bytes show that each call gets a new file and no existing
  // one is reused.
  EXPECT_EQ(paths.size(), 3u);
}

TEST_F(ImageManagerTest, Base64WithoutBytesRejects) {
  // A missing argument rejects with no_BASE64. Text that decodes to no bytes ("!!!" or the empty
  // string) rejects with write_fail. Both methods are checked for every case.
  const std::pair<Value, std::string> cases[] = {
      {Value(), "no_BASE64: no base64 specified"},
      {Value("!!!"), "write_fail: Could not write the file"},
      {Value(""), "write_fail: Could not write the file"},
  };
  for (const auto& [text, expected] : cases) {
    for (const char* method : {"convertBase64ToJPEG", "convertBase64ToGIF"}) {
      EXPECT_EQ(Rejection(Call("ImageManager", method, MakeArray({text}))), expected)
          << method << " " << text.toJsonText();
    }
  }
  // None of the rejected calls may leave a file behind in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(temp_));
}

// A file already under the name the counter gives is never reused: the
// name is taken exclusively and a fresh one is made.
TEST_F(ImageManagerTest, AStaleTemporaryFileIsNeverReturned) {
  int calls = 0;
  // The first generated suffix is "0ld" and every later one is "f7e5h". This forces the first name
  // the module tries to be the stale file created below.
  CVNImageManager::SetTemporaryNameSuffixForTesting(
      [&calls] { return ++calls == 1 ? std::string("0ld") : std::string("f7e5h"); });
  // Uses the counter's current value, so this is exactly the first name the next conversion will
  // try.
  const std::filesystem::path stale =
      temp_ / ("temp" + std::to_string(CVNImageManager::TemporaryFileCounter()) + "_0ld.jpg");
  std::ofstream(stale) << "older picture";
  auto r = Call("ImageManager", "convertBase64ToJPEG", MakeArray({"bmV3"}));
  ASSERT_TRUE(Resolved(r)) << Rejection(r);
  // The stale name is taken, so the module must move on to the second suffix. The old file keeps
  // its contents, which shows it was never opened for writing.
  EXPECT_NE(r.payload.toString(), stale.string());
  EXPECT_EQ(ReadBytes(r.payload.toString().value_or("")), "new");
  EXPECT_EQ(ReadBytes(stale), "older picture");
}

// 32 writers at once: 32 names, each file whole.
TEST_F(ImageManagerTest, ParallelConversionsGetFilesOfTheirOwn) {
  // Each writer's content has its own length (1000 + i) and letter, so any mixed-up or truncated
  // file is detected. A failed write stores the error text in paths[i], which then fails both the
  // set-size check and the byte checks.
  constexpr int kWriters = 32;
  std::vector<std::string> paths(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([i, &paths] {
      std::string error;
      auto path = CVNImageManager::WriteTemporaryFile(std::string(1000 + i, char('a' + i % 26)),
                                                      "gif", &error);
      paths[i] = path ? path->string() : error;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), size_t{kWriters});
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(ReadBytes(paths[i]), std::string(1000 + i, char('a' + i % 26))) << paths[i];
  }
  // Through the module as well: one file per call.
  std::vector<int64_t> ids;
  // Every promise is started before any is awaited, so the module's calls can overlap.
  for (int i = 0; i < kWriters; ++i) {
    ids.push_back(driver_->callWithPromise("ImageManager", "convertBase64ToGIF",
                                           MakeArray({foundation::Base64Encode(std::to_string(i))})));
  }
  std::set<std::string> viaModule;
  for (int i = 0; i < kWriters; ++i) {
    auto r = WaitForPromise(ids[i]);
    ASSERT_TRUE(Resolved(r));
    EXPECT_EQ(ReadBytes(r.payload.toString().value_or("")), std::to_string(i));
    viaModule.insert(r.payload.toString().value_or(""));
  }
  EXPECT_EQ(viaModule.size(), size_t{kWriters});
}

TEST_F(ImageManagerTest, UrisThatAreNoAssetRejectInEveryAssetMethod) {
  // The library does hold one real asset, so each rejection below comes from the URI itself and
  // not from an empty library.
  AddAsset("a.jpg", JpegOf(8, 8));
  // A null value, a plain path, a file URL, an asset-library URI with an unknown id, and an empty
  // string.
  const Value uris[] = {Value(), Value("/tmp/picture.jpg"), Value("file:///tmp/picture.jpg"),
                        Value("assets-library://asset/asset.JPG?id=999&ext=JPG"), Value("")};
  for (const Value& uri : uris) {
    EXPECT_EQ(Rejection(Call("ImageManager", "convertToJPEG", MakeArray({uri}))),
              "asset_fail: Asset not found") << uri.toJsonText();
    EXPECT_EQ(Rejection(Call("ImageManager", "readFileAsBase64", MakeArray({uri}))),
              "asset_fail: Asset not found") << uri.toJsonText();
    EXPECT_EQ(Rejection(Call("ImageManager", "presentCropViewController", MakeArray({uri, 64}))),
              "asset_fail: Asset not found") << uri.toJsonText();
  }
  // Zero requests shows that every bad URI was refused before the library was asked for anything.
  EXPECT_EQ(library_->requestCount(), 0);
}

// The asset's full-size picture as a JPEG file; requests that deliver no
// image reject with the library's reason, or a text of our own without one.
TEST_F(ImageManagerTest, ConvertToJpegAndItsFailures) {
  const std::string asset = AddAsset("photo.jpg", JpegOf(120, 90));
  auto r = Call("ImageManager", "convertToJPEG", MakeArray({asset}));
  ASSERT_TRUE(Resolved(r)) << Rejection(r);
  std::filesystem::path path = r.payload.toString().value_or("");
  EXPECT_TRUE(std::regex_match(path.filename().string(), kTempName));
  std::string error;
  auto decoded = image::DecodeImage(ReadBytes(path), {}, &error);
  ASSERT_TRUE(decoded) << error;
  // 120×90 matches the source image, so the request returned the full-size picture.
  EXPECT_EQ(decoded->pixelWidth(), 120);
  EXPECT_EQ(decoded->pixelHeight(), 90);

  // The first 300 bytes of a valid JPEG give a truncated file that should fail to decode.
  const std::string corrupt = AddAsset("corrupt.jpg", JpegOf(64, 64).substr(0, 300));
  graphics::Image huge(1, 1);
  std::string hugeHeader = *image::EncodePng(huge);
  hugeHeader[16] = 0x7f;  // width in IHDR: far past the decode limits (CRC now wrong too)
  const std::string tooLarge = AddAsset("huge.png", hugeHeader);
  // The asset is registered for a file that is never written.
  const std::string gone = library_->addAsset(temp_ / "missing.jpg");
  for (const std::string& uri : {corrupt, tooLarge, gone}) {
    std::string rejection = Rejection(Call("ImageManager", "convertToJPEG", MakeArray({uri})));
    // Each failure must start with "request_fail: " and carry a non-empty reason after it.
    EXPECT_EQ(rejection.rfind("request_fail: ", 0), 0u) << uri << " " << rejection;
    EXPECT_GT(rejection.size(), std::string("request_fail: ").size());
  }
  // A failure with a reason passes that reason through. With std::nullopt the module falls back to
  // its own "Image request failed" text.
  library_->failRequests("The asset is in the cloud");
  EXPECT_EQ(Rejection(Call("ImageManager", "convertToJPEG", MakeArray({asset}))),
            "request_fail: The asset is in the cloud");
  library_->failRequests(std::nullopt);
  EXPECT_EQ(Rejection(Call("ImageManager", "convertToJPEG", MakeArray({asset}))),
            "request_fail: Image request failed");
}

TEST_F(ImageManagerTest, ReadFileAsBase64GivesTheStoredBytes) {
  const std::string bytes = JpegOf(60, 60);
  const std::string asset = AddAsset("photo.jpg", bytes);
  auto r = Call("ImageManager", "readFileAsBase64", MakeArray({asset}));
  ASSERT_TRUE(Resolved(r)) << Rejection(r);
  // The default encoding has no line breaks, so it must equal the payload exactly.
  EXPECT_EQ(r.payload.toString(), foundation::Base64Encode(bytes));  // no line breaks
  // When requests fail without a reason, these two methods reject with image_fail rather than
  // request_fail.
  library_->failRequests(std::nullopt);
  EXPECT_EQ(Rejection(Call("ImageManager", "readFileAsBase64", MakeArray({asset}))),
            "image_fail: Image not found from asset");
  EXPECT_EQ(Rejection(Call("ImageManager", "presentCropViewController", MakeArray({asset, 64}))),
            "image_fail: Image not found from asset");
}

// The crop screen is square and locked; a crop wider than the size asked
// for is scaled to it, a narrower one (or a size that is no positive
// number) stays as cropped.
TEST_F(ImageManagerTest, CropResultIsScaledOnlyWhenWiderThanTheSize) {
  auto root = PresentingRoot();
  const std::string asset = AddAsset("photo.jpg", JpegOf(400, 400));
  struct Case {
    double crop;
    Value size;
    int expected;
  };
  // A 300-pixel crop with size 128 is scaled down to 128. A 100-pixel crop is narrower than 128
  // and stays at 100. Sizes 0, -5 and null are not positive numbers, so the 300-pixel crop is kept
  // as it is.
  const Case cases[] = {{300, Value(128), 128}, {100, Value(128), 100}, {300, Value(0), 300},
                        {300, Value(-5), 300},  {300, Value(), 300}};
  for (const Case& c : cases) {
    int64_t id = driver_->callWithPromise("ImageManager", "presentCropViewController",
                                          MakeArray({asset, c.size}));
    auto cropper = WaitForCropper();
    ASSERT_TRUE(cropper) << c.crop;
    EXPECT_EQ(cropper->aspectRatioPreset(), ui::ImageCropViewController::AspectRatioPreset::kSquare);
    EXPECT_TRUE(cropper->aspectRatioLockEnabled());
    EXPECT_FALSE(cropper->resetAspectRatioEnabled());
    EXPECT_EQ(cropper->image()->pixelWidth(), 400);
    // The requested rect is c.crop × (c.crop + 40), but the locked square aspect makes the result
    // square, so both dimensions are checked against c.expected.
    cropper->userCrop(graphics::Rect(10, 10, c.crop, c.crop + 40));  // locked: kept square
    EXPECT_TRUE(cropper->isBeingDismissed());
    auto r = WaitForPromise(id);
    ASSERT_TRUE(Resolved(r)) << Rejection(r);
    std::string error;
    // The crop arrives as base64 PNG text. A decode failure leaves empty bytes, and DecodePng
    // reports an error.
    auto png = image::DecodePng(foundation::Base64Decode(r.payload.toString().value_or("")).value_or(""),
                                {}, &error);
    ASSERT_TRUE(png) << error;
    EXPECT_EQ(png->pixelWidth(), c.expected) << c.crop << " at " << c.size.toJsonText();
    EXPECT_EQ(png->pixelHeight(), c.expected);
    // Waits until nothing is presented, so the next case presents from a clear root controller.
    foundation::RunLoop::Main()->runUntil([&] { return !root->presentedViewController(); }, kLimit);
  }
}

TEST_F(ImageManagerTest, CancellingTheCropScreenRejectsOnceDismissalStarted) {
  auto root = PresentingRoot();
  const std::string asset = AddAsset("photo.jpg", JpegOf(50, 50));
  int64_t id =
      driver_->callWithPromise("ImageManager", "presentCropViewController", MakeArray({asset, 64}));
  auto cropper = WaitForCropper();
  ASSERT_TRUE(cropper);
  // The rejection is only checked after dismissal has begun, which is the order the test name
  // requires.
  cropper->userCancel();
  EXPECT_TRUE(cropper->isBeingDismissed());
  EXPECT_EQ(Rejection(WaitForPromise(id)), "Cancelled: Cropper view cancelled");
}

// A scaled picture fits inside the target ("contain"), centred, on a
// bitmap of exactly the target at the image's scale.
TEST(ImageWithImageTest, FitsInsideTheTargetAtTheImageScale) {
  // A 200×100-pixel image at scale 2, which is 100×50 points. The loop sets red and alpha to 255
  // in every pixel.
  graphics::Image wide(200, 100, 2);
  wide.setHasAlpha(false);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) wide.row(y)[4 * x + 3] = wide.row(y)[4 * x] = 255;
  }
  // The 50×50-point target becomes a 100×100-pixel bitmap at scale 2. Fitting 100×50 points inside
  // it gives 50×25 points, or 100×50 pixels, centred. Red therefore fills rows 25 to 74, and rows
  // 0 to 24 and 75 to 99 stay opaque black.
  auto scaled = CVNImageManager::imageWithImage(wide, {50, 50});
  EXPECT_EQ(scaled->pixelWidth(), 100);
  EXPECT_EQ(scaled->pixelHeight(), 100);
  EXPECT_EQ(scaled->scale(), 2);
  EXPECT_FALSE(scaled->hasAlpha());
  // Red band in the middle half, opaque black margins above and below.
  EXPECT_EQ(scaled->row(50)[0], 255);
  EXPECT_EQ(scaled->row(5)[0], 0);
  EXPECT_EQ(scaled->row(5)[3], 255);
}

}  // namespace
}  // namespace cvn
