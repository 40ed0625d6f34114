#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/value.h"
#include "platform/services/http_headers.h"
#include "platform/services/url_cache.h"

// The platform's HTTP GET client, on libcurl: a FIFO of operations, a few of
// them running at once on one I/O thread, each finishing exactly once on the
// completion queue.
namespace services {

enum class HttpErrorKind {
  kStatus,     // a response outside 200-299 (304 included)
  kTransport,  // no complete response: connection, TLS, time-out, cut body
  kCancelled,
  kRefused,   // not sent: scheme, address or header not allowed
  kTooLarge,  // the body is larger than the client's limit
};

// "status", "transport", "cancelled", "refused", "tooLarge".
std::string_view HttpErrorKindName(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kTransport;
  // The response's status when one arrived, else 0.
  int statusCode = 0;
  // Never carries request headers (they may hold tokens).
  std::string message;
};

enum class CachePolicy {
  kUseProtocolCachePolicy = 0,
  kReloadIgnoringLocalCacheData = 1,
};

class HttpEngine;
class HttpOperation;
using HttpOperationPtr = std::shared_ptr<HttpOperation>;
using HttpSuccessCallback = std::function<void(const HttpOperationPtr&, std::string body)>;
using HttpFailureCallback = std::function<void(const HttpOperationPtr&, const HttpError&)>;

// One GET. Its state may be read from any thread; it is final once the
// callback runs.
class HttpOperation : public std::enable_shared_from_this<HttpOperation> {
 public:
  // The address as requested.
  const std::string& url() const { return url_; }

  // Any thread. A queued operation never starts, a running one is aborted;
  // both fail as cancelled. Does nothing once the operation has finished.
  void cancel();
  bool isCancelled() const;

  // The HTTP status of the last response, 0 without one.
  int statusCode() const;
  // A response header by name, in any case.
  std::optional<std::string> header(std::string_view name) const;
  // Every response header under its name as received.
  foundation::Value allHeaderFields() const;

 private:
  friend class HttpEngine;
  friend class HttpClient;
  enum class State { kQueued, kRunning, kFinished };

  HttpOperation(std::string url,
                std::shared_ptr<foundation::Queue> queue,
                HttpSuccessCallback onSuccess,
                HttpFailureCallback onFailure);

  // Queued -> running; false when it finished meanwhile (cancelled).
  bool markRunning();
  bool abortRequested() const { return abort_.load(std::memory_order_acquire); }
  void setResponse(int statusCode, HttpHeaders headers);
  // Each posts its callback to the completion queue unless the operation
  // already finished; exactly one of them wins.
  bool succeed(std::string body);
  bool fail(HttpError error);

  const std::string url_;
  const std::shared_ptr<foundation::Queue> queue_;
  // Set once, before the operation is queued.
  std::weak_ptr<HttpEngine> engine_;
  std::atomic<bool> abort_{false};
  mutable std::mutex mutex_;
  State state_ = State::kQueued;
  bool cancelled_ = false;
  int statusCode_ = 0;
  HttpHeaders headers_;
  HttpSuccessCallback onSuccess_;
  HttpFailureCallback onFailure_;
};

// How one request's body is taken.
struct HttpBodyOptions {
  // 0: the client's maxBodyBytes.
  size_t maxBodyBytes = 0;
  // Set: a 2xx answer's body is handed here piece by piece as it arrives,
  // on the client's own thread, and success gets an empty body, so no body
  // is ever held whole (nor the body of any other answer). False stops the
  // transfer, which fails as a transport failure. Such answers are never
  // cached.
  std::function<bool(std::string_view piece)> sink;
};

class HttpClient {
 public:
  using SuccessCallback = HttpSuccessCallback;
  using FailureCallback = HttpFailureCallback;

  struct Config {
    // Where callbacks run; null: the main queue.
    std::shared_ptr<foundation::Queue> completionQueue;
    // Sent with every request; a request's own header of the same name wins.
    HttpHeaders defaultHeaders;
    CachePolicy cachePolicy = CachePolicy::kUseProtocolCachePolicy;
    // Null: URLCache::Shared() at the time of each request.
    std::shared_ptr<URLCache> cache;
    int maxConcurrentOperations = 1;
    // Positive: of those, at most this many to one origin (scheme, host,
    // port) at once; a free slot goes to the origin with room that has had
    // the least slot time (its requests in arrival order), so no origin's
    // queue waits behind another's and an origin that answers quickly gets
    // starts as often as its slot time allows; an origin that comes joins
    // at the least slot time of those with requests. The last free slot is
    // kept for an origin with nothing running, so a few slow origins never
    // hold every slot; and while every slot is held by a transfer running
    // longer than `slowTime`, one more goes to the origin with nothing
    // running asked for last, however many origins are slow (at most one a
    // `slowTime`, so no more than `maxConcurrentOperations` + `timeout` /
    // `slowTime` run at once).
    int maxConcurrentOperationsPerOrigin = 0;
    std::chrono::milliseconds slowTime{1000};
    // Certificate authorities for TLS; empty: the system store. Verification
    // is always on.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{15000};
    // For one response, from connecting to the last byte.
    std::chrono::milliseconds timeout{60000};
    // Positive: a transfer that receives nothing for this long, or moves
    // less than `minBytesPerSecond` over it (counted in whole seconds),
    // fails as a transport failure.
    std::chrono::milliseconds stallTime{0};
    size_t minBytesPerSecond = 1;
    size_t maxBodyBytes = 64 * 1024 * 1024;
    // Plain http only to loopback hosts; https anywhere.
    bool plainHttpLoopbackOnly = true;
    // Redirects followed (each target checked like the request).
    int maxRedirects = 5;
  };

  explicit HttpClient(Config config);
  // Operations still queued or running fail as cancelled.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Config& config() const { return config_; }

  // Any thread. Queues a GET behind the earlier ones. Exactly one of the
  // callbacks runs, on the completion queue: success for a 2xx answer only.
  // A refused address fails without anything being sent.
  HttpOperationPtr get(std::string_view url,
                       const HttpHeaders& headers,
                       SuccessCallback onSuccess,
                       FailureCallback onFailure,
                       HttpBodyOptions body = {});

 private:
  const Config config_;
  const std::shared_ptr<HttpEngine> engine_;
};

}  // namespace services
