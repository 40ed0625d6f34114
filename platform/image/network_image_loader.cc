/*
 * Loads images by address through an HttpClient, sharing one Fetch between concurrent loads of the
 * same checked address. A load checks the URL, then the decoded-image cache keyed by address plus
 * fitting, and on a miss joins or starts a download. When the download ends, Fetches::end detaches
 * its loads. A DecodeQueue task then decodes each distinct fitting once, caches it and posts the
 * results to queue_, where Load::finish runs each completion at most once. Cancelling a load
 * leaves its fetch, and the last load to leave cancels the HTTP operation.
 */
#include "platform/image/network_image_loader.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/image/codec.h"
#include "platform/image/decode_queue.h"
#include "platform/services/http_client.h"
#include "platform/services/url_rules.h"

namespace image {
namespace {

ImageLoadError MakeError(ImageLoadErrorKind kind,
                         int status,
                         std::string message) {
  return ImageLoadError{kind, status, std::move(message)};
}

// A cancelled download maps to no error, so no load is finished for it. kTransport falls through
// to kNetwork.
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

// Rounds points times scale to whole pixels; NaN, infinite, zero or negative results give 0.
// Example: 100.4 points at scale 2 is 200.8, giving 201.
double Pixels(double points, double scale) {
  const double v = std::round(points * scale);
  return std::isfinite(v) && v > 0 ? v : 0;
}

}  // namespace

// One caller's load, shared by its download's callbacks, its queued tasks
// and (weakly) its cancel function.
struct NetworkImageLoader::Load {
  // Shared with the loader's alive_, so a load that outlives its loader can see that the loader is
  // gone.
  std::shared_ptr<std::atomic<bool>> loaderAlive;
  std::string cacheKey;
  DecodeOptions options;

  // Guards cancelled, completion and fetch.
  std::mutex mutex;
  bool cancelled = false;
  ImageLoadCompletion completion;
  // The download it waits for; set while it waits.
  std::weak_ptr<Fetch> fetch;

  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled || !loaderAlive->load();
  }

  // Returns the download it waited for.
  std::shared_ptr<Fetch> cancel() {
    // Declared before the lock, so the dropped completion and whatever it owns are destroyed after
    // the mutex is released.
    ImageLoadCompletion dropped;
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    dropped = std::move(completion);
    completion = nullptr;
    // Null once the fetch has already been freed.
    return fetch.lock();
  }

  // On the loader's queue.
  void finish(std::optional<ImageLoadError> error, graphics::ImagePtr image) {
    // The completion is taken and cleared under the lock, so it runs at most once. It is called
    // outside the lock, so it may call cancel without blocking on this mutex.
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

// One download of an address, shared by every load that asks for the
// address while it runs.
struct NetworkImageLoader::Fetch {
  std::string url;
  // Guarded by Fetches::mutex.
  std::vector<std::shared_ptr<Load>> loads;
  // Set only after client_->get returns; until then leave has nothing to cancel, which is why
  // abandoned exists.
  services::HttpOperationPtr operation;
  // Every load left before the operation was set: it is cancelled once set.
  bool abandoned = false;
};

struct NetworkImageLoader::Fetches {
  std::mutex mutex;
  // Running downloads by address; a download leaves as it ends, so a load
  // that comes later starts its own.
  std::unordered_map<std::string, std::shared_ptr<Fetch>> byUrl;

  // The loads still waiting; the download is no longer joined.
  std::vector<std::shared_ptr<Load>> end(const std::shared_ptr<Fetch>& fetch) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = byUrl.find(fetch->url);
    // Erased only if the entry still maps to this fetch: after an abandon, a later load may have
    // started a new fetch for the same address.
    if (found != byUrl.end() && found->second == fetch)
      byUrl.erase(found);
    // Moving the loads out under the lock leaves the list empty, so a later leave on this fetch
    // returns early.
    return std::move(fetch->loads);
  }

  // A cancelled load leaves its download; the last one to leave stops it.
  void leave(const std::shared_ptr<Fetch>& fetch, const Load* load) {
    services::HttpOperationPtr stop;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Matched by pointer identity, since leave receives a raw pointer.
      std::erase_if(fetch->loads, [&](const auto& l) { return l.get() == load; });
      if (!fetch->loads.empty())
        return;
      auto found = byUrl.find(fetch->url);
      if (found == byUrl.end() || found->second != fetch)
        return;  // it has ended
      byUrl.erase(found);
      fetch->abandoned = true;
      stop = fetch->operation;
    }
    // Cancelled outside the fetches mutex.
    if (stop)
      stop->cancel();
  }
};

NetworkImageLoader::NetworkImageLoader() : NetworkImageLoader(Config{}) {}

NetworkImageLoader::NetworkImageLoader(Config config)
    : config_(std::move(config)),
      queue_(foundation::Queue::Serial("image-loader")),
      cache_(std::make_shared<ImageMemoryCache>(config_.memoryCacheBytes)),
      fetches_(std::make_shared<Fetches>()),
      decodes_(std::make_shared<DecodeQueue>(config_.maxConcurrentDecodes,
                                            config_.maxLargeDecodeWait)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  services::HttpClient::Config http;
  http.completionQueue = queue_;
  http.defaultHeaders = {
      {"Accept", "image/png,image/jpeg,image/gif,image/*;q=0.8"}};
  // Decoded images are cached here; the answers themselves are not kept.
  http.cache = std::make_shared<services::URLCache>(0, 0);
  // At least one operation runs, even if the config gives zero or less.
  http.maxConcurrentOperations = std::max(1, config_.maxConcurrentLoads);
  http.maxConcurrentOperationsPerOrigin = config_.maxConcurrentLoadsPerHost;
  http.stallTime = config_.stallTimeout;
  http.minBytesPerSecond = config_.minBytesPerSecond;
  http.caFile = config_.caFile;
  http.connectTimeout = config_.connectTimeout;
  http.timeout = config_.timeout;
  // Bodies are capped at the same maxInputBytes that the decoders check.
  http.maxBodyBytes = config_.limits.maxInputBytes;
  // Images come from any host; the scheme rule (http or https only) holds.
  http.plainHttpLoopbackOnly = false;
  http.maxRedirects = config_.maxRedirects;
  client_ = std::make_unique<services::HttpClient>(std::move(http));
}

NetworkImageLoader::~NetworkImageLoader() {
  // Cleared first, so queued finishes and decode tasks holding the flag drop their loads. The
  // client is destroyed after that.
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
  load->completion = std::move(completion);
  load->options.limits = config_.limits;
  // A scale that is non-positive, NaN or infinite becomes 1.
  load->options.scale = scale > 0 && std::isfinite(scale) ? scale : 1;
  load->options.targetPixels = {Pixels(size.width, load->options.scale),
                                Pixels(size.height, load->options.scale)};
  load->options.resizeMode = resizeMode;
  load->options.clip = clip;
  load->options.cpuClock = config_.decodeCpuClock;
  // cancel holds the load only weakly. Once the load has been freed, calling cancel does nothing.
  std::weak_ptr<Load> weak = load;
  CancelImageLoad cancel = [weak, fetches = fetches_] {
    if (auto l = weak.lock()) {
      if (std::shared_ptr<Fetch> fetch = l->cancel())
        fetches->leave(fetch, l.get());
    }
  };
  // Every result is posted to queue_, so the completion never runs inside load(), not even for a
  // cache hit or a bad URL.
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
  // Different fittings of one address are cached apart. Example: 100 x 50 points at scale 2,
  // resize mode 1 and clip give the check's URL followed by "#200x100/1c".
  load->cacheKey =
      check.url + "#" +
      std::to_string(int64_t(load->options.targetPixels.width)) + "x" +
      std::to_string(int64_t(load->options.targetPixels.height)) + "/" +
      std::to_string(static_cast<int>(resizeMode)) + (clip ? "c" : "");
  // A reload skips the lookup, but it still joins a running download and its result is still
  // cached.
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

  // A download already running for the address is joined, not repeated:
  // its answer is as fresh as a reload's.
  std::shared_ptr<Fetch> fetch;
  {
    std::lock_guard<std::mutex> lock(fetches_->mutex);
    // operator[] creates an empty slot when the address is absent, filled just below.
    std::shared_ptr<Fetch>& running = fetches_->byUrl[check.url];
    const bool joined = running != nullptr;
    if (!joined) {
      running = std::make_shared<Fetch>();
      running->url = check.url;
    }
    running->loads.push_back(load);
    std::lock_guard<std::mutex> loadLock(load->mutex);
    load->fetch = running;
    // A load that joins returns here; the running download's callbacks finish it.
    if (joined)
      return cancel;
    fetch = running;
  }

  // The callbacks capture shared pointers rather than this, so they stay valid after the loader is
  // destroyed.
  services::HttpOperationPtr op = client_->get(
      check.url, {},
      [fetches = fetches_, fetch, cache = cache_, decodes = decodes_,
       queue = queue_, smallPixels = config_.smallDecodePixels](
          const services::HttpOperationPtr& op, std::string body) {
        // Called first, so loads arriving from now on start a new download instead of joining this
        // finished one.
        std::vector<std::shared_ptr<Load>> loads = fetches->end(fetch);
        // A range is not the image, however it decodes.
        if (op->statusCode() == 206) {
          // Every waiting load fails with kStatus and code 206.
          for (const auto& load : loads)
            load->finish(MakeError(ImageLoadErrorKind::kStatus, 206,
                                   "partial content is not an image"),
                         nullptr);
          return;
        }
        // Costed by the first fitting asked for: the others are alike.
        const DecodeCost cost = loads.empty() ? DecodeCost{}
                                              : EstimateDecodeCost(body, loads.front()->options);
        // ClassifyDecode compares the estimated cost with smallDecodePixels to pick the queue
        // class. No loads gives a default cost.
        DecodeQueue::add(decodes, ClassifyDecode(cost, smallPixels), cost.pixels, [loads = std::move(loads), body = std::move(body),
                               source = services::UrlForLogs(fetch->url),
                               cache, queue] {
          // Each fitting asked for is decoded once: image, or the error.
          using Decoded = std::pair<graphics::ImagePtr, std::string>;
          std::unordered_map<std::string, Decoded> decoded;
          std::vector<std::pair<std::shared_ptr<Load>, Decoded>> outcomes;
          for (const auto& load : loads) {
            // Loads cancelled while the task was queued are skipped before any decoding.
            if (load->stopped())
              continue;
            // Loads with the same cacheKey share one decode. Example: two loads at 200x100 and one
            // at 400x200 decode twice, and each load receives its fitting's image or error.
            auto [entry, isNew] = decoded.try_emplace(load->cacheKey);
            if (isNew) {
              if (graphics::ImagePtr image = DecodeImage(
                      body, load->options, &entry->second.second)) {
                // The decoded image is copied and tagged with the address as UrlForLogs gives it;
                // that copy is cached and delivered. A failed decode caches nothing.
                auto shown = std::make_shared<graphics::Image>(*image);
                shown->setSource(source);
                cache->put(load->cacheKey, shown);
                entry->second.first = std::move(shown);
              }
            }
            outcomes.emplace_back(load, entry->second);
          }
          // Delivered on queue_, where finish checks cancellation again, since a load may be
          // cancelled between its decode and delivery.
          queue->async([outcomes = std::move(outcomes)] {
            for (const auto& [load, result] : outcomes) {
              if (result.first) {
                load->finish(std::nullopt, result.first);
              } else {
                load->finish(
                    MakeError(ImageLoadErrorKind::kDecode, 0, result.second),
                    nullptr);
              }
            }
          });
        });
      },
      [fetches = fetches_, fetch](const services::HttpOperationPtr&,
                                  const services::HttpError& error) {
        std::vector<std::shared_ptr<Load>> loads = fetches->end(fetch);
        // A cancelled operation gives no failure, so the loads detached here are not finished.
        if (std::optional<ImageLoadError> failure = FromHttpError(error)) {
          for (const auto& load : loads)
            load->finish(*failure, nullptr);
        }
      });
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> lock(fetches_->mutex);
    // Recorded under the fetches mutex, so it cannot interleave with leave. If every load left
    // while get was running, leave found no operation and set abandoned, so the operation is
    // cancelled here.
    fetch->operation = op;
    abandoned = fetch->abandoned;
  }
  if (abandoned && op)
    op->cancel();
  return cancel;
}

}  // namespace image
