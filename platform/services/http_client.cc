#include "platform/services/http_client.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/services/url_rules.h"

namespace services {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { FOUNDATION_CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK); });
}

HttpError MakeError(HttpErrorKind kind, int statusCode, std::string message) {
  return HttpError{kind, statusCode, std::move(message)};
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view HttpErrorKindName(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::kStatus:
      return "status";
    case HttpErrorKind::kTransport:
      return "transport";
    case HttpErrorKind::kCancelled:
      return "cancelled";
    case HttpErrorKind::kRefused:
      return "refused";
    case HttpErrorKind::kTooLarge:
      return "tooLarge";
  }
  return "transport";
}

// ---------------------------------------------------------------------------
// HttpOperation

HttpOperation::HttpOperation(std::string url,
                             std::shared_ptr<foundation::Queue> queue,
                             HttpSuccessCallback onSuccess,
                             HttpFailureCallback onFailure)
    : url_(std::move(url)),
      queue_(std::move(queue)),
      onSuccess_(std::move(onSuccess)),
      onFailure_(std::move(onFailure)) {}

bool HttpOperation::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

int HttpOperation::statusCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusCode_;
}

std::optional<std::string> HttpOperation::header(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindHeader(headers_, name);
}

foundation::Value HttpOperation::allHeaderFields() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return HeadersToValue(headers_);
}

bool HttpOperation::markRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::kQueued || cancelled_)
    return false;
  state_ = State::kRunning;
  return true;
}

void HttpOperation::setResponse(int statusCode, HttpHeaders headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  statusCode_ = statusCode;
  headers_ = std::move(headers);
}

bool HttpOperation::succeed(std::string body) {
  HttpSuccessCallback success;
  HttpFailureCallback failure;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kFinished)
      return false;
    state_ = State::kFinished;
    cancelled = cancelled_;
    success = std::move(onSuccess_);
    failure = std::move(onFailure_);
  }
  auto self = shared_from_this();
  // A cancel that came in while the answer was being taken wins: a cancelled
  // operation always fails as cancelled.
  if (cancelled) {
    queue_->async([self, failure = std::move(failure)] {
      if (failure)
        failure(self, MakeError(HttpErrorKind::kCancelled, 0, "cancelled"));
    });
  } else {
    queue_->async([self, success = std::move(success), body = std::move(body)]() mutable {
      if (success)
        success(self, std::move(body));
    });
  }
  return true;
}

bool HttpOperation::fail(HttpError error) {
  HttpFailureCallback failure;
  HttpSuccessCallback unused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kFinished)
      return false;
    state_ = State::kFinished;
    if (cancelled_)
      error = MakeError(HttpErrorKind::kCancelled, statusCode_, "cancelled");
    failure = std::move(onFailure_);
    unused = std::move(onSuccess_);
  }
  queue_->async(
      [self = shared_from_this(), failure = std::move(failure), error = std::move(error)] {
        if (failure)
          failure(self, error);
      });
  return true;
}

// ---------------------------------------------------------------------------
// HttpEngine: the I/O thread and libcurl's multi handle.

class HttpEngine {
 public:
  struct Request {
    HttpOperationPtr op;
    std::string url;  // checked
    std::string origin;
    HttpHeaders headers;
    std::shared_ptr<URLCache> cache;  // null: do not store
    HttpBodyOptions body;
  };

  explicit HttpEngine(const HttpClient::Config& config);
  ~HttpEngine();

  // Any thread.
  void enqueue(Request request);
  void wake();
  // Stops the I/O thread; everything still queued or running fails as
  // cancelled.
  void stop();

 private:
  // One running request; lives on the I/O thread only.
  struct Transfer {
    Request request;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string url;
    std::string body;
    HttpHeaders responseHeaders;
    bool tooLarge = false;
    bool sinkRefused = false;
    size_t streamed = 0;  // bytes handed to the sink
    int redirects = 0;
    size_t maxBodyBytes = 0;
    // For the per-origin limit: the origin of the request as made.
    std::string origin;
    // The last time a byte arrived (or the transfer began), for the stall
    // limit.
    std::chrono::steady_clock::time_point lastReceived;
    // When the first request went out, for the slow-origin slot.
    std::chrono::steady_clock::time_point began;
    // The slot time from here on is not yet counted to its origin.
    std::chrono::steady_clock::time_point uncountedSince;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
      if (easy)
        curl_easy_cleanup(easy);
      curl_slist_free_all(headerList);
    }
  };

  static size_t OnBody(char* data, size_t size, size_t count, void* user);
  static size_t OnHeader(char* data, size_t size, size_t count, void* user);
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  void run();
  void startQueued();
  bool begin(Transfer& transfer);
  void setRequestHeaders(Transfer& transfer);
  // Each returns whether a transfer ended.
  bool sweepCancelled();
  bool sweepStalled();
  bool collectFinished();
  // How long the I/O thread may sleep before a stall must be noticed.
  int pollTimeoutMs() const;
  bool originHasRoom(const std::string& origin, std::chrono::steady_clock::time_point now) const;
  // Under mutex_, on the I/O thread: the origins' slot time brought up to date
  // with the requests present, and one origin's as it stands.
  void settleUsage(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::duration usedBy(const std::string& origin,
                                             std::chrono::steady_clock::time_point now) const;
  bool slow(const Transfer& transfer, std::chrono::steady_clock::time_point now) const;
  void finish(CURL* easy, CURLcode result);
  std::unique_ptr<Transfer> detach(CURL* easy);

  const HttpClient::Config config_;
  CURLM* const multi_;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<Request> queued_;
  bool stopping_ = false;
  // I/O thread, read under mutex_: the slot time each origin with requests
  // queued or running has had, ended transfers counted (running ones are
  // added as they stand).
  std::unordered_map<std::string, std::chrono::steady_clock::duration> used_;

  // I/O thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;

  // Last: starts once everything above exists.
  std::thread thread_;
};

// Defined here, where the engine is complete.
void HttpOperation::cancel() {
  State state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kFinished)
      return;
    cancelled_ = true;
    abort_.store(true, std::memory_order_release);
    state = state_;
  }
  if (state == State::kQueued) {
    // markRunning now refuses it, so it never starts.
    fail(MakeError(HttpErrorKind::kCancelled, 0, "cancelled"));
  } else if (auto engine = engine_.lock()) {
    engine->wake();
  }
}

HttpEngine::HttpEngine(const HttpClient::Config& config)
    : config_(config), multi_(curl_multi_init()) {
  FOUNDATION_CHECK(multi_ != nullptr);
  thread_ = std::thread([this] { run(); });
}

HttpEngine::~HttpEngine() {
  stop();
  curl_multi_cleanup(multi_);
}

void HttpEngine::enqueue(Request request) {
  HttpOperationPtr op = request.op;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      queued_.push_back(std::move(request));
      queued = true;
    }
  }
  if (!queued) {
    op->fail(MakeError(HttpErrorKind::kCancelled, 0, "cancelled"));
    return;
  }
  wake();
}

void HttpEngine::wake() {
  curl_multi_wakeup(multi_);
}

void HttpEngine::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable())
    thread_.join();
}

void HttpEngine::run() {
  pthread_setname_np(pthread_self(), "HttpClient");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_)
        break;
    }
    startQueued();
    bool freed = sweepCancelled();
    int active = 0;
    curl_multi_perform(multi_, &active);
    freed = collectFinished() || freed;
    freed = sweepStalled() || freed;
    // A slot came free: start the next queued request before waiting.
    if (freed)
      continue;
    // Wakes for new requests, cancels and the stop; curl shortens the wait
    // to its own next time-out.
    curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
  }
  std::vector<CURL*> handles;
  for (const auto& [easy, transfer] : running_)
    handles.push_back(easy);
  for (CURL* easy : handles) {
    std::unique_ptr<Transfer> transfer = detach(easy);
    transfer->request.op->fail(MakeError(HttpErrorKind::kCancelled, 0, "cancelled"));
  }
  std::deque<Request> queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued.swap(queued_);
  }
  for (auto& request : queued)
    request.op->fail(MakeError(HttpErrorKind::kCancelled, 0, "cancelled"));
}

void HttpEngine::startQueued() {
  const auto now = std::chrono::steady_clock::now();
  while (true) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With a per-origin limit, of the origins with room the one that has
      // had the least slot time, and its first request: a near origin whose
      // answers come quickly is not held to one start per round of the far
      // ones. But a slot opened only because every slot is held by a slow
      // transfer goes to the origin asked for last: the ones queued before
      // it were asked while the slow ones took their slots, and regular
      // slots serve them as those end, so a request made later waits one
      // `slowTime`, not the whole queue. Without a limit, arrival order.
      const bool byOrigin = config_.maxConcurrentOperationsPerOrigin > 0;
      if (byOrigin)
        settleUsage(now);
      const bool extra = byOrigin && running_.size() >= size_t(std::max(1, config_.maxConcurrentOperations));
      auto next = queued_.end();
      std::chrono::steady_clock::duration nextUsed{};
      for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (!originHasRoom(it->origin, now))
          continue;
        const auto used = byOrigin ? usedBy(it->origin, now) : std::chrono::steady_clock::duration{};
        if (next == queued_.end() || extra || used < nextUsed) {
          next = it;
          nextUsed = used;
        }
        if (!byOrigin)
          break;
      }
      if (next == queued_.end())
        return;
      request = std::move(*next);
      queued_.erase(next);
    }
    // Cancelled while queued: it already failed and never starts.
    if (!request.op->markRunning())
      continue;
    auto transfer = std::make_unique<Transfer>();
    transfer->url = request.url;
    transfer->request = std::move(request);
    transfer->maxBodyBytes = transfer->request.body.maxBodyBytes > 0
                                 ? transfer->request.body.maxBodyBytes
                                 : config_.maxBodyBytes;
    transfer->origin = transfer->request.origin;
    transfer->began = now;
    transfer->uncountedSince = now;
    if (!begin(*transfer))
      continue;
    CURL* easy = transfer->easy;
    running_.emplace(easy, std::move(transfer));
  }
}

bool HttpEngine::begin(Transfer& t) {
  if (!t.easy) {
    t.easy = curl_easy_init();
    if (!t.easy) {
      t.request.op->fail(MakeError(HttpErrorKind::kTransport, 0, "cannot create a transfer"));
      return false;
    }
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed here, each target checked by the same rules.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config_.caFile.empty())
      curl_easy_setopt(e, CURLOPT_CAINFO, config_.caFile.c_str());
    // Loopback traffic never goes through a proxy from the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, config_.connectTimeout.count())));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, config_.timeout.count())));
    if (config_.stallTime.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(std::clamp<size_t>(config_.minBytesPerSecond, 1, LONG_MAX)));
      const int64_t seconds = (config_.stallTime.count() + 999) / 1000;
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, seconds)));
    }
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBodyBytes));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpEngine::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpEngine::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpEngine::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
  }
  setRequestHeaders(t);
  t.lastReceived = std::chrono::steady_clock::now();
  t.body.clear();
  t.streamed = 0;
  t.responseHeaders.clear();
  t.errorBuffer[0] = '\0';
  curl_easy_setopt(t.easy, CURLOPT_URL, t.url.c_str());
  if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
    t.request.op->fail(MakeError(HttpErrorKind::kTransport, 0, "cannot start the transfer"));
    return false;
  }
  return true;
}

void HttpEngine::setRequestHeaders(Transfer& t) {
  curl_slist_free_all(t.headerList);
  t.headerList = nullptr;
  for (const auto& [name, value] : t.request.headers) {
    // "Name;" is curl's way to send a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t.headerList, line.c_str());
    if (next)
      t.headerList = next;
  }
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headerList);
}

size_t HttpEngine::OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->lastReceived = std::chrono::steady_clock::now();
  long status = 0;
  const bool streamed = t->request.body.sink &&
                        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                        status >= 200 && status <= 299;
  // Either way a non-zero return short of `n` ends the transfer with a
  // write error.
  if (n > t->maxBodyBytes - (streamed ? t->streamed : t->body.size())) {
    t->tooLarge = true;
    return 0;
  }
  if (streamed) {
    t->streamed += n;
    if (!t->request.body.sink(std::string_view(data, n))) {
      t->sinkRefused = true;
      return 0;
    }
    return n;
  }
  // Nobody reads the body of another answer to a streamed request.
  if (t->request.body.sink) return n;
  t->body.append(data, n);
  return n;
}

size_t HttpEngine::OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->lastReceived = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): its fields replace the old.
    t->responseHeaders.clear();
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous field.
    if (!t->responseHeaders.empty()) {
      std::string_view more = TrimSpace(line);
      if (!more.empty())
        t->responseHeaders.back().second.append(" ").append(more);
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return n;
  t->responseHeaders.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                  std::string(TrimSpace(line.substr(colon + 1))));
  return n;
}

int HttpEngine::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero aborts a running transfer that was cancelled from another thread.
  return static_cast<Transfer*>(user)->request.op->abortRequested() ? 1 : 0;
}

bool HttpEngine::sweepCancelled() {
  std::vector<CURL*> cancelled;
  for (const auto& [easy, transfer] : running_) {
    if (transfer->request.op->abortRequested())
      cancelled.push_back(easy);
  }
  for (CURL* easy : cancelled) {
    std::unique_ptr<Transfer> transfer = detach(easy);
    transfer->request.op->fail(MakeError(HttpErrorKind::kCancelled, 0, "cancelled"));
  }
  return !cancelled.empty();
}

bool HttpEngine::sweepStalled() {
  if (config_.stallTime.count() <= 0)
    return false;
  const auto now = std::chrono::steady_clock::now();
  std::vector<CURL*> stalled;
  for (const auto& [easy, transfer] : running_) {
    if (now - transfer->lastReceived >= config_.stallTime)
      stalled.push_back(easy);
  }
  for (CURL* easy : stalled) {
    std::unique_ptr<Transfer> transfer = detach(easy);
    transfer->request.op->fail(MakeError(
        HttpErrorKind::kTransport, 0,
        "stalled: nothing received for " + std::to_string(config_.stallTime.count()) + " ms"));
  }
  return !stalled.empty();
}

int HttpEngine::pollTimeoutMs() const {
  auto wait = std::chrono::milliseconds(1000);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [easy, transfer] : running_) {
    if (config_.stallTime.count() > 0)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                transfer->lastReceived + config_.stallTime - now));
    // A transfer turning slow may open a slot for a waiting origin.
    if (config_.maxConcurrentOperationsPerOrigin > 0 && !slow(*transfer, now))
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                transfer->began + config_.slowTime - now));
  }
  return static_cast<int>(std::max<int64_t>(1, wait.count()));
}

void HttpEngine::settleUsage(std::chrono::steady_clock::time_point now) {
  // Origins with nothing queued or running are forgotten; one that comes
  // (back) joins at the least slot time of those present, so it is served
  // next but gains no credit over them from its idle time.
  std::unordered_map<std::string, bool> present;
  for (const Request& request : queued_)
    present[request.origin];
  for (const auto& [easy, transfer] : running_)
    present[transfer->origin];
  std::erase_if(used_, [&](const auto& entry) { return !present.count(entry.first); });
  std::optional<std::chrono::steady_clock::duration> least;
  for (const auto& [origin, used] : used_) {
    const auto now_used = usedBy(origin, now);
    if (!least || now_used < *least)
      least = now_used;
  }
  for (const auto& [origin, unused] : present) {
    if (!used_.count(origin))
      used_[origin] = least.value_or(std::chrono::steady_clock::duration{});
  }
}

std::chrono::steady_clock::duration HttpEngine::usedBy(const std::string& origin,
                                                      std::chrono::steady_clock::time_point now) const {
  auto found = used_.find(origin);
  auto used = found == used_.end() ? std::chrono::steady_clock::duration{} : found->second;
  for (const auto& [easy, transfer] : running_) {
    if (transfer->origin == origin)
      used += now - transfer->uncountedSince;
  }
  return used;
}

bool HttpEngine::slow(const Transfer& transfer, std::chrono::steady_clock::time_point now) const {
  return now - transfer.began >= config_.slowTime;
}

bool HttpEngine::originHasRoom(const std::string& origin,
                               std::chrono::steady_clock::time_point now) const {
  const size_t limit = static_cast<size_t>(std::max(1, config_.maxConcurrentOperations));
  if (config_.maxConcurrentOperationsPerOrigin <= 0)
    return running_.size() < limit;
  const auto same = std::count_if(running_.begin(), running_.end(), [&](const auto& entry) {
    return entry.second->origin == origin;
  });
  if (running_.size() < limit) {
    if (same == 0)
      return true;
    // Hosts that trickle just above the stall limit would otherwise hold
    // every slot for a whole time-out while an idle origin's request waits.
    return same < config_.maxConcurrentOperationsPerOrigin && running_.size() + 1 < limit;
  }
  // Every slot is taken, and origins with nothing running each took one:
  // while all of them are slow, one more goes to such an origin, so any
  // number of trickling hosts leave room for the next. As each must have run
  // `slowTime` before the next goes, and each ends within `timeout`, no more
  // than limit + timeout / slowTime run at once.
  return same == 0 && std::all_of(running_.begin(), running_.end(),
                                  [&](const auto& entry) { return slow(*entry.second, now); });
}

bool HttpEngine::collectFinished() {
  bool any = false;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    // The message dies with the handle's removal: copy what is needed.
    CURL* easy = message->easy_handle;
    CURLcode result = message->data.result;
    finish(easy, result);
    any = true;
  }
  return any;
}

std::unique_ptr<HttpEngine::Transfer> HttpEngine::detach(CURL* easy) {
  auto found = running_.find(easy);
  FOUNDATION_CHECK(found != running_.end());
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  running_.erase(found);
  if (config_.maxConcurrentOperationsPerOrigin > 0) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    used_[transfer->origin] += now - transfer->uncountedSince;
    transfer->uncountedSince = now;
  }
  curl_multi_remove_handle(multi_, easy);
  return transfer;
}

void HttpEngine::finish(CURL* easy, CURLcode result) {
  std::unique_ptr<Transfer> t = detach(easy);
  HttpOperation& op = *t->request.op;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  op.setResponse(static_cast<int>(status), t->responseHeaders);
  const int code = static_cast<int>(status);

  if (op.abortRequested()) {
    op.fail(MakeError(HttpErrorKind::kCancelled, code, "cancelled"));
    return;
  }
  if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    op.fail(MakeError(HttpErrorKind::kTooLarge, code,
                      "response body larger than " + std::to_string(t->maxBodyBytes) + " bytes"));
    return;
  }
  if (t->sinkRefused) {
    op.fail(MakeError(HttpErrorKind::kTransport, code, "the body could not be stored"));
    return;
  }
  if (result != CURLE_OK) {
    std::string message = curl_easy_strerror(result);
    if (t->errorBuffer[0])
      message += std::string(": ") + t->errorBuffer;
    op.fail(MakeError(HttpErrorKind::kTransport, code, std::move(message)));
    return;
  }

  char* location = nullptr;
  if (IsRedirect(status) && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location) {
    if (t->redirects >= config_.maxRedirects) {
      op.fail(
          MakeError(HttpErrorKind::kTransport, code,
                    "too many redirects (more than " + std::to_string(config_.maxRedirects) + ")"));
      return;
    }
    UrlCheck check = CheckHttpUrl(location, config_.plainHttpLoopbackOnly);
    if (!check.allowed) {
      op.fail(MakeError(HttpErrorKind::kRefused, code, "redirect refused: " + check.reason));
      return;
    }
    // As curl does when it follows: credentials stay with their origin.
    if (!SameOrigin(t->url, check.url)) {
      std::erase_if(t->request.headers, [](const auto& field) {
        return EqualsIgnoringCase(field.first, "Authorization") ||
               EqualsIgnoringCase(field.first, "Cookie");
      });
    }
    ++t->redirects;
    t->url = std::move(check.url);
    if (begin(*t))
      running_.emplace(easy, std::move(t));
    return;
  }

  if (status < 200 || status > 299) {
    op.fail(MakeError(HttpErrorKind::kStatus, code, "HTTP status " + std::to_string(status)));
    return;
  }
  if (t->request.cache && !t->request.body.sink && status == 200 &&
      CacheableMaxAge(t->responseHeaders))
    t->request.cache->storeResponse(t->request.url,
                                    URLCache::Response{code, t->responseHeaders, t->body},
                                    t->request.headers);
  op.succeed(std::move(t->body));
}

// ---------------------------------------------------------------------------
// HttpClient

namespace {

HttpClient::Config Normalised(HttpClient::Config config) {
  if (!config.completionQueue)
    config.completionQueue = foundation::Queue::Main();
  config.maxConcurrentOperations = std::max(1, config.maxConcurrentOperations);
  config.maxRedirects = std::max(0, config.maxRedirects);
  return config;
}

std::shared_ptr<HttpEngine> MakeEngine(const HttpClient::Config& config) {
  InitCurlOnce();
  return std::make_shared<HttpEngine>(config);
}

}  // namespace

HttpClient::HttpClient(Config config)
    : config_(Normalised(std::move(config))), engine_(MakeEngine(config_)) {}

HttpClient::~HttpClient() {
  engine_->stop();
}

HttpOperationPtr HttpClient::get(std::string_view url,
                                 const HttpHeaders& headers,
                                 SuccessCallback onSuccess,
                                 FailureCallback onFailure,
                                 HttpBodyOptions body) {
  HttpOperationPtr op(new HttpOperation(std::string(url), config_.completionQueue,
                                        std::move(onSuccess), std::move(onFailure)));
  op->engine_ = engine_;
  UrlCheck check = CheckHttpUrl(url, config_.plainHttpLoopbackOnly);
  if (!check.allowed) {
    op->fail(MakeError(HttpErrorKind::kRefused, 0, check.reason));
    return op;
  }
  HttpHeaders merged = config_.defaultHeaders;
  for (const auto& [name, value] : headers)
    SetHeader(merged, name, value);
  for (const auto& [name, value] : merged) {
    if (!IsValidHeaderName(name) || !IsValidHeaderValue(value)) {
      op->fail(MakeError(HttpErrorKind::kRefused, 0, "invalid request header"));
      return op;
    }
  }
  std::shared_ptr<URLCache> cache;
  if (config_.cachePolicy == CachePolicy::kUseProtocolCachePolicy && !body.sink) {
    cache = config_.cache ? config_.cache : URLCache::Shared();
    if (std::optional<URLCache::Response> hit = cache->cachedResponse(check.url, merged)) {
      op->setResponse(hit->statusCode, std::move(hit->headers));
      op->succeed(std::move(hit->body));
      return op;
    }
  }
  std::string origin = OriginOf(check.url);
  engine_->enqueue(HttpEngine::Request{op, std::move(check.url), std::move(origin),
                                       std::move(merged), std::move(cache), std::move(body)});
  return op;
}

}  // namespace services
