#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/image/decode_limits.h"
#include "platform/image/decode_pace.h"
#include "platform/image/image_cache.h"
#include "platform/image/image_loader.h"

namespace services {
class HttpClient;
}

namespace image {

class DecodeQueue;

// Images from http and https addresses (the only schemes allowed for
// addresses that come from other users' messages), through the platform's
// HTTP client: any host over plain http, TLS verified for https, at most
// `maxRedirects` redirects each checked like the request, bodies capped at
// the input limit. Downloads end and completions run on the loader's own
// serial queue, never on main; decoding runs on the global queue, a few at
// once and cheapest first, so no decode holds back the loads behind it. A
// memory cache of decoded images by address and fitted size serves every
// policy but "reload" before the network. Loads of one address while its download
// runs share that download, and each fitting of it is decoded once.
class NetworkImageLoader : public ImageLoader {
 public:
  struct Config {
    DecodeLimits limits;
    // Certificate authorities for TLS; empty: the system store.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{10000};
    // One answer, connecting to the last byte.
    std::chrono::milliseconds timeout{30000};
    // A load that receives nothing for this long, or less than
    // `minBytesPerSecond` over it, gives up, so a host that hangs or
    // trickles frees its slot for the images behind it.
    std::chrono::milliseconds stallTimeout{5000};
    size_t minBytesPerSecond = 1024;
    int maxRedirects = 3;
    int maxConcurrentLoads = 4;
    // Of those, at most this many from one host, so a slow host cannot
    // hold every slot; the host with the least slot time goes next, the
    // last free slot is kept for a host with nothing loading, and while
    // slow loads hold them all, one more is opened for the host asked for
    // last.
    int maxConcurrentLoadsPerHost = 2;
    // Decodes at once, off the loader's queue: more than one, so a slow
    // decode holds back no other image; few, as each may hold a full-size
    // canvas or two. One of them is kept for decodes of at most
    // `smallDecodePixels` composed pixels (frames x canvas), which also pass
    // the larger ones waiting; stills pass waiting animations.
    int maxConcurrentDecodes = 2;
    size_t smallDecodePixels = 4u * 1024 * 1024;
    // A larger decode waits no longer than this for small ones passing it.
    std::chrono::milliseconds maxLargeDecodeWait{1000};
    size_t memoryCacheBytes = 64u * 1024 * 1024;
    // The clock decodes are paced by (DecodeOptions::cpuClock), for tests;
    // null: the decoding thread's CPU time.
    CpuClock decodeCpuClock;
  };

  NetworkImageLoader();
  explicit NetworkImageLoader(Config config);
  // Loads still running complete nothing.
  ~NetworkImageLoader() override;

  CancelImageLoad load(std::string_view url,
                       ImageCachePolicy cachePolicy,
                       graphics::Size size,
                       double scale,
                       bool clip,
                       ResizeMode resizeMode,
                       ImageLoadCompletion completion) override;

  const Config& config() const { return config_; }
  // Where decoding and completions run.
  const std::shared_ptr<foundation::Queue>& queue() const { return queue_; }
  ImageMemoryCache& memoryCache() { return *cache_; }
  DecodeQueue& decodeQueue() { return *decodes_; }

 private:
  struct Load;
  struct Fetch;
  struct Fetches;

  const Config config_;
  const std::shared_ptr<foundation::Queue> queue_;
  const std::shared_ptr<ImageMemoryCache> cache_;
  // Shared with the downloads' callbacks, which may outlive the loader.
  const std::shared_ptr<Fetches> fetches_;
  const std::shared_ptr<DecodeQueue> decodes_;
  // Loads read it before completing: none completes once the loader is gone.
  const std::shared_ptr<std::atomic<bool>> alive_;
  // Declared last: destroyed first, so its failing operations find the
  // loads already cancelled.
  std::unique_ptr<services::HttpClient> client_;
};

}  // namespace image
