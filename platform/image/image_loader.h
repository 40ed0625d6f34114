#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/image/resample.h"

// The framework's image loader: one operation that fetches, decodes and
// fits an image, and hands back a way to cancel it.
namespace image {

// The URL request cache policies a caller may ask for.
enum class ImageCachePolicy : int {
  kUseProtocolCachePolicy = 0,
  kReloadIgnoringLocalCacheData = 1,
  // Cached data of any age first, else the network.
  kReturnCacheDataElseLoad = 2,
  // Cached data only; a miss is an error.
  kReturnCacheDataDontLoad = 3,
};

enum class ImageLoadErrorKind {
  kUnsupportedUrl,  // not http(s), for the request or a redirect: nothing read
  kNetwork,         // no complete answer: connection, TLS, time-out, cut body
  kStatus,          // an answer outside 200-299
  kTooLarge,        // the body is over the input limit
  kDecode,          // the body is not an image we can (or may) decode
  kNotCached,       // cache-only policy and no cached image
};

struct ImageLoadError {
  ImageLoadErrorKind kind = ImageLoadErrorKind::kNetwork;
  // The HTTP status when an answer arrived, else 0.
  int statusCode = 0;
  // Never holds the address's query (it may carry tokens).
  std::string message;
};

// Exactly one of error and image is set.
using ImageLoadCompletion =
    std::function<void(const std::optional<ImageLoadError>& error,
                       graphics::ImagePtr image)>;
// Any thread, any number of times. After it returns the completion does not
// start (one already running may finish).
using CancelImageLoad = std::function<void()>;

class ImageLoader {
 public:
  virtual ~ImageLoader() = default;

  // Any thread. Loads `url` for showing at `size` points × `scale`: images
  // come back fitted to that by `resizeMode` (cropped to it with `clip`); a
  // GIF comes back as its first frame carrying its animation, every frame
  // fitted alike.
  // The completion runs once, on the loader's own thread (never inside this
  // call), unless the load is cancelled first.
  virtual CancelImageLoad load(std::string_view url,
                               ImageCachePolicy cachePolicy,
                               graphics::Size size,
                               double scale,
                               bool clip,
                               ResizeMode resizeMode,
                               ImageLoadCompletion completion) = 0;
};

// The process's loader: a NetworkImageLoader with default settings unless
// one was set. Any thread.
std::shared_ptr<ImageLoader> SharedImageLoader();
// nullptr goes back to the default.
void SetSharedImageLoader(std::shared_ptr<ImageLoader> loader);

// "unsupportedUrl", "network", "status", "tooLarge", "decode", "notCached".
std::string_view ImageLoadErrorKindName(ImageLoadErrorKind kind);

}  // namespace image
