#include "platform/image/network_image_loader.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/image/codec.h"
#include "platform/services/http_client.h"
#include "platform/services/url_rules.h"

namespace image {
namespace {

ImageLoadError MakeError(ImageLoadErrorKind kind,
                         int status,
                         std::string message) {
  return ImageLoadError{kind, status, std::move(message)};
}

std::optional<ImageLoadError> FromHttpError(const services::HttpError& error) {
  switch (error.kind) {
    case services::HttpErrorKind::kCancelled:
      return std::nullopt;
    case services::HttpErrorKind::kStatus:
      return MakeError(ImageLoadErrorKind::kStatus, error.statusCode,
                       error.message);
    case services::HttpErrorKind::kRefused:
      return MakeError(ImageLoadErrorKind::kUnsupportedUrl, error.statusCode,
                       error.message);
    case services::HttpErrorKind::kTooLarge:
      return MakeError(ImageLoadErrorKind::kTooLarge, error.statusCode,
                       error.message);
    case services::HttpErrorKind::kTransport:
      break;
  }
  return MakeError(ImageLoadErrorKind::kNetwork, error.statusCode,
                   error.message);
}

double Pixels(double points, double scale) {
  const double v = std::round(points * scale);
  return std::isfinite(v) && v > 0 ? v : 0;
}

}  // namespace

// One load, shared by its HTTP callbacks, its queued tasks and (weakly) its
// cancel function.
struct NetworkImageLoader::Load {
  std::shared_ptr<std::atomic<bool>> loaderAlive;
  std::shared_ptr<ImageMemoryCache> cache;
  std::string cacheKey;
  DecodeOptions options;

  std::mutex mutex;
  bool cancelled = false;
  ImageLoadCompletion completion;
  services::HttpOperationPtr operation;

  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled || !loaderAlive->load();
  }

  void cancel() {
    ImageLoadCompletion dropped;
    services::HttpOperationPtr op;
    {
      std::lock_guard<std::mutex> lock(mutex);
      cancelled = true;
      dropped = std::move(completion);
      completion = nullptr;
      op = operation;
    }
    if (op)
      op->cancel();
  }

  // On the loader's queue.
  void finish(std::optional<ImageLoadError> error, graphics::ImagePtr image) {
    ImageLoadCompletion run;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (cancelled || !loaderAlive->load())
        return;
      run = std::move(completion);
      completion = nullptr;
    }
    if (run)
      run(error, std::move(image));
  }
};

NetworkImageLoader::NetworkImageLoader() : NetworkImageLoader(Config{}) {}

NetworkImageLoader::NetworkImageLoader(Config config)
    : config_(std::move(config)),
      queue_(foundation::Queue::Serial("image-loader")),
      cache_(std::make_shared<ImageMemoryCache>(config_.memoryCacheBytes)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  services::HttpClient::Config http;
  http.completionQueue = queue_;
  http.defaultHeaders = {
      {"Accept", "image/png,image/jpeg,image/gif,image/*;q=0.8"}};
  // Decoded images are cached here; the answers themselves are not kept.
  http.cache = std::make_shared<services::URLCache>(0, 0);
  http.maxConcurrentOperations = std::max(1, config_.maxConcurrentLoads);
  http.caFile = config_.caFile;
  http.connectTimeout = config_.connectTimeout;
  http.timeout = config_.timeout;
  http.maxBodyBytes = config_.limits.maxInputBytes;
  // Images come from any host; the scheme rule (http or https only) holds.
  http.plainHttpLoopbackOnly = false;
  http.maxRedirects = config_.maxRedirects;
  client_ = std::make_unique<services::HttpClient>(std::move(http));
}

NetworkImageLoader::~NetworkImageLoader() {
  alive_->store(false);
  client_.reset();
}

CancelImageLoad NetworkImageLoader::load(std::string_view url,
                                         ImageCachePolicy cachePolicy,
                                         graphics::Size size,
                                         double scale,
                                         bool clip,
                                         ResizeMode resizeMode,
                                         ImageLoadCompletion completion) {
  auto load = std::make_shared<Load>();
  load->loaderAlive = alive_;
  load->cache = cache_;
  load->completion = std::move(completion);
  load->options.limits = config_.limits;
  load->options.scale = scale > 0 && std::isfinite(scale) ? scale : 1;
  load->options.targetPixels = {Pixels(size.width, load->options.scale),
                                Pixels(size.height, load->options.scale)};
  load->options.resizeMode = resizeMode;
  load->options.clip = clip;
  std::weak_ptr<Load> weak = load;
  CancelImageLoad cancel = [weak] {
    if (auto l = weak.lock())
      l->cancel();
  };
  auto finishLater = [this, load](std::optional<ImageLoadError> error,
                                  graphics::ImagePtr image) {
    queue_->async([load, error = std::move(error), image = std::move(image)] {
      load->finish(error, image);
    });
  };

  // Checked before anything is read: file, data and every other scheme fail.
  const services::UrlCheck check =
      services::CheckHttpUrl(url, /*plainHttpLoopbackOnly=*/false);
  if (!check.allowed) {
    finishLater(MakeError(ImageLoadErrorKind::kUnsupportedUrl, 0, check.reason),
                nullptr);
    return cancel;
  }
  load->cacheKey =
      check.url + "#" +
      std::to_string(int64_t(load->options.targetPixels.width)) + "x" +
      std::to_string(int64_t(load->options.targetPixels.height)) + "/" +
      std::to_string(static_cast<int>(resizeMode)) + (clip ? "c" : "");
  if (cachePolicy != ImageCachePolicy::kReloadIgnoringLocalCacheData) {
    if (graphics::ImagePtr cached = cache_->get(load->cacheKey)) {
      finishLater(std::nullopt, std::move(cached));
      return cancel;
    }
    if (cachePolicy == ImageCachePolicy::kReturnCacheDataDontLoad) {
      finishLater(MakeError(ImageLoadErrorKind::kNotCached, 0,
                            "not in the image cache"),
                  nullptr);
      return cancel;
    }
  }

  services::HttpOperationPtr op = client_->get(
      check.url, {},
      [load, url = check.url](const services::HttpOperationPtr&, std::string body) {
        if (load->stopped())
          return;
        std::string error;
        graphics::ImagePtr decoded = DecodeImage(body, load->options, &error);
        if (!decoded) {
          load->finish(MakeError(ImageLoadErrorKind::kDecode, 0, error),
                       nullptr);
          return;
        }
        auto image = std::make_shared<graphics::Image>(*decoded);
        image->setSource(services::UrlForLogs(url));
        load->cache->put(load->cacheKey, image);
        load->finish(std::nullopt, std::move(image));
      },
      [load](const services::HttpOperationPtr&,
             const services::HttpError& error) {
        if (std::optional<ImageLoadError> failure = FromHttpError(error))
          load->finish(std::move(failure), nullptr);
      });
  bool cancelledMeanwhile = false;
  {
    std::lock_guard<std::mutex> lock(load->mutex);
    load->operation = op;
    cancelledMeanwhile = load->cancelled;
  }
  if (cancelledMeanwhile && op)
    op->cancel();
  return cancel;
}

}  // namespace image
