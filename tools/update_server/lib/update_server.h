#pragma once

#include <jsoncpp/json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/services/digest.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// A loopback HTTP(S) server for bundle-update tests and tools: serves a root
// folder (read on every request, so writing files publishes them) with an
// ETag per file, misbehaves per path on request, records every request, and
// stops by itself after a bounded time.
namespace corvane::tools {

// One way to misbehave on a path.
struct UpdateServerFault {
  enum class Kind {
    kStatus,    // answer `status` with a short text body
    kDelay,     // wait `delay`, then serve as usual
    kHold,      // wait until released (or the server stops), then serve
    kHtml,      // 200 with an HTML page in place of the file
    kCut,       // the file's full Content-Length, then `cutAfter` bytes only
    kEof,       // no Content-Length: `cutAfter` bytes, then the connection closes
    kRate,      // the whole file, at `bytesPerSecond`
    kRedirect,  // 302 to `location`
    kPartial,   // the whole file as 206 Partial Content, unasked
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  std::chrono::milliseconds delay{0};
  size_t cutAfter = 0;
  size_t bytesPerSecond = 0;
  std::string location;
  // Requests it applies to; -1: every request.
  int times = -1;
};

// "[N*]KIND[:ARG]": "status:500", "1*status:500", "delay:2000" (ms), "hold",
// "html", "cut:10", "eof:10", "rate:300" (bytes a second), "redirect:/other/path",
// "partial".
std::optional<UpdateServerFault> ParseUpdateServerFault(std::string_view rule, std::string* error);

struct UpdateServerOptions {
  // The folder served; request paths resolve strictly inside it.
  std::string root;
  // A loopback address ("127.0.0.1", "::1"); anything else is refused.
  std::string host = "127.0.0.1";
  // 0: an ephemeral port.
  uint16_t port = 0;
  // The server stops by itself after this time (1 ms to 10 minutes).
  int durationMs = 60000;
  // Both set: HTTPS with this certificate chain and key (PEM files).
  std::string tlsCert;
  std::string tlsKey;
  // When set, every request is appended to this file as one JSON line.
  std::string reportPath;
};

inline constexpr int kMaxUpdateServerDurationMs = 10 * 60 * 1000;

// One request as served.
struct UpdateServerRequest {
  std::string method;
  std::string path;
  std::optional<std::string> ifNoneMatch;
  int status = 0;
  // Body bytes sent (for a cut body, the bytes before the cut).
  size_t bytes = 0;
};

class UpdateServer {
 public:
  explicit UpdateServer(UpdateServerOptions options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Validates the options, binds and starts serving; a server starts once.
  bool start(std::string* error);
  // Releases held requests, stops serving and waits; safe to call again.
  void stop();
  bool waitUntilStopped(std::chrono::milliseconds limit);
  bool isRunning() const;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS; IPv6 hosts in brackets).
  std::string baseUrl() const;

  // Any thread, while running. Paths are request paths ("/a/b.json").
  void setFault(const std::string& path, UpdateServerFault fault);
  void clearFault(const std::string& path);
  void clearFaults();
  // A fixed ETag for `path` in place of the content hash (sent as given).
  void setETag(const std::string& path, std::string etag);
  // An extra header field on every answer for `path` (for example
  // "Cache-Control").
  void setHeader(const std::string& path, std::string name, std::string value);
  // Held requests for `path` go on and are served.
  void release(const std::string& path);
  // Waits until `count` requests for `path` have arrived in all.
  bool waitForRequest(const std::string& path, std::chrono::milliseconds limit, int count = 1);
  int requestCount(const std::string& path) const;
  // The most requests that were being handled at one time.
  int peakConcurrentRequests() const;

  std::vector<UpdateServerRequest> requests() const;
  // {"requests": [{"method", "path", "ifNoneMatch", "status", "bytes"}, ...]}
  Json::Value report() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  size_t serveFile(const httplib::Request& request,
                   httplib::Response& response,
                   std::optional<size_t> cutAfter,
                   bool announceLength = true,
                   size_t bytesPerSecond = 0);
  std::optional<UpdateServerFault> takeFault(const std::string& path);
  // Waits until `done` or the server stops; false when it stopped.
  template <typename Done>
  bool waitUnlessStopping(std::unique_lock<std::mutex>& lock,
                          std::chrono::milliseconds limit,
                          Done done);
  void record(UpdateServerRequest request);
  void runTimer();

  UpdateServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  bool started_ = false;
  std::thread listenThread_;
  std::thread timerThread_;
  std::atomic<bool> listening_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, UpdateServerFault> faults_;
  std::map<std::string, std::string> etags_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> headers_;
  std::map<std::string, uint64_t> releases_;
  std::map<std::string, int> arrivals_;
  int inFlight_ = 0;
  int peakInFlight_ = 0;
  std::vector<UpdateServerRequest> requests_;
  std::FILE* report_ = nullptr;
};

// Lower-case hex SHA-256.
using services::Sha256Hex;

// Publishes a build under `root`: `apps/ios/<version>/<build>/<name>` for
// each file, then `apps/ios/<version>/manifest.json` with
// {"metadata": {"build", "confirm_update"}, "hashes": {name: hex SHA-256}}.
// Names, version and build must stay inside their folders; a file larger
// than the updater takes (kMaxBundleFileBytes) is refused, named, before
// anything is written.
bool WriteUpdateSite(const std::string& root,
                     const std::string& version,
                     const std::string& build,
                     const std::map<std::string, std::string>& files,
                     bool confirmUpdate,
                     std::string* error);

}  // namespace corvane::tools
