/*
 * Keeps successful HTTP responses in memory, keyed by URL, until their freshness age runs out.
 * Entries sit in a list in insertion order, with byUrl_ pointing from each URL to its node, and
 * usage_ summing their costs. Eviction takes the oldest from the front; a lookup leaves the order
 * unchanged, while a re-store moves the URL to the back. One mutex guards all three.
 */
#include "platform/services/url_cache.h"

#include <algorithm>

#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

constexpr size_t kDefaultMemoryCapacity = 512 * 1024;
constexpr size_t kDefaultDiskCapacity = 10 * 1024 * 1024;

foundation::SharedSlot<URLCache>& UrlCacheSlot() {
  static auto* slot = new foundation::SharedSlot<URLCache>(
      []() -> std::shared_ptr<URLCache> { return std::make_shared<URLCache>(kDefaultMemoryCapacity, kDefaultDiskCapacity); });
  return *slot;
}

bool CarriesCredentials(const HttpHeaders& request) {
  return FindHeader(request, "Authorization") || FindHeader(request, "Cookie");
}

bool IsPublic(const HttpHeaders& response) {
  for (const std::string& directive : HeaderItems(response, "Cache-Control")) {
    if (EqualsIgnoringCase(directive, "public"))
      return true;
  }
  return false;
}

}  // namespace

URLCache::URLCache(size_t memoryCapacity, size_t diskCapacity)
    : memoryCapacity_(memoryCapacity), diskCapacity_(diskCapacity) {}

std::shared_ptr<URLCache> URLCache::Shared() { return UrlCacheSlot().get(); }

void URLCache::SetShared(std::shared_ptr<URLCache> cache) {
  UrlCacheSlot().exchange(std::move(cache));
}

size_t URLCache::currentMemoryUsage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usage_;
}

size_t URLCache::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::optional<URLCache::Response> URLCache::cachedResponse(const std::string& url,
                                                          const HttpHeaders& requestHeaders) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byUrl_.find(url);
  // Expiry is inclusive: an entry whose time equals now is already stale.
  if (found == byUrl_.end() || foundation::Now() >= found->second->expires)
    return std::nullopt;
  const Entry& entry = *found->second;
  if (CarriesCredentials(requestHeaders) && !IsPublic(entry.response.headers))
    return std::nullopt;
  // Each header the response varied on must match the request exactly; absent on both sides counts
  // as a match.
  for (const auto& [name, value] : entry.varied) {
    if (FindHeader(requestHeaders, name) != value)
      return std::nullopt;
  }
  return entry.response;
}

void URLCache::storeResponse(const std::string& url, Response response,
                             const HttpHeaders& requestHeaders) {
  if (response.statusCode != 200)
    return;
  std::optional<long long> maxAge = CacheableMaxAge(response.headers);
  if (!maxAge)
    return;
  // One user's answer is never another's.
  if (CarriesCredentials(requestHeaders) && !IsPublic(response.headers))
    return;
  std::vector<std::pair<std::string, std::optional<std::string>>> varied;
  for (std::string& name : HeaderItems(response.headers, "Vary")) {
    // A Vary of * means no request could match, so nothing is stored.
    if (name == "*")
      return;
    std::optional<std::string> value = FindHeader(requestHeaders, name);
    varied.emplace_back(std::move(name), std::move(value));
  }
  // Cost approximates bytes held: a 20-byte URL, a 1000-byte body and one header Cache-Control:
  // max-age=60 (13 + 10) give 1043.
  size_t cost = url.size() + response.body.size();
  for (const auto& [name, value] : response.headers)
    cost += name.size() + value.size();
  std::lock_guard<std::mutex> lock(mutex_);
  // The old entry goes even when the new one then proves too large, so the URL is left uncached.
  if (auto found = byUrl_.find(url); found != byUrl_.end())
    removeLocked(found->second);
  if (cost > memoryCapacity_)
    return;
  // Saturate far-future ages instead of overflowing the time point.
  constexpr long long kMaxAgeSeconds = 100LL * 365 * 24 * 3600;
  // One hundred years is 3,153,600,000 seconds; a larger max-age clamps to it.
  auto age = std::chrono::seconds(std::min(*maxAge, kMaxAgeSeconds));
  entries_.push_back(Entry{url, std::move(response), std::move(varied), foundation::Now() + age, cost});
  byUrl_[url] = std::prev(entries_.end());
  usage_ += cost;
  // Drops the oldest stores until both the byte and the entry limits hold.
  while (usage_ > memoryCapacity_ || entries_.size() > kMaxEntries)
    removeLocked(entries_.begin());
}

void URLCache::removeAllCachedResponses() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  byUrl_.clear();
  usage_ = 0;
}

void URLCache::removeLocked(std::list<Entry>::iterator it) {
  usage_ -= it->cost;
  // The map entry goes first: it->url is its key and dies with the list node.
  byUrl_.erase(it->url);
  entries_.erase(it);
}

}  // namespace services
