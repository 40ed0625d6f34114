/*
 * Serves files from a root folder over HTTP, or HTTPS when a certificate and key are given, bound
 * only to a loopback address, for a limited duration. Tests can set per-path faults, fixed ETags
 * and extra headers, and can hold requests until released. start checks the options, binds, and
 * starts a listener thread and a timer thread; the timer ends the run at the deadline or on
 * stop(). Each request goes through handle, which counts the arrival, applies any fault, serves
 * the file with ETag and If-None-Match support, and records the request. One mutex guards all
 * shared maps and counters, and one condition variable wakes every waiter on each change.
 */
#include "tools/update_server/lib/update_server.h"

#include <httplib.h>
#include <arpa/inet.h>
#include <jsoncpp/json/writer.h>
#include <netdb.h>
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/updater/bundle_updater.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/services/http_headers.h"
#include "platform/services/url_rules.h"

namespace corvane::tools {
namespace fs = std::filesystem;
namespace {

// The body of the html fault. Its byte count is sizeof minus the terminating null.
constexpr char kHtmlPage[] =
    "<!DOCTYPE html>\n<html><head><title>Maintenance</title></head>"
    "<body><h1>Back soon</h1></body></html>\n";

// The address to bind for --host: a loopback address as given, or the first
// address of a name all of whose addresses are loopback ("localhost"). The
// server binds that address, never the name, so a name that changes later
// cannot widen it.
std::optional<std::string> LoopbackBindAddress(const std::string& host, std::string* why) {
  // inet_pton accepts only numeric forms, so a literal is judged by itself and returned unchanged.
  // in6_addr is large enough to hold either family's result.
  in6_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1 || inet_pton(AF_INET6, host.c_str(), &literal) == 1) {
    if (services::IsLoopbackHost(host))
      return host;
    *why = "not a loopback address";
    return std::nullopt;
  }
  // A name is resolved, and every address it gives must be loopback. A single non-loopback address
  // rejects the name even if loopback addresses came before it. Otherwise the first address found
  // is returned.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int status = getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    *why = std::string("cannot resolve it: ") + gai_strerror(status);
    return std::nullopt;
  }
  std::optional<std::string> first;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Entries of other families, or ones inet_ntop cannot print, are skipped rather than rejected.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        !inet_ntop(a->ai_family, address, text, sizeof(text)))
      continue;
    if (!services::IsLoopbackHost(text)) {
      *why = std::string("it resolves to ") + text + ", not loopback";
      first.reset();
      break;
    }
    if (!first)
      first = text;
  }
  freeaddrinfo(found);
  // The why->empty() check keeps the non-loopback reason set inside the loop instead of replacing
  // it.
  if (!first && why->empty())
    *why = "it resolves to no address";
  return first;
}

// Matched by the file's extension, dot included and case-sensitive, so "x.PNG" is sent as
// application/octet-stream.
std::string ContentType(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".json")
    return "application/json";
  if (ext == ".js" || ext == ".jsbundle")
    return "application/javascript";
  if (ext == ".png")
    return "image/png";
  if (ext == ".gif")
    return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg")
    return "image/jpeg";
  if (ext == ".html")
    return "text/html";
  if (ext == ".txt")
    return "text/plain";
  return "application/octet-stream";
}

// "*", or one of a comma-separated list (weak tags compare by their value).
bool IfNoneMatchMatches(std::string_view header, std::string_view etag) {
  // Trims spaces and tabs and drops a leading W/, but keeps the quotes, so W/"a1" and "a1" compare
  // equal.
  auto strip = [](std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t'))
      tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t'))
      tag.remove_suffix(1);
    if (tag.starts_with("W/"))
      tag.remove_prefix(2);
    return tag;
  };
  etag = strip(etag);
  // Walks the comma-separated entries. For the header ` W/"a1", "b2"` and the etag `"b2"`, the
  // first entry fails and the second matches. Empty entries such as the one in "a,,b" never match.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view tag = strip(header.substr(0, comma));
    if (tag == "*" || (!tag.empty() && tag == etag))
      return true;
    if (comma == std::string_view::npos)
      break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// The whole text must parse as one base-10 integer within [min, max], both ends included. With
// 100..599, "599" passes, while "600", "12x" and "" fail; out is written only on success.
bool ParseCount(std::string_view text, long long min, long long max, long long* out) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max)
    return false;
  *out = value;
  return true;
}

// Stores the message only if the caller gave somewhere to put it, and always returns false so
// callers can return its result.
bool Fail(std::string* error, std::string text) {
  if (error)
    *error = std::move(text);
  return false;
}

// Names the file cpp-httplib would only call invalid.
bool Readable(const std::string& path, const char* what, std::string* error) {
  if (std::ifstream(path).good())
    return true;
  return Fail(error, std::string("cannot read the TLS ") + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// Reads "[N*]kind[:arg]". For example "3*status:503" gives times 3 and status 503. A star counts
// only if it comes before the first colon, so a redirect location that contains one is kept whole.
// hold, html and partial accept no argument, so "hold:x" is refused.
std::optional<UpdateServerFault> ParseUpdateServerFault(std::string_view rule, std::string* error) {
  UpdateServerFault fault;
  std::string text(rule);
  size_t star = rule.find('*');
  size_t colon = rule.find(':');
  if (star != std::string_view::npos && (colon == std::string_view::npos || star < colon)) {
    long long times = 0;
    if (!ParseCount(rule.substr(0, star), 1, 1000000, &times)) {
      Fail(error, "bad fault count in " + text);
      return std::nullopt;
    }
    fault.times = static_cast<int>(times);
    rule.remove_prefix(star + 1);
    // The colon is looked up again because removing the prefix shifted every position.
    colon = rule.find(':');
  }
  std::string_view kind = rule.substr(0, colon);
  std::string_view arg =
      colon == std::string_view::npos ? std::string_view() : rule.substr(colon + 1);
  long long number = 0;
  bool ok = true;
  if (kind == "status") {
    fault.kind = UpdateServerFault::Kind::kStatus;
    ok = ParseCount(arg, 100, 599, &number);
    fault.status = static_cast<int>(number);
  } else if (kind == "delay") {
    fault.kind = UpdateServerFault::Kind::kDelay;
    // A delay may be from 0 up to the longest allowed server duration.
    ok = ParseCount(arg, 0, kMaxUpdateServerDurationMs, &number);
    fault.delay = std::chrono::milliseconds(number);
  } else if (kind == "hold") {
    fault.kind = UpdateServerFault::Kind::kHold;
    ok = arg.empty();
  } else if (kind == "html") {
    fault.kind = UpdateServerFault::Kind::kHtml;
    ok = arg.empty();
  } else if (kind == "cut") {
    fault.kind = UpdateServerFault::Kind::kCut;
    ok = ParseCount(arg, 0, 1LL << 40, &number);
    fault.cutAfter = static_cast<size_t>(number);
  } else if (kind == "eof") {
    fault.kind = UpdateServerFault::Kind::kEof;
    ok = ParseCount(arg, 0, 1LL << 40, &number);
    fault.cutAfter = static_cast<size_t>(number);
  } else if (kind == "rate") {
    fault.kind = UpdateServerFault::Kind::kRate;
    ok = ParseCount(arg, 1, 1LL << 30, &number);
    fault.bytesPerSecond = static_cast<size_t>(number);
  } else if (kind == "partial") {
    fault.kind = UpdateServerFault::Kind::kPartial;
    ok = arg.empty();
  } else if (kind == "redirect") {
    fault.kind = UpdateServerFault::Kind::kRedirect;
    fault.location = std::string(arg);
    // The location must be non-empty and a valid header value, since it is sent back as a response
    // header.
    ok = !arg.empty() && services::IsValidHeaderValue(arg);
  } else {
    ok = false;
  }
  if (!ok) {
    Fail(error, "bad fault " + text);
    return std::nullopt;
  }
  return fault;
}

UpdateServer::UpdateServer(UpdateServerOptions options) : options_(std::move(options)) {}

// Stopping here joins both threads before the members they use are destroyed.
UpdateServer::~UpdateServer() {
  stop();
}

// started_ is set before any check, so even a failed start cannot be retried on the same object.
bool UpdateServer::start(std::string* error) {
  if (started_)
    return Fail(error, "an update server starts only once");
  started_ = true;
  // Bound by address, never by name, so nothing but loopback can listen.
  std::string why;
  std::optional<std::string> bindAddress = LoopbackBindAddress(options_.host, &why);
  if (!bindAddress)
    return Fail(error, "refused host " + options_.host + ": only loopback addresses are served (" + why + ")");
  // The duration must be between 1 and kMaxUpdateServerDurationMs milliseconds.
  if (options_.durationMs < 1 || options_.durationMs > kMaxUpdateServerDurationMs)
    return Fail(error,
                "duration must be 1 to " + std::to_string(kMaxUpdateServerDurationMs) + " ms");
  bool isFolder = false;
  if (options_.root.empty() ||
      !foundation::FileManager::Default().fileExists(options_.root, &isFolder) || !isFolder)
    return Fail(error, "no such folder: " + options_.root);
  // TLS needs both a certificate and a key; giving only one is refused.
  if (options_.tlsCert.empty() != options_.tlsKey.empty())
    return Fail(error, "TLS needs both a certificate and a key");

  if (!options_.tlsCert.empty()) {
    // Readability is checked first so that an unreadable file gets a message naming it, before the
    // SSL server is built.
    if (!Readable(options_.tlsCert, "certificate", error) || !Readable(options_.tlsKey, "key", error))
      return false;
    server_ =
        std::make_unique<httplib::SSLServer>(options_.tlsCert.c_str(), options_.tlsKey.c_str());
    if (!server_->is_valid())
      return Fail(error, "cannot load the TLS certificate " + options_.tlsCert + " with the key " +
                             options_.tlsKey);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!options_.reportPath.empty()) {
    report_ = std::fopen(options_.reportPath.c_str(), "w");
    if (!report_)
      return Fail(error, "cannot write " + options_.reportPath + ": " + std::strerror(errno));
  }
  // Held requests each keep a worker; idle keep-alive connections end after
  // a second so stopping never waits long for them.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Keep-alive connections close after one idle second.
  server_->set_keep_alive_timeout(1);
  // Every path goes to handle. handle checks for HEAD itself, so it handles both GET and HEAD
  // requests.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });

  // cpp-httplib's default options set SO_REUSEPORT, which lets a second
  // server share a port another serves; address reuse alone still lets a
  // port be served again at once after a stop.
  server_->set_socket_options([](int sock) {
    // Only SO_REUSEADDR is set: this callback replaces the library's default socket options.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // errno is cleared so the message adds strerror only when the bind itself set it.
  errno = 0;
  // Port 0 asks for any free port and gets back the one chosen; a given port either binds as asked
  // or yields -1.
  int port = options_.port == 0
                 ? server_->bind_to_any_port(*bindAddress)
                 : (server_->bind_to_port(*bindAddress, options_.port) ? options_.port : -1);
  if (port <= 0)
    return Fail(error, "cannot bind " + options_.host + ":" + std::to_string(options_.port) +
                           (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
  port_ = static_cast<uint16_t>(port);

  // listening_ is set before the thread starts, so runTimer and waitUntilStopped treat the server
  // as listening even before the loop is entered. The thread clears it under the mutex and
  // notifies once listen returns.
  listening_ = true;
  listenThread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "UpdateServer");
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = false;
    changed_.notify_all();
  });
  timerThread_ = std::thread([this] { runTimer(); });
  return true;
}

// Waits until durationMs has passed or stopping_ is set, then sets stopping_ and wakes everyone,
// so held, delayed and rate-limited handlers give up. The lock is dropped around each server stop
// so the listener thread can take it to clear listening_. The stop is repeated every 10 ms until
// the listener has returned.
void UpdateServer::runTimer() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.durationMs);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stopping_; });
  stopping_ = true;
  changed_.notify_all();
  // The listener may not have entered its loop yet, when a stop would be
  // lost: repeat until it has returned.
  while (listening_) {
    lock.unlock();
    server_->stop();
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !listening_; });
  }
}

// Setting stopping_ wakes the timer early. The timer is joined first because it is the thread that
// stops the listener. The report file is closed under the mutex because record writes to it under
// that same lock.
void UpdateServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (timerThread_.joinable())
    timerThread_.join();
  if (listenThread_.joinable())
    listenThread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (report_) {
    std::fclose(report_);
    report_ = nullptr;
  }
}

// True if the listener finished within the limit, false if it is still listening.
bool UpdateServer::waitUntilStopped(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !listening_; });
}

// Counts as running only while the listener is up and no stop has begun.
bool UpdateServer::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listening_ && !stopping_;
}

std::string UpdateServer::baseUrl() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return (options_.tlsCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
}

// Faults are keyed by the exact request path; a new one replaces any earlier fault for that path.
void UpdateServer::setFault(const std::string& path, UpdateServerFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[path] = std::move(fault);
}

void UpdateServer::clearFault(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.erase(path);
}

void UpdateServer::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// A fixed ETag replaces the hash-based one serveFile would otherwise make for this path.
void UpdateServer::setETag(const std::string& path, std::string etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  etags_[path] = std::move(etag);
}

// Headers add up: each call appends another name and value instead of replacing the earlier ones.
void UpdateServer::setHeader(const std::string& path, std::string name, std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  headers_[path].emplace_back(std::move(name), std::move(value));
}

// Moves the path's release counter on. Every request held on that path compares the counter with
// the ticket it took on arrival, so one call frees all requests held at that moment, not ones that
// arrive later.
void UpdateServer::release(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++releases_[path];
  changed_.notify_all();
}

// Counts arrivals since the server started, not since this call. The wait ends true once at least
// count requests for the path have arrived, or false when the limit runs out.
bool UpdateServer::waitForRequest(const std::string& path,
                                  std::chrono::milliseconds limit,
                                  int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto found = arrivals_.find(path);
    return found != arrivals_.end() && found->second >= count;
  });
}

int UpdateServer::requestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = arrivals_.find(path);
  return found == arrivals_.end() ? 0 : found->second;
}

// The largest number of requests ever being handled at once.
int UpdateServer::peakConcurrentRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peakInFlight_;
}

std::vector<UpdateServerRequest> UpdateServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

namespace {

// ifNoneMatch is JSON null when the request had no such header.
Json::Value RequestJson(const UpdateServerRequest& request) {
  Json::Value entry(Json::objectValue);
  entry["method"] = request.method;
  entry["path"] = request.path;
  entry["ifNoneMatch"] = request.ifNoneMatch ? Json::Value(*request.ifNoneMatch) : Json::Value();
  entry["status"] = request.status;
  entry["bytes"] = static_cast<Json::UInt64>(request.bytes);
  return entry;
}

}  // namespace

// Takes the list through requests(), which copies it under the lock, and then builds the JSON from
// that copy.
Json::Value UpdateServer::report() const {
  Json::Value result(Json::objectValue);
  Json::Value& list = result["requests"] = Json::Value(Json::arrayValue);
  for (const auto& request : requests())
    list.append(RequestJson(request));
  return result;
}

// With a report file open, each request is also written as a single unindented JSON line and
// flushed at once. Writing under the mutex keeps lines from different requests from interleaving.
void UpdateServer::record(UpdateServerRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (report_) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, RequestJson(request)) + "\n";
    std::fwrite(line.data(), 1, line.size(), report_);
    std::fflush(report_);
  }
  requests_.push_back(std::move(request));
}

// A positive times counts down and the fault is removed when it reaches zero; zero or a negative
// value keeps it forever. With times 2, the first request leaves 1 and the second erases it; each
// gets the copy taken before the decrement.
std::optional<UpdateServerFault> UpdateServer::takeFault(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = faults_.find(path);
  if (found == faults_.end())
    return std::nullopt;
  UpdateServerFault fault = found->second;
  if (found->second.times > 0 && --found->second.times == 0)
    faults_.erase(found);
  return fault;
}

// Returns false whenever stopping_ was set, whether or not done() had also become true.
template <typename Done>
bool UpdateServer::waitUnlessStopping(std::unique_lock<std::mutex>& lock,
                                      std::chrono::milliseconds limit,
                                      Done done) {
  changed_.wait_for(lock, limit, [&] { return stopping_ || done(); });
  return !stopping_;
}

void UpdateServer::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string path = request.path;
  // Taken with the arrival, so a release that follows waitForRequest is
  // never missed.
  uint64_t releaseTicket;
  {
    // The arrival count and in-flight count move under the same lock as the ticket, and the peak
    // is updated from the new in-flight value. Extra headers are set here, before any fault, so
    // faulted responses carry them too.
    std::lock_guard<std::mutex> lock(mutex_);
    releaseTicket = releases_[path];
    ++arrivals_[path];
    peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
    changed_.notify_all();
    if (auto extra = headers_.find(path); extra != headers_.end()) {
      for (const auto& [name, value] : extra->second)
        response.set_header(name, value);
    }
  }
  // takeFault takes the lock itself, so it is called after the block above has released it.
  std::optional<UpdateServerFault> fault = takeFault(path);
  std::optional<size_t> cutAfter;
  bool announceLength = true;
  size_t bytesPerSecond = 0;
  size_t bytes = 0;
  bool serve = true;
  if (fault) {
    using Kind = UpdateServerFault::Kind;
    switch (fault->kind) {
      case Kind::kStatus: {
        // The body names the status, for example "status 503\n".
        std::string body = "status " + std::to_string(fault->status) + "\n";
        response.status = fault->status;
        response.set_content(body, "text/plain");
        bytes = body.size();
        serve = false;
        break;
      }
      case Kind::kDelay:
      case Kind::kHold: {
        std::unique_lock<std::mutex> lock(mutex_);
        bool go;
        if (fault->kind == Kind::kDelay) {
          // A delay's done() is always false, so it waits the full delay unless the server stops.
          // A hold waits up to the longest server duration for a release after its ticket.
          go = waitUnlessStopping(lock, fault->delay, [] { return false; });
        } else {
          go = waitUnlessStopping(lock, std::chrono::milliseconds(kMaxUpdateServerDurationMs),
                                  [&] { return releases_[path] != releaseTicket; });
        }
        // A wait ended by stopping answers 503 with the 9-byte body "stopping\n" instead of the
        // file.
        if (!go) {
          response.status = 503;
          response.set_content("stopping\n", "text/plain");
          bytes = 9;
          serve = false;
        }
        break;
      }
      case Kind::kHtml:
        response.status = 200;
        response.set_content(kHtmlPage, "text/html");
        bytes = sizeof(kHtmlPage) - 1;
        serve = false;
        break;
      // cut announces the full length but sends only the first bytes; eof sends the first bytes
      // with no length announced.
      case Kind::kCut:
        cutAfter = fault->cutAfter;
        break;
      case Kind::kEof:
        cutAfter = fault->cutAfter;
        announceLength = false;
        break;
      case Kind::kRate:
        bytesPerSecond = fault->bytesPerSecond;
        break;
      case Kind::kRedirect:
        response.set_redirect(fault->location, 302);
        serve = false;
        break;
      // partial serves the file normally; the response is rewritten below.
      case Kind::kPartial:
        break;
    }
  }
  if (serve)
    bytes = serveFile(request, response, cutAfter, announceLength, bytesPerSecond);
  // Only a served 200 becomes a 206. A 1000-byte file gets "bytes 0-999/1000".
  if (fault && fault->kind == UpdateServerFault::Kind::kPartial && response.status == 200) {
    response.status = 206;
    response.set_header("Content-Range", "bytes 0-" + std::to_string(bytes - 1) + "/" +
                                             std::to_string(bytes));
  }
  // HEAD sends no body, so it is recorded as 0 bytes.
  if (request.method == "HEAD")
    bytes = 0;
  UpdateServerRequest entry{request.method, path, std::nullopt, response.status, bytes};
  if (request.has_header("If-None-Match"))
    entry.ifNoneMatch = request.get_header_value("If-None-Match");
  record(std::move(entry));
  // inFlight_ drops only after the request is recorded, so the peak covers the whole handling.
  std::lock_guard<std::mutex> lock(mutex_);
  --inFlight_;
}

// Returns the number of body bytes meant for the client, which handle records.
size_t UpdateServer::serveFile(const httplib::Request& request,
                               httplib::Response& response,
                               std::optional<size_t> cutAfter,
                               bool announceLength,
                               size_t bytesPerSecond) {
  // httplib hands the path percent-decoded, so "%2e%2e" arrives as "..".
  std::string_view relative = request.path;
  // Leading slashes are stripped so the path is taken as relative to the root. No result, a
  // missing file or a folder all give 404.
  while (relative.starts_with('/'))
    relative.remove_prefix(1);
  std::optional<fs::path> file = foundation::ResolveInside(options_.root, relative);
  bool isFolder = false;
  std::optional<std::string> contents;
  if (file && foundation::FileManager::Default().fileExists(*file, &isFolder) && !isFolder)
    contents = foundation::ReadFile(*file);
  if (!contents) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    // 10 is the length of "not found\n".
    return 10;
  }
  std::string etag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fixed = etags_.find(request.path); fixed != etags_.end())
      etag = fixed->second;
  }
  // Without a fixed tag, the ETag is the first 32 characters of Sha256Hex of the contents, in
  // quotes.
  if (etag.empty()) {
    etag = '"';
    etag.append(Sha256Hex(*contents), 0, 32);
    etag += '"';
  }
  response.set_header("ETag", etag);
  // A matching tag answers 304 with no body before any cut or rate applies.
  if (request.has_header("If-None-Match") &&
      IfNoneMatchMatches(request.get_header_value("If-None-Match"), etag)) {
    response.status = 304;
    return 0;
  }
  response.status = 200;
  // rate sends in pieces of bytesPerSecond / 10, at least 1 byte, pausing piece × 1000 /
  // bytesPerSecond ms after each. At 1000 B/s that is 100 bytes every 100 ms; at 5 B/s it is 1
  // byte every 200 ms. Once stopping, the provider returns false and the body ends early.
  if (bytesPerSecond > 0) {
    // A tenth of a second's bytes at a time, until the file is out or the
    // server stops.
    auto body = std::make_shared<std::string>(std::move(*contents));
    const size_t piece = std::max<size_t>(1, bytesPerSecond / 10);
    const auto pause = std::chrono::milliseconds(piece * 1000 / bytesPerSecond);
    response.set_content_provider(
        body->size(), ContentType(*file),
        [this, body, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
          if (!sink.write(body->data() + offset, std::min(length, piece)))
            return false;
          std::unique_lock<std::mutex> lock(mutex_);
          return waitUnlessStopping(lock, pause, [] { return false; });
        });
    // Returns the full size even when a stop ends the transfer early.
    return body->size();
  }
  if (!cutAfter) {
    size_t size = contents->size();
    response.set_content(std::move(*contents), ContentType(*file));
    return size;
  }
  // The cut never exceeds the file: cut:100 on a 40-byte file sends all 40 bytes.
  size_t limit = std::min(*cutAfter, contents->size());
  auto body = std::make_shared<std::string>(std::move(*contents));
  if (!announceLength) {
    // No length at all, as an HTTP/1.0 server: the first bytes, then the
    // connection closes, which ends the body as far as the client can tell.
    response.set_content_provider(
        ContentType(*file), [body, limit](size_t offset, httplib::DataSink& sink) {
          if (offset >= limit)
            return false;
          return sink.write(body->data() + offset, limit - offset);
        });
    return limit;
  }
  // Announces the whole length, sends the first bytes, then drops the
  // connection.
  response.set_content_provider(
      body->size(), ContentType(*file),
      [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= limit)
          return false;
        return sink.write(body->data() + offset, std::min(length, limit - offset));
      });
  return limit;
}

// Lays the site out as root/apps/ios/VERSION/manifest.json, with files under
// root/apps/ios/VERSION/BUILD/. A version or build containing '/' is refused. Size limits are
// checked before anything is written, so an oversize file leaves nothing behind.
bool WriteUpdateSite(const std::string& root,
                     const std::string& version,
                     const std::string& build,
                     const std::map<std::string, std::string>& files,
                     bool confirmUpdate,
                     std::string* error) {
  const auto& manager = foundation::FileManager::Default();
  std::string createError;
  if (!manager.createDirectory(root, true, &createError))
    return Fail(error, "cannot create " + root + ": " + createError);
  std::optional<fs::path> versionFolder = foundation::ResolveInside(root, "apps/ios/" + version);
  if (version.find('/') != std::string::npos || !versionFolder)
    return Fail(error, "bad version " + version);
  std::optional<fs::path> buildFolder = foundation::ResolveInside(*versionFolder, build);
  if (build.find('/') != std::string::npos || !buildFolder)
    return Fail(error, "bad build " + build);

  // The updater refuses such a file: a build with one could never be applied.
  for (const auto& [name, contents] : files) {
    if (contents.size() > cvn::kMaxBundleFileBytes)
      return Fail(error, "file " + name + " is larger than " +
                             std::to_string(cvn::kMaxBundleFileBytes) +
                             " bytes, the most an update may hold");
  }

  // The manifest records the build, the confirm_update flag and each file's Sha256Hex by name.
  Json::Value manifest(Json::objectValue);
  manifest["metadata"]["build"] = build;
  manifest["metadata"]["confirm_update"] = confirmUpdate;
  manifest["hashes"] = Json::Value(Json::objectValue);
  // Files first, so a reader that sees the manifest finds every file.
  for (const auto& [name, contents] : files) {
    // A name containing '/' lands in a subfolder, so the file's parent folder is created first.
    std::optional<fs::path> target = foundation::ResolveInside(*buildFolder, name);
    if (!target)
      return Fail(error, "bad file name " + name);
    if (!manager.createDirectory(target->parent_path(), true, &createError))
      return Fail(error, "cannot create " + target->parent_path().string() + ": " + createError);
    if (!manager.writeAtomically(*target, contents, &createError))
      return Fail(error, "cannot write " + target->string() + ": " + createError);
    manifest["hashes"][name] = Sha256Hex(contents);
  }
  // Makes sure the version folder exists even when no files were given, since only file writes
  // would have made it.
  if (!manager.createDirectory(*versionFolder, true, &createError))
    return Fail(error, "cannot create " + versionFolder->string() + ": " + createError);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  if (!manager.writeAtomically(*versionFolder / "manifest.json",
                               Json::writeString(builder, manifest), &createError))
    return Fail(error, "cannot write the manifest: " + createError);
  return true;
}

}  // namespace corvane::tools
