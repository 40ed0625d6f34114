#include "platform/services/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/services/url_rules.h"
#include "tests/support/http_test_support.h"

namespace services::testing {
namespace {

using corvane::tools::UpdateServerFault;
using Kind = UpdateServerFault::Kind;
using namespace std::chrono_literals;

constexpr char kManifest[] = "/apps/ios/1.0/manifest.json";
const std::string kManifestBody = R"({"metadata":{"build":"7"},"hashes":{}})";

UpdateServerFault Fault(Kind kind, int times = -1) {
  UpdateServerFault fault;
  fault.kind = kind;
  fault.times = times;
  return fault;
}

UpdateServerFault StatusFault(int status, int times) {
  UpdateServerFault fault = Fault(Kind::kStatus, times);
  fault.status = status;
  return fault;
}

class HttpClientTest : public HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    root_.write("apps/ios/1.0/manifest.json", kManifestBody);
  }

  // More servers over the same folder: more origins. Empty when one fails.
  std::vector<std::unique_ptr<corvane::tools::UpdateServer>> moreServers(int count) {
    std::vector<std::unique_ptr<corvane::tools::UpdateServer>> servers;
    for (int i = 0; i < count; ++i) {
      corvane::tools::UpdateServerOptions options;
      options.root = root_.path().string();
      servers.push_back(std::make_unique<corvane::tools::UpdateServer>(options));
      std::string error;
      if (!servers.back()->start(&error)) {
        ADD_FAILURE() << error;
        return {};
      }
    }
    return servers;
  }

  // Two slots, two of them per origin, and no slot past the limit.
  HttpClient::Config twoSlotsConfig() const {
    HttpClient::Config config = clientConfig();
    config.maxConcurrentOperations = 2;
    config.maxConcurrentOperationsPerOrigin = 2;
    config.slowTime = std::chrono::minutes(5);
    return config;
  }

  // Two far origins (the server by address for "a…", by name for "b…")
  // whose answers are held, asked for in the order given.
  struct HeldFar {
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<std::promise<Outcome>>> pending;
  };
  HeldFar startHeldFar(HttpClient& client, std::initializer_list<const char*> names) {
    HeldFar far;
    const std::string port = std::to_string(server_->port());
    for (const char* name : names) {
      root_.write(name, name);
      far.paths.push_back(std::string("/") + name);
      server_->setFault(far.paths.back(), Fault(Kind::kHold));
      far.pending.push_back(start(
          client, "http://" + std::string(name[0] == 'a' ? "127.0.0.1" : "localhost") + ":" + port + far.paths.back()));
    }
    return far;
  }

  // Lets every held answer go; each arrives.
  void releaseHeldFar(HeldFar& far) {
    for (const std::string& path : far.paths) {
      server_->clearFault(path);
      server_->release(path);
    }
    for (auto& pending : far.pending)
      EXPECT_TRUE(await(pending).success);
  }

  // For hosts that trickle above a 1000 B/s stall floor: slow after 100 ms,
  // and a time-out short of every wait of the tests, so an answer that
  // waited for one shows as a failure.
  HttpClient::Config tricklingConfig(int slots, int perOrigin) const {
    HttpClient::Config config = clientConfig();
    config.maxConcurrentOperations = slots;
    config.maxConcurrentOperationsPerOrigin = perOrigin;
    config.stallTime = std::chrono::seconds(2);
    config.minBytesPerSecond = 1000;
    config.slowTime = std::chrono::milliseconds(100);
    config.timeout = std::chrono::seconds(15);
    return config;
  }
};

TEST_F(HttpClientTest, OutcomesAgainstTheServer) {
  struct Case {
    const char* name;
    std::function<void(corvane::tools::UpdateServer&)> arrange;
    std::function<HttpHeaders(corvane::tools::UpdateServer&)> headers;
    const char* path;
    bool success;
    HttpErrorKind kind;
    int status;
    // Found in the body of a success.
    std::string body;
  };
  auto none = [](corvane::tools::UpdateServer&) {};
  auto noHeaders = [](corvane::tools::UpdateServer&) { return HttpHeaders{}; };
  std::string etag;
  const Case cases[] = {
      {"200", none, noHeaders, kManifest, true, {}, 200, kManifestBody},
      {"304 for the current etag", none,
       [&](corvane::tools::UpdateServer&) {
         return HttpHeaders{{"If-None-Match", etag}};
       },
       kManifest, false, HttpErrorKind::kStatus, 304, ""},
      {"an old etag gets the file",
       none,
       [](corvane::tools::UpdateServer&) {
         return HttpHeaders{{"If-None-Match", "\"old\""}};
       },
       kManifest,
       true,
       {},
       200,
       kManifestBody},
      {"404", none, noHeaders, "/apps/ios/1.0/missing.json", false, HttpErrorKind::kStatus, 404,
       ""},
      {"500 once", [](auto& s) { s.setFault(kManifest, StatusFault(500, 1)); }, noHeaders,
       kManifest, false, HttpErrorKind::kStatus, 500, ""},
      {"then 200", none, noHeaders, kManifest, true, {}, 200, kManifestBody},
      {"HTML in place of the file",
       [](auto& s) { s.setFault(kManifest, Fault(Kind::kHtml, 1)); },
       noHeaders,
       kManifest,
       true,
       {},
       200,
       "<html>"},
      {"body cut under its length",
       [](auto& s) {
         UpdateServerFault cut = Fault(Kind::kCut, 1);
         cut.cutAfter = 10;
         s.setFault(kManifest, cut);
       },
       noHeaders, kManifest, false, HttpErrorKind::kTransport, 200, ""},
  };
  HttpClient client(clientConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*server_);
    Outcome outcome = fetch(client, url(c.path), c.headers(*server_));
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.onCompletionQueue);
    EXPECT_EQ(outcome.success, c.success) << outcome.error.message;
    EXPECT_EQ(outcome.statusCode, c.status);
    if (c.success) {
      EXPECT_NE(outcome.body.find(c.body), std::string::npos) << outcome.body;
    } else {
      EXPECT_EQ(outcome.error.kind, c.kind) << outcome.error.message;
      EXPECT_EQ(outcome.error.statusCode, c.status);
    }
    if (std::string(c.name) == "200") {
      // Header names are found in any case, and listed as received.
      std::optional<std::string> lower = outcome.op->header("etag");
      ASSERT_TRUE(lower.has_value());
      EXPECT_EQ(outcome.op->header("ETag"), lower);
      EXPECT_FALSE(outcome.op->header("X-Absent").has_value());
      foundation::Value all = outcome.op->allHeaderFields();
      ASSERT_TRUE(all.isDictionary());
      EXPECT_EQ(all["ETag"], foundation::Value(*lower));
      etag = *lower;
    }
  }
  EXPECT_FALSE(etag.empty());
}

TEST_F(HttpClientTest, StalledServerTimesOut) {
  UpdateServerFault delay = Fault(Kind::kDelay);
  delay.delay = 30s;
  server_->setFault(kManifest, delay);
  HttpClient::Config config = clientConfig();
  config.timeout = 300ms;
  HttpClient client(config);
  Outcome outcome = fetch(client, url(kManifest));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error.kind, HttpErrorKind::kTransport);
  EXPECT_EQ(outcome.statusCode, 0);
  EXPECT_NE(outcome.error.message.find("imeout"), std::string::npos) << outcome.error.message;
}

// With a stall limit a steady trickle goes on past it; silence does not.
// The limit leaves room for a loaded machine: under ThreadSanitizer beside
// busy loops the server's 100 ms pieces came a second apart.
TEST_F(HttpClientTest, StallLimitEndsOnlyATransferThatStops) {
  root_.write("slow.bin", std::string(1200, 's'));
  UpdateServerFault rate = Fault(Kind::kRate);
  rate.bytesPerSecond = 300;
  server_->setFault("/slow.bin", rate);
  UpdateServerFault delay = Fault(Kind::kDelay);
  delay.delay = 30s;
  server_->setFault(kManifest, delay);
  HttpClient::Config config = clientConfig();
  config.stallTime = 3s;
  HttpClient client(config);
  Outcome slow = fetch(client, url("/slow.bin"));
  EXPECT_TRUE(slow.success) << slow.error.message;
  EXPECT_EQ(slow.body.size(), 1200u);
  Outcome stalled = fetch(client, url(kManifest));
  EXPECT_FALSE(stalled.success);
  EXPECT_EQ(stalled.error.kind, HttpErrorKind::kTransport);
}

TEST_F(HttpClientTest, ClosedPortIsATransportFailure) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);  // nothing listens there now
  HttpClient client(clientConfig());
  Outcome outcome =
      fetch(client, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error.kind, HttpErrorKind::kTransport);
  EXPECT_EQ(outcome.error.statusCode, 0);
  EXPECT_EQ(outcome.statusCode, 0);
}

TEST_F(HttpClientTest, RefusedBeforeAnythingIsSent) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string url;
    HttpHeaders headers;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:" + port + "/apps/ios/1.0/manifest.json", {}},
      {"file:///etc/passwd", {}},
      {"javascript:alert(1)", {}},
      {"http://example.invalid/", {}},
      {"http://10.0.0.1:" + port + "/", {}},
      {"http://localhost.example.com/", {}},
      {"not a url", {}},
      {"", {}},
      {"http://", {}},
      {url(kManifest), {{"X-Test", "a\r\nInjected: yes"}}},
      {url(kManifest), {{"Bad Name", "x"}}},
  };
  HttpClient client(clientConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Outcome outcome = fetch(client, c.url, c.headers);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error.kind, HttpErrorKind::kRefused);
    EXPECT_TRUE(outcome.onCompletionQueue);
    EXPECT_EQ(outcome.error.message.find("Injected"), std::string::npos);
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST(HttpClientUrlRulesTest, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"128.0.0.1", "0.0.0.0", "::ffff:127.0.0.1", "localhost.", "example.com",
                           "127.0.0.1.example.com", ""})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  // Plain http anywhere once the rule is off; other schemes never.
  EXPECT_TRUE(CheckHttpUrl("http://example.com/a", false).allowed);
  EXPECT_FALSE(CheckHttpUrl("gopher://example.com/a", false).allowed);
  EXPECT_TRUE(CheckHttpUrl("https://example.com/a", true).allowed);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndChecked) {
  UpdateServerFault toManifest = Fault(Kind::kRedirect);
  toManifest.location = kManifest;
  server_->setFault("/moved", toManifest);
  UpdateServerFault loop = Fault(Kind::kRedirect);
  loop.location = "/loop";
  server_->setFault("/loop", loop);
  UpdateServerFault toFile = Fault(Kind::kRedirect);
  toFile.location = "file:///etc/passwd";
  server_->setFault("/to-file", toFile);
  UpdateServerFault away = Fault(Kind::kRedirect);
  away.location = "http://example.invalid/x";
  server_->setFault("/away", away);

  HttpClient client(clientConfig());
  Outcome moved = fetch(client, url("/moved"));
  EXPECT_TRUE(moved.success) << moved.error.message;
  EXPECT_EQ(moved.body, kManifestBody);

  Outcome looped = fetch(client, url("/loop"));
  EXPECT_FALSE(looped.success);
  EXPECT_EQ(looped.error.kind, HttpErrorKind::kTransport);
  EXPECT_NE(looped.error.message.find("redirect"), std::string::npos);
  EXPECT_EQ(server_->requestCount("/loop"), 6);  // the request and five redirects

  for (const char* path : {"/to-file", "/away"}) {
    Outcome refused = fetch(client, url(path));
    EXPECT_FALSE(refused.success) << path;
    EXPECT_EQ(refused.error.kind, HttpErrorKind::kRefused) << path;
  }
}

// A one-shot HTTP peer on a raw socket: records the request it gets and
// answers 200 with an empty body.
class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // The request as received (complete once the client has its answer).
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  void serveOne() {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(kWait.count() * 1000)) <= 0)
      return;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      return;
    std::string text;
    char buffer[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(kWait.count() * 1000)) <= 0)
        break;
      ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      text.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = text;
    }
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(client, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
    close(client);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  RawPeer other;
  UpdateServerFault away = Fault(Kind::kRedirect);
  away.location = "http://127.0.0.1:" + std::to_string(other.port()) + "/landing";
  server_->setFault("/away", away);
  HttpClient client(clientConfig());
  Outcome outcome =
      fetch(client, url("/away"), {{"Authorization", "Bearer secret-token"}, {"X-Kept", "yes"}});
  ASSERT_TRUE(outcome.success) << outcome.error.message;
  std::string request = other.request();
  EXPECT_NE(request.find("GET /landing"), std::string::npos);
  EXPECT_NE(request.find("X-Kept: yes"), std::string::npos);
  EXPECT_EQ(request.find("secret-token"), std::string::npos);
}

TEST_F(HttpClientTest, OversizedBodyIsNeverDelivered) {
  root_.write("big.bin", std::string(5000, 'x'));
  HttpClient::Config config = clientConfig();
  config.maxBodyBytes = 1000;
  HttpClient client(config);
  Outcome outcome = fetch(client, url("/big.bin"));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error.kind, HttpErrorKind::kTooLarge);
  // At the limit exactly is fine.
  root_.write("edge.bin", std::string(1000, 'y'));
  Outcome edge = fetch(client, url("/edge.bin"));
  EXPECT_TRUE(edge.success) << edge.error.message;
  EXPECT_EQ(edge.body.size(), 1000u);
}

// A streamed body reaches its sink piece by piece (not a redirect's own
// body), never the success callback; the request's own limit and a sink
// that refuses end it.
TEST_F(HttpClientTest, StreamedBodyGoesToItsSink) {
  const std::string big(300000, 'z');
  root_.write("big.bin", big);
  UpdateServerFault moved = Fault(Kind::kRedirect);
  moved.location = "/big.bin";
  server_->setFault("/moved", moved);
  HttpClient::Config config = clientConfig();
  config.maxBodyBytes = 1000;  // the request's own limit counts
  HttpClient client(config);
  auto streamed = [&](size_t limit, bool refuse, std::string* got, int* pieces) {
    HttpBodyOptions options;
    options.maxBodyBytes = limit;
    options.sink = [=](std::string_view piece) {
      got->append(piece);
      ++*pieces;
      return !refuse;
    };
    return fetch(client, url("/moved"), {}, std::move(options));
  };
  std::string got;
  int pieces = 0;
  Outcome whole = streamed(big.size(), false, &got, &pieces);
  EXPECT_TRUE(whole.success) << whole.error.message;
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);

  got.clear();
  Outcome over = streamed(big.size() - 1, false, &got, &pieces);
  EXPECT_EQ(over.error.kind, HttpErrorKind::kTooLarge);
  EXPECT_LT(got.size(), big.size());

  got.clear();
  Outcome refused = streamed(big.size(), true, &got, &pieces);
  EXPECT_EQ(refused.error.kind, HttpErrorKind::kTransport);
  EXPECT_EQ(refused.error.message, "the body could not be stored");
}

TEST_F(HttpClientTest, QueuedGetsRunOneAtATimeInOrder) {
  for (const char* name : {"a", "b", "c"}) {
    root_.write(name, name);
    UpdateServerFault delay = Fault(Kind::kDelay);
    delay.delay = 50ms;
    server_->setFault(std::string("/") + name, delay);
  }
  HttpClient client(clientConfig());
  std::vector<std::string> order;  // completion queue only
  std::vector<std::shared_ptr<std::promise<Outcome>>> pending;
  for (const char* name : {"a", "b", "c"})
    pending.push_back(start(client, url(std::string("/") + name)));
  for (auto& p : pending) {
    Outcome outcome = await(p);
    EXPECT_TRUE(outcome.success) << outcome.error.message;
    EXPECT_TRUE(outcome.onCompletionQueue);
    order.push_back(outcome.body);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> arrived;
  for (const auto& request : server_->requests())
    arrived.push_back(request.path);
  EXPECT_EQ(arrived, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(server_->peakConcurrentRequests(), 1);
}

TEST_F(HttpClientTest, CancelQueuedAndRunning) {
  for (const char* name : {"held", "skipped", "next"})
    root_.write(name, name);
  server_->setFault("/held", Fault(Kind::kHold));
  HttpClient client(clientConfig());
  HttpOperationPtr held, skipped;
  auto heldDone = start(client, url("/held"), {}, &held);
  auto skippedDone = start(client, url("/skipped"), {}, &skipped);
  auto nextDone = start(client, url("/next"));

  skipped->cancel();  // still queued: never starts
  ASSERT_TRUE(server_->waitForRequest("/held", kWait));
  held->cancel();  // running: aborted

  Outcome heldOutcome = await(heldDone);
  EXPECT_FALSE(heldOutcome.success);
  EXPECT_EQ(heldOutcome.error.kind, HttpErrorKind::kCancelled);
  EXPECT_TRUE(held->isCancelled());
  Outcome skippedOutcome = await(skippedDone);
  EXPECT_EQ(skippedOutcome.error.kind, HttpErrorKind::kCancelled);
  EXPECT_TRUE(skipped->isCancelled());
  Outcome next = await(nextDone);
  EXPECT_TRUE(next.success) << next.error.message;
  EXPECT_EQ(next.body, "next");
  EXPECT_EQ(server_->requestCount("/skipped"), 0);

  // Cancelling a finished operation changes nothing.
  next.op->cancel();
  EXPECT_FALSE(next.op->isCancelled());
  server_->release("/held");
}

TEST_F(HttpClientTest, DestroyingTheClientFailsWhatIsLeft) {
  root_.write("held", "held");
  server_->setFault("/held", Fault(Kind::kHold));
  std::shared_ptr<std::promise<Outcome>> running, queued;
  {
    HttpClient client(clientConfig());
    running = start(client, url("/held"));
    queued = start(client, url(kManifest));
    ASSERT_TRUE(server_->waitForRequest("/held", kWait));
  }
  EXPECT_EQ(await(running).error.kind, HttpErrorKind::kCancelled);
  EXPECT_EQ(await(queued).error.kind, HttpErrorKind::kCancelled);
  EXPECT_EQ(server_->requestCount(kManifest), 0);
  server_->release("/held");
}

TEST_F(HttpClientTest, MoreAtOnceWhenRaised) {
  for (const char* name : {"/x", "/y"}) {
    root_.write(name + 1, name);
    server_->setFault(name, Fault(Kind::kHold));
  }
  HttpClient::Config config = clientConfig();
  config.maxConcurrentOperations = 2;
  HttpClient client(config);
  auto x = start(client, url("/x"));
  auto y = start(client, url("/y"));
  // Both are held at the same time; neither could arrive otherwise.
  ASSERT_TRUE(server_->waitForRequest("/x", kWait));
  ASSERT_TRUE(server_->waitForRequest("/y", kWait));
  server_->release("/x");
  server_->release("/y");
  EXPECT_TRUE(await(x).success);
  EXPECT_TRUE(await(y).success);
  EXPECT_EQ(server_->peakConcurrentRequests(), 2);
}

// Three origins trickle above the stall floor (the first twice) and hold all
// four slots; once they are slow, a fourth origin's request still goes out,
// and its answer comes while they all still run.
TEST_F(HttpClientTest, TricklingOriginsLeaveASlotForTheNext) {
  root_.write("slow0", std::string(100000, 'x'));
  root_.write("slow1", std::string(100000, 'y'));
  root_.write("quick", "quick");
  UpdateServerFault trickle = Fault(Kind::kRate);
  trickle.bytesPerSecond = 2000;
  std::vector<std::unique_ptr<corvane::tools::UpdateServer>> others = moreServers(3);
  ASSERT_EQ(others.size(), 3u);
  HttpClient client(tricklingConfig(4, 2));
  std::vector<std::shared_ptr<std::promise<Outcome>>> trickling;
  const std::pair<corvane::tools::UpdateServer*, const char*> slow[] = {
      {server_.get(), "/slow0"}, {server_.get(), "/slow1"}, {others[0].get(), "/slow0"},
      {others[1].get(), "/slow0"}};
  for (const auto& [server, path] : slow) {
    server->setFault(path, trickle);
    trickling.push_back(start(client, server->baseUrl() + path));
    ASSERT_TRUE(server->waitForRequest(path, kWait));
  }
  Outcome quick = fetch(client, others[2]->baseUrl() + "/quick");
  EXPECT_TRUE(quick.success) << quick.error.message;
  for (auto& pending : trickling)
    EXPECT_EQ(pending->get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

// More origins trickle than twice the slots: each one that turns slow lets
// one more origin in, however many there are, so a quick origin asked after
// them all is not left behind the ones still queued until a time-out. The
// slot opened because every slot is slow goes to the origin asked for last:
// the quick one waits one slow time, not one for each origin queued before.
TEST_F(HttpClientTest, AnyNumberOfTricklingOriginsLeaveRoomForTheNext) {
  root_.write("slow", std::string(100000, 'x'));
  root_.write("quick", "quick");
  UpdateServerFault trickle = Fault(Kind::kRate);
  trickle.bytesPerSecond = 2000;
  struct Case {
    std::chrono::milliseconds slowTime;
    // Trickling origins asked for once the quick one has its answer.
    int askedAtMost;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(100), 6}, Case{std::chrono::seconds(1), 3}}) {
    SCOPED_TRACE(c.slowTime.count());
    // Servers of its own: none counts a request of the case before.
    std::vector<std::unique_ptr<corvane::tools::UpdateServer>> others = moreServers(3);
    ASSERT_EQ(others.size(), 3u);
    for (auto& other : others)
      other->setFault("/slow", trickle);
    HttpClient::Config config = tricklingConfig(2, 1);
    config.slowTime = c.slowTime;
    HttpClient client(config);
    // Six trickling origins: each server by address and by name.
    std::vector<std::shared_ptr<std::promise<Outcome>>> trickling;
    for (auto& other : others) {
      const std::string port = std::to_string(other->port());
      for (const char* host : {"127.0.0.1", "localhost"})
        trickling.push_back(start(client, "http://" + std::string(host) + ":" + port + "/slow"));
    }
    Outcome quick = fetch(client, url("/quick"));
    EXPECT_TRUE(quick.success) << quick.error.message;
    int asked = 0;
    for (auto& other : others)
      asked += other->requestCount("/slow");
    EXPECT_LE(asked, c.askedAtMost);
    for (auto& pending : trickling)
      EXPECT_EQ(pending->get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
}

// A near origin answers at once, two far ones hold their answers: once a
// slot comes free the near origin's images go one after another in it,
// as they have used the least slot time, not one per round of the far ones.
TEST_F(HttpClientTest, ANearOriginIsServedByTheSlotTimeItUses) {
  for (int i = 0; i < 4; ++i)
    root_.write("near" + std::to_string(i), "near");
  std::vector<std::unique_ptr<corvane::tools::UpdateServer>> others = moreServers(1);
  ASSERT_EQ(others.size(), 1u);
  HttpClient client(twoSlotsConfig());
  HeldFar far = startHeldFar(client, {"a1", "a2", "b1", "b2"});
  ASSERT_TRUE(server_->waitForRequest("/a1", kWait));
  ASSERT_TRUE(server_->waitForRequest("/b1", kWait));
  std::vector<std::shared_ptr<std::promise<Outcome>>> near;
  for (int i = 0; i < 4; ++i)
    near.push_back(start(client, others[0]->baseUrl() + "/near" + std::to_string(i)));
  // The far ones' slot time grows well past what four quick answers take.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // a2 and b1 are held: had a2 gone before any of them, they would wait
  // for the release below.
  server_->release("/a1");
  for (auto& pending : near) {
    Outcome outcome = await(pending);
    EXPECT_TRUE(outcome.success) << outcome.error.message;
  }
  releaseHeldFar(far);

  // One origin alone keeps its order of arrival (one at a time: the last
  // free slot is kept for another).
  HeldFar one = startHeldFar(client, {"a3", "a4", "a5"});
  ASSERT_TRUE(server_->waitForRequest("/a3", kWait));
  server_->release("/a3");
  ASSERT_TRUE(server_->waitForRequest("/a4", kWait));
  EXPECT_EQ(server_->requestCount("/a5"), 0);
  releaseHeldFar(one);
}

// A slot that comes free goes to the origin served least lately, so an
// origin asked for after a long queue of another's waits for no more than
// one of that origin's answers.
TEST_F(HttpClientTest, OneOriginsQueueDoesNotHoldBackAnother) {
  root_.write("near", "near");
  std::vector<std::unique_ptr<corvane::tools::UpdateServer>> others = moreServers(1);
  ASSERT_EQ(others.size(), 1u);
  corvane::tools::UpdateServer& near = *others[0];
  near.setFault("/near", Fault(Kind::kHold));
  HttpClient client(twoSlotsConfig());
  // Two far origins, then the near one.
  HeldFar far = startHeldFar(client, {"a1", "a2", "a3", "b1", "b2", "b3"});
  ASSERT_TRUE(server_->waitForRequest("/a1", kWait));
  ASSERT_TRUE(server_->waitForRequest("/b1", kWait));
  auto nearDone = start(client, near.baseUrl() + "/near");
  server_->release("/a1");
  // Held, it keeps the slot a1 left: nothing else can start meanwhile.
  ASSERT_TRUE(near.waitForRequest("/near", kWait));
  EXPECT_EQ(server_->requestCount("/a2"), 0);
  near.release("/near");
  Outcome nearOutcome = await(nearDone);
  EXPECT_TRUE(nearOutcome.success) << nearOutcome.error.message;
  releaseHeldFar(far);
}

// A CA and a server certificate for 127.0.0.1 made by the openssl command.
class HttpClientHttpsTest : public HttpFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeCertificates(certs_.path())) << "openssl failed";
    corvane::tools::UpdateServerOptions options;
    options.root = root_.path().string();
    options.tlsCert = (certs_.path() / "server.pem").string();
    options.tlsKey = (certs_.path() / "server.key").string();
    server_ = std::make_unique<corvane::tools::UpdateServer>(options);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    root_.write("apps/ios/1.0/manifest.json", kManifestBody);
  }

  static bool MakeCertificates(const std::filesystem::path& dir) {
    std::string d = dir.string();
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n";
    std::string commands =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Corvane Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' "
        "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.ext";
    return std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
  }

  TempFolder certs_;
};

TEST_F(HttpClientHttpsTest, VerifiesAgainstTheGivenAuthority) {
  const std::string address = server_->baseUrl() + kManifest;
  ASSERT_EQ(address.rfind("https://127.0.0.1:", 0), 0u);
  HttpClient::Config config = clientConfig();
  config.caFile = (certs_.path() / "ca.pem").string();
  HttpClient trusting(config);
  Outcome ok = fetch(trusting, address);
  EXPECT_TRUE(ok.success) << ok.error.message;
  EXPECT_EQ(ok.body, kManifestBody);

  // The certificate names 127.0.0.1, not localhost.
  Outcome wrongName =
      fetch(trusting, "https://localhost:" + std::to_string(server_->port()) + kManifest);
  EXPECT_FALSE(wrongName.success);
  EXPECT_EQ(wrongName.error.kind, HttpErrorKind::kTransport);

  HttpClient system(clientConfig());
  Outcome unknown = fetch(system, address);
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.error.kind, HttpErrorKind::kTransport);
  EXPECT_NE(unknown.error.message.find("certificate"), std::string::npos) << unknown.error.message;
}

}  // namespace
}  // namespace services::testing
