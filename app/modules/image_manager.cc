/*
 * Implements the exported ImageManager methods. Asset methods look up a photo-library asset by
 * URI, ask the library for an image or its data, and settle the promise from the library's
 * callback. Base64 methods decode at once. Every path that produces file bytes ends in
 * ResolveWithTemporaryFile, which writes a uniquely named temporary file and resolves its path.
 * The name counter and the test suffix are process-wide state shared by calls on any thread.
 */
#include "app/modules/image_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/foundation/base64.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/image/codec.h"
#include "platform/image/photo_images.h"
#include "platform/image/resample.h"
#include "platform/ui/application.h"
#include "platform/ui/image_crop_view_controller.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNImageManager, "ImageManager");

namespace {

using bridge::Arg;
using bridge::Arguments;
using bridge::Promise;

// These are the error codes and messages that promises are rejected with; each code pairs with the
// message after it.
constexpr char kAssetFail[] = "asset_fail";
constexpr char kAssetFailMessage[] = "Asset not found";
constexpr char kRequestFail[] = "request_fail";
constexpr char kRequestFailMessage[] = "Image request failed";
constexpr char kNoBase64[] = "no_BASE64";
constexpr char kNoBase64Message[] = "no base64 specified";
constexpr char kImageFail[] = "image_fail";
constexpr char kImageFailMessage[] = "Image not found from asset";
constexpr char kCancelled[] = "Cancelled";
constexpr char kCancelledMessage[] = "Cropper view cancelled";
constexpr char kWriteFail[] = "write_fail";
constexpr char kWriteFailMessage[] = "Could not write the file";
constexpr char kPresentFail[] = "present_fail";
constexpr char kPresentFailMessage[] = "No screen to present the cropper from";
// Creating a file retries with a fresh name only when the name already exists. After this many
// collisions the write fails.
constexpr int kNameAttempts = 16;

// One value is taken per naming attempt, so attempts that collide use up numbers too.
std::atomic<uint64_t> gTemporaryCounter{0};

std::mutex& SuffixMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<std::string()>& SuffixOverride() {
  static std::function<std::string()> suffix;
  return suffix;
}

std::string RandomSuffix() {
  {
    std::lock_guard<std::mutex> lock(SuffixMutex());
    // The override is read under the same lock that SetTemporaryNameSuffixForTesting writes it
    // with.
    if (SuffixOverride()) return SuffixOverride()();
  }
  // Each thread seeds its own engine once, so random draws need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

bool WriteAll(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked. The loop advances past what was written, retries an
  // interrupted call (EINTR), and fails on any other error.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

CVNImageManager::CVNImageManager() {
  exportMethod("convertToJPEG", {Arg::kString, Arg::kPromise},
               [this](const Arguments& a) { convertToJPEG(a.string(0), a.promise()); });
  exportMethod("convertBase64ToJPEG", {Arg::kString, Arg::kPromise},
               [this](const Arguments& a) { convertBase64ToJPEG(a.string(0), a.promise()); });
  exportMethod("convertBase64ToGIF", {Arg::kString, Arg::kPromise},
               [this](const Arguments& a) { convertBase64ToGIF(a.string(0), a.promise()); });
  exportMethod("readFileAsBase64", {Arg::kString, Arg::kPromise},
               [this](const Arguments& a) { readFileAsBase64(a.string(0), a.promise()); });
  exportMethod("presentCropViewController", {Arg::kString, Arg::kNumber, Arg::kPromise},
               [this](const Arguments& a) {
                 presentCropViewController(a.string(0), a.number(1), a.promise());
               });
}

std::shared_ptr<const services::PhotoAsset> CVNImageManager::getAssetFromUri(
    const std::optional<std::string>& uri) {
  // A null URI never reaches the photo library.
  if (!uri) return nullptr;
  auto assets = services::PhotoLibrary::Shared()->fetchAssetsWithALAssetURLs({*uri});
  return assets.empty() ? nullptr : assets.front();
}

graphics::ImagePtr CVNImageManager::imageWithImage(const graphics::Image& image,
                                                   graphics::Size size) {
  const double scale = image.scale();
  // Pixel size is points times the image's scale, rounded and at least 1. For example, 100 by 50
  // points at scale 2 gives 200 by 100 pixels.
  const int width = std::max(1, static_cast<int>(std::lround(size.width * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(size.height * scale)));
  auto out = std::make_shared<graphics::Image>(width, height, scale);
  out->setHasAlpha(image.hasAlpha());
  if (!image.hasAlpha()) {
    // An opaque bitmap starts black, as any margin the fit leaves shows.
    for (int y = 0; y < height; ++y) {
      uint8_t* row = out->row(y);
      for (int x = 0; x < width; ++x) row[4 * x + 3] = 255;
    }
  }
  // An empty source returns the blank canvas before its zero pixel size can enter the ratio below.
  if (image.isEmpty()) return out;
  // The smaller ratio makes both sides fit. For example, a 400 by 200 source on a 200 by 200
  // canvas gives 0.5, drawn at 200 by 100 with left 0 and top 50.
  const double ratio = std::min(double(width) / image.pixelWidth(),
                                double(height) / image.pixelHeight());
  // The clamp keeps rounding from giving a side of 0 or one larger than the canvas.
  const int drawnWidth = std::clamp(static_cast<int>(std::lround(image.pixelWidth() * ratio)), 1, width);
  const int drawnHeight =
      std::clamp(static_cast<int>(std::lround(image.pixelHeight() * ratio)), 1, height);
  graphics::Image drawn = image::Resize(image, drawnWidth, drawnHeight);
  const int left = (width - drawnWidth) / 2;
  const int top = (height - drawnHeight) / 2;
  for (int y = 0; y < drawnHeight; ++y) {
    // Each resized row is copied into the canvas at the centring offset, four bytes per pixel.
    std::memcpy(out->row(top + y) + 4 * left, drawn.row(y), drawn.stride());
  }
  return out;
}

std::optional<std::filesystem::path> CVNImageManager::WriteTemporaryFile(std::string_view bytes,
                                                                         std::string_view ext,
                                                                         std::string* error) {
  const std::filesystem::path folder = foundation::FileManager::Default().temporaryDirectory();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path path =
        folder / ("temp" + std::to_string(gTemporaryCounter.fetch_add(1)) + "_" + RandomSuffix() +
                  "." + std::string(ext));
    // O_EXCL makes creation fail on an existing name, so the file is always a new one. Mode 0600
    // leaves it readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name collision retries; any other open error ends the call with its errno text.
      if (errno == EEXIST) continue;
      *error = "cannot create " + path.filename().string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    // fsync flushes the bytes before close; a failure of either the write or the flush marks the
    // file as not written.
    bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // errno is saved before close can overwrite it, so the message keeps the error from the write
    // or fsync.
    int savedErrno = errno;
    // A failing close also counts as a failed write, even after every byte went out.
    written = ::close(fd) == 0 && written;
    if (!written) {
      ::unlink(path.c_str());
      *error = "cannot write " + path.filename().string() + ": " + std::strerror(savedErrno);
      return std::nullopt;
    }
    return path;
  }
  *error = "no free temporary file name";
  return std::nullopt;
}

uint64_t CVNImageManager::TemporaryFileCounter() { return gTemporaryCounter.load(); }

void CVNImageManager::SetTemporaryNameSuffixForTesting(std::function<std::string()> suffix) {
  // The suffix is swapped under the lock that RandomSuffix reads it with; an empty function brings
  // back random suffixes.
  std::lock_guard<std::mutex> lock(SuffixMutex());
  SuffixOverride() = std::move(suffix);
}

namespace {

// Writes `bytes` to a new temporary file and resolves its path, or rejects
// "write_fail".
void ResolveWithTemporaryFile(std::string_view bytes, std::string_view ext, const Promise& promise) {
  std::string error;
  std::optional<std::filesystem::path> path =
      bytes.empty() ? std::nullopt : CVNImageManager::WriteTemporaryFile(bytes, ext, &error);
  if (!path) {
    foundation::Log(foundation::LogLevel::kWarning,
                    "ImageManager: " + (bytes.empty() ? std::string("no image bytes") : error));
    promise.reject(kWriteFail, kWriteFailMessage);
    return;
  }
  promise.resolve(path->string());
}

}  // namespace

void CVNImageManager::convertToJPEG(const std::optional<std::string>& uri, const Promise& promise) {
  auto asset = getAssetFromUri(uri);
  if (!asset) {
    promise.reject(kAssetFail, kAssetFailMessage);
    return;
  }
  image::RequestPhotoImage(
      *services::PhotoLibrary::Shared(), *asset,
      [promise](graphics::ImagePtr image, const foundation::Value& info) {
        if (!image) {
          const foundation::Value& reason = info[services::kPhotoImageErrorKey];
          std::optional<std::string> text = reason.toString();
          // The library's error text is used when it is a non-empty string; otherwise the fixed
          // message is used.
          promise.reject(kRequestFail, text && !text->empty() ? *text : kRequestFailMessage);
          return;
        }
        // A failed JPEG encode becomes empty bytes, which the helper rejects as "write_fail".
        std::optional<std::string> jpeg = image::EncodeJpeg(*image, kConvertedJpegQuality);
        ResolveWithTemporaryFile(jpeg ? *jpeg : std::string(), "jpg", promise);
      });
}

void CVNImageManager::convertBase64ToJPEG(const std::optional<std::string>& base64,
                                          const Promise& promise) {
  convertBase64(base64, "jpg", promise);
}

void CVNImageManager::convertBase64ToGIF(const std::optional<std::string>& base64,
                                         const Promise& promise) {
  convertBase64(base64, "gif", promise);
}

void CVNImageManager::convertBase64(const std::optional<std::string>& base64, std::string_view ext,
                                    const Promise& promise) {
  if (!base64) {
    // A missing argument is rejected at once. An argument that decodes to nothing reaches the
    // helper and is rejected as "write_fail".
    promise.reject(kNoBase64, kNoBase64Message);
    return;
  }
  // Wrapped base64 (line breaks) is common in pasted data: skip what is not
  // of the alphabet.
  std::optional<std::string> bytes =
      foundation::Base64Decode(*base64, foundation::Base64Decoding::kIgnoreNonAlphabet);
  ResolveWithTemporaryFile(bytes ? *bytes : std::string(), ext, promise);
}

void CVNImageManager::readFileAsBase64(const std::optional<std::string>& uri,
                                       const Promise& promise) {
  auto asset = getAssetFromUri(uri);
  if (!asset) {
    promise.reject(kAssetFail, kAssetFailMessage);
    return;
  }
  services::PhotoLibrary::Shared()->requestImageData(
      *asset, [promise](std::optional<std::string> data, const foundation::Value&) {
        if (!data) {
          promise.reject(kImageFail, kImageFailMessage);
          return;
        }
        // The image data is moved into the closure and encoded on the global queue, off the thread
        // the library answered on.
        foundation::Queue::Global()->async([promise, data = std::move(*data)] {
          promise.resolve(foundation::Base64Encode(data));
        });
      });
}

void CVNImageManager::presentCropViewController(const std::optional<std::string>& uri, double size,
                                                const Promise& promise) {
  auto asset = getAssetFromUri(uri);
  if (!asset) {
    promise.reject(kAssetFail, kAssetFailMessage);
    return;
  }
  image::RequestPhotoImage(
      *services::PhotoLibrary::Shared(), *asset,
      [promise, size](graphics::ImagePtr image, const foundation::Value&) {
        // The crop screen is built and presented in this callback, so it must run on the main
        // thread.
        UI_CHECK_MAIN_THREAD();
        if (!image) {
          promise.reject(kImageFail, kImageFailMessage);
          return;
        }
        std::shared_ptr<ui::Window> window = ui::Application::Shared().keyWindow();
        std::shared_ptr<ui::ViewController> presenter =
            window ? window->rootViewController() : nullptr;
        // With no root controller, or with one already presenting another screen, the cropper
        // cannot be shown and the promise is rejected.
        if (!presenter || presenter->presentedViewController()) {
          promise.reject(kPresentFail, kPresentFailMessage);
          return;
        }
        auto cropper = ui::Make<ui::ImageCropViewController>(image);
        cropper->setAspectRatioPreset(ui::ImageCropViewController::AspectRatioPreset::kSquare);
        cropper->setAspectRatioLockEnabled(true);
        cropper->setResetAspectRatioEnabled(false);
        // The dismiss closures hold the presenter weakly, so the cropper does not keep it alive.
        std::weak_ptr<ui::ViewController> weakPresenter = presenter;
        cropper->setOnDidCrop([promise, size, weakPresenter](graphics::ImagePtr cropped,
                                                             graphics::Rect, int) {
          // The cropper is dismissed first; scaling and PNG encoding then run on the global queue.
          if (auto p = weakPresenter.lock()) p->dismiss(true);
          foundation::Queue::Global()->async([promise, size, cropped] {
            graphics::ImagePtr result = cropped;
            // A size that is not a positive number cannot be scaled to:
            // the crop is kept as it is.
            if (std::isfinite(size) && size > 0 && cropped->size().width > size) {
              // For example, with size 300 and a crop 1200 points wide, the crop is fitted onto a
              // 300 by 300 canvas. A crop no wider than size is kept unchanged.
              result = imageWithImage(*cropped, {size, size});
            }
            std::optional<std::string> png = image::EncodePng(*result);
            // A failed PNG encode is rejected as "image_fail", the same as a missing image.
            if (!png) {
              promise.reject(kImageFail, kImageFailMessage);
              return;
            }
            promise.resolve(foundation::Base64Encode(*png));
          });
        });
        // Cancelling also dismisses the cropper, then rejects the promise with "Cancelled".
        cropper->setOnDidCancel([promise, weakPresenter] {
          if (auto p = weakPresenter.lock()) p->dismiss(true);
          promise.reject(kCancelled, kCancelledMessage);
        });
        presenter->present(cropper, true);
      });
}

}  // namespace cvn
