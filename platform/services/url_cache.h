#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/services/http_headers.h"

namespace services {

// The process's cache of HTTP answers, kept in memory: 200 answers whose
// "Cache-Control" carries max-age=N are served while fresh. The cache is
// shared by every caller: an answer to a request with credentials
// ("Authorization" or "Cookie") is stored and served only when marked
// "public", an answer with "Vary" only to a request with the same values
// of the fields it names ("Vary: *": never stored). Beyond the
// memory capacity (bytes) or kMaxEntries answers the oldest stored go first.
// The disk capacity is recorded only; nothing is written to disk.
// Thread-safe.
class URLCache {
 public:
  static constexpr size_t kMaxEntries = 200;

  struct Response {
    int statusCode = 0;
    HttpHeaders headers;
    std::string body;
  };

  URLCache(size_t memoryCapacity, size_t diskCapacity);

  // The cache requests use by default (512 KiB in memory, 10 MiB on disk
  // until replaced).
  static std::shared_ptr<URLCache> Shared();
  // nullptr installs a fresh default cache.
  static void SetShared(std::shared_ptr<URLCache> cache);

  size_t memoryCapacity() const { return memoryCapacity_; }
  size_t diskCapacity() const { return diskCapacity_; }
  size_t currentMemoryUsage() const;
  size_t count() const;

  // The stored answer for `url` while it is fresh (on the current clock)
  // and fit for a request with `requestHeaders`.
  std::optional<Response> cachedResponse(const std::string& url,
                                         const HttpHeaders& requestHeaders = {}) const;
  // Stores a 200 answer that may be cached; others are ignored. Storing a
  // URL again replaces its answer and makes it the newest.
  void storeResponse(const std::string& url, Response response,
                     const HttpHeaders& requestHeaders = {});
  void removeAllCachedResponses();

 private:
  struct Entry {
    std::string url;
    Response response;
    // The request's values of the fields "Vary" names (nullopt: absent).
    std::vector<std::pair<std::string, std::optional<std::string>>> varied;
    foundation::TimePoint expires;
    size_t cost = 0;
  };
  void removeLocked(std::list<Entry>::iterator it);

  const size_t memoryCapacity_;
  const size_t diskCapacity_;
  mutable std::mutex mutex_;
  // Oldest first.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> byUrl_;
  size_t usage_ = 0;
};

}  // namespace services
