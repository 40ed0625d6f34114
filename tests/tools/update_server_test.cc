/*
 * Runs an UpdateServer from the fixture against a temporary root and probes it through HttpClient
 * fetches and, where the request target must arrive unnormalized, through a raw socket. The tests
 * cover: containment inside the root, ETag and If-None-Match handling, and fault rules written as
 * "[N*]kind[:arg]" that apply for N requests or until cleared. They also cover stop ending held
 * requests, the request log kept both in memory and in a JSON-lines file, WriteUpdateSite
 * publishing a manifest with per-file SHA-256 hashes while refusing bad names and oversized files,
 * and option checks that allow only loopback hosts and bounded durations.
 */
#include "tools/update_server/lib/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jsoncpp/json/reader.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/updater/bundle_updater.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/value.h"
#include "tests/support/http_test_support.h"

namespace corvane::tools {
namespace {

using services::HttpClient;
using services::HttpErrorKind;
using services::testing::kWait;
using services::testing::Outcome;
using services::testing::TempFolder;
using namespace std::chrono_literals;

// Sends `target` as written (no client cleans it up) and returns the whole
// answer.
std::string RawGet(uint16_t port, const std::string& target) {
  // On connect failure an empty string is returned, which fails any caller's status prefix check.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return {};
  }
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE ending the
  // test process. A failed send shows up only as a missing answer.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    // A socket that stays silent for one timeout derived from kWait ends the loop, so the function
    // still returns whatever did arrive.
    if (poll(&readable, 1, static_cast<int>(kWait.count() * 1000)) <= 0)
      break;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// A bad rule is recorded as a non-fatal failure, and the default-constructed fault is returned so
// the test can continue.
UpdateServerFault Fault(std::string_view rule) {
  std::string error;
  std::optional<UpdateServerFault> fault = ParseUpdateServerFault(rule, &error);
  EXPECT_TRUE(fault.has_value()) << error;
  return fault.value_or(UpdateServerFault{});
}

class UpdateServerTest : public services::testing::HttpFixture {};

TEST_F(UpdateServerTest, NeverServesOutsideItsRoot) {
  TempFolder outside;
  outside.write("secret.txt", "top secret");
  root_.write("sub/inside.txt", "fine");
  // The link lies inside the root by name but resolves outside it, so the server must check the
  // resolved path.
  std::filesystem::create_directory_symlink(outside.path(), root_.path() / "link");
  const std::string away = outside.path().filename().string();
  // Every escape form must answer 404 and never leak the outside file: dot segments,
  // percent-encoded dots, a climb through a subdirectory, the symlink, directories with and
  // without a trailing slash, a missing file, and an encoded NUL.
  for (const std::string& target :
       std::vector<std::string>{"/../" + away + "/secret.txt", "/%2e%2e/" + away + "/secret.txt",
                                "/sub/../../" + away + "/secret.txt", "/link/secret.txt", "/",
                                "/sub", "/sub/", "/missing.txt", "/sub/inside.txt%00.png"}) {
    SCOPED_TRACE(target);
    std::string answer = RawGet(server_->port(), target);
    // rfind at position 0 is a prefix test on the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
    EXPECT_EQ(answer.find("top secret"), std::string::npos);
  }
  // The control case: a plain in-root file is served, and its body follows the blank line after
  // the headers.
  EXPECT_NE(RawGet(server_->port(), "/sub/inside.txt").find("\r\n\r\nfine"), std::string::npos);
}

TEST_F(UpdateServerTest, ETagsFollowTheContentAndAnswerIfNoneMatch) {
  HttpClient client(clientConfig());
  root_.write("m.json", "one");
  Outcome first = fetch(client, url("/m.json"));
  ASSERT_TRUE(first.success);
  std::string etag = first.op->header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());

  // Files are read on every request: writing one publishes it.
  root_.write("m.json", "two");
  Outcome second = fetch(client, url("/m.json"));
  EXPECT_EQ(second.body, "two");
  std::string etag2 = second.op->header("ETag").value_or("");
  EXPECT_NE(etag2, etag);

  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // The current tag matches in exact, weak "W/" and list form, and "*" matches anything, so all of
  // these give 304. The stale tag and an unrelated tag give 200.
  const Case cases[] = {
      {etag2, 304}, {"W/" + etag2, 304}, {"\"x\", " + etag2, 304},
      {"*", 304},   {etag, 200},         {"\"x\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    Outcome outcome = fetch(client, url("/m.json"), {{"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(outcome.statusCode, c.status);
  }

  // A fixed tag stays put when the content changes.
  server_->setETag("/m.json", "\"fixed\"");
  root_.write("m.json", "three");
  // The header is looked up as "etag" here and "ETag" above, so the test relies on header names
  // matching without case.
  EXPECT_EQ(fetch(client, url("/m.json")).op->header("etag"), "\"fixed\"");
  EXPECT_EQ(fetch(client, url("/m.json"), {{"If-None-Match", "\"fixed\""}}).statusCode, 304);
}

TEST_F(UpdateServerTest, FaultsLastForTheirCount) {
  root_.write("f.txt", "file");
  HttpClient client(clientConfig());
  // "2*" limits the fault to two requests, so the third request is served normally. The 410 rule
  // below has no count, so it lasts until clearFault.
  server_->setFault("/f.txt", Fault("2*status:503"));
  EXPECT_EQ(fetch(client, url("/f.txt")).statusCode, 503);
  EXPECT_EQ(fetch(client, url("/f.txt")).statusCode, 503);
  EXPECT_TRUE(fetch(client, url("/f.txt")).success);

  server_->setFault("/f.txt", Fault("status:410"));
  EXPECT_EQ(fetch(client, url("/f.txt")).statusCode, 410);
  EXPECT_EQ(fetch(client, url("/f.txt")).statusCode, 410);
  server_->clearFault("/f.txt");
  EXPECT_TRUE(fetch(client, url("/f.txt")).success);
}

TEST(UpdateServerFaultTest, ParsesSpecs) {
  using Kind = UpdateServerFault::Kind;
  // A rule without an "N*" prefix parses with times -1.
  struct Good {
    const char* rule;
    Kind kind;
    int times;
  };
  for (const Good& g :
       {Good{"status:500", Kind::kStatus, -1}, Good{"1*status:404", Kind::kStatus, 1},
        Good{"delay:250", Kind::kDelay, -1}, Good{"hold", Kind::kHold, -1},
        Good{"3*html", Kind::kHtml, 3}, Good{"cut:0", Kind::kCut, -1},
        Good{"eof:7", Kind::kEof, -1}, Good{"rate:300", Kind::kRate, -1},
        Good{"partial", Kind::kPartial, -1},
        Good{"redirect:http://127.0.0.1:1/a?b=c", Kind::kRedirect, -1}}) {
    SCOPED_TRACE(g.rule);
    std::string error;
    std::optional<UpdateServerFault> fault = ParseUpdateServerFault(g.rule, &error);
    ASSERT_TRUE(fault.has_value()) << error;
    EXPECT_EQ(fault->kind, g.kind);
    EXPECT_EQ(fault->times, g.times);
  }
  // Everything after the first colon is kept, including the later colons of the URL.
  EXPECT_EQ(Fault("redirect:http://127.0.0.1:1/a?b=c").location, "http://127.0.0.1:1/a?b=c");
  EXPECT_EQ(Fault("cut:12").cutAfter, 12u);
  // Each of these is refused with a non-empty error: an empty rule, a status without a value or
  // outside the accepted range, a non-numeric value, a zero or non-numeric count, an argument on
  // "hold", a negative delay, a zero rate, an empty redirect, and an unknown kind. "cut:0" above
  // is accepted.
  for (const char* bad : {"", "status", "status:99", "status:600", "status:5x", "0*hold", "x*hold",
                          "hold:1", "delay:-1", "rate:0", "redirect:", "teapot"}) {
    std::string error;
    EXPECT_FALSE(ParseUpdateServerFault(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST_F(UpdateServerTest, StopEndsHeldRequests) {
  root_.write("held", "held");
  server_->setFault("/held", Fault("hold"));
  HttpClient client(clientConfig());
  auto pending = start(client, url("/held"));
  // Waiting for the request to arrive makes stop act on a request the server really holds.
  ASSERT_TRUE(server_->waitForRequest("/held", kWait));
  server_->stop();
  EXPECT_FALSE(server_->isRunning());
  // stop must finish the held request as a failure rather than leave the client waiting.
  Outcome outcome = await(pending);
  EXPECT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.success);
}

TEST_F(UpdateServerTest, RecordsEveryRequest) {
  TempFolder reports;
  // The fixture's server is stopped before a replacement that writes the report file is started.
  server_->stop();
  UpdateServerOptions options;
  options.root = root_.path().string();
  options.reportPath = (reports.path() / "report.jsonl").string();
  server_ = std::make_unique<UpdateServer>(options);
  std::string error;
  ASSERT_TRUE(server_->start(&error)) << error;

  root_.write("r.txt", "0123456789");
  HttpClient client(clientConfig());
  std::string etag = fetch(client, url("/r.txt")).op->header("ETag").value_or("");
  fetch(client, url("/r.txt"), {{"If-None-Match", etag}});
  fetch(client, url("/none"));
  server_->setFault("/r.txt", Fault("1*cut:4"));
  // "1*cut:4" ends the body after 4 bytes, so the client sees a transport error while the log
  // still records status 200 and 4 bytes.
  EXPECT_EQ(fetch(client, url("/r.txt")).error.kind, HttpErrorKind::kTransport);
  server_->stop();

  struct Expected {
    const char* path;
    bool ifNoneMatch;
    int status;
    size_t bytes;
  };
  // The 304 answer carries no body bytes, and the 404 answer carries 10.
  const Expected expected[] = {{"/r.txt", false, 200, 10},
                               {"/r.txt", true, 304, 0},
                               {"/none", false, 404, 10},
                               {"/r.txt", false, 200, 4}};
  // The in-memory list and the file must hold one entry per request, in order. ifNoneMatch is a
  // string only when the header was sent.
  std::vector<UpdateServerRequest> requests = server_->requests();
  std::ifstream file(options.reportPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  ASSERT_EQ(requests.size(), std::size(expected));
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, expected[i].path);
    EXPECT_EQ(requests[i].ifNoneMatch.has_value(), expected[i].ifNoneMatch);
    EXPECT_EQ(requests[i].status, expected[i].status);
    EXPECT_EQ(requests[i].bytes, expected[i].bytes);
    std::optional<foundation::Value> entry = foundation::Value::ParseJson(lines[i]);
    ASSERT_TRUE(entry.has_value()) << lines[i];
    EXPECT_EQ((*entry)["path"], foundation::Value(expected[i].path));
    EXPECT_EQ((*entry)["status"], foundation::Value(expected[i].status));
    EXPECT_EQ((*entry)["bytes"], foundation::Value(expected[i].bytes));
    EXPECT_EQ((*entry)["ifNoneMatch"].isString(), expected[i].ifNoneMatch);
  }
  EXPECT_EQ(server_->report()["requests"].size(), std::size(expected));
}

TEST_F(UpdateServerTest, PublishesAnUpdateSite) {
  // This is the standard SHA-256 test vector for "abc", so manifest hashes are lowercase hex
  // SHA-256.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::map<std::string, std::string> files = {{"main.jsbundle", "bundle();"},
                                                    {"assets/b.png", "png bytes"}};
  std::string error;
  // Publishes apps/ios/<version>/manifest.json, with metadata.build, metadata.confirm_update and
  // one hash per name, and places the files under apps/ios/<version>/<build>/.
  ASSERT_TRUE(WriteUpdateSite(root_.path().string(), "1.0", "101", files, true, &error)) << error;

  HttpClient client(clientConfig());
  Outcome manifest = fetch(client, url("/apps/ios/1.0/manifest.json"));
  ASSERT_TRUE(manifest.success);
  std::optional<foundation::Value> parsed = foundation::Value::ParseJson(manifest.body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["metadata"]["build"], foundation::Value("101"));
  EXPECT_EQ((*parsed)["metadata"]["confirm_update"], foundation::Value(true));
  ASSERT_EQ((*parsed)["hashes"].dictionary()->size(), files.size());
  for (const auto& [name, contents] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ((*parsed)["hashes"][name], foundation::Value(Sha256Hex(contents)));
    Outcome file = fetch(client, url("/apps/ios/1.0/101/" + name));
    EXPECT_EQ(file.body, contents);
  }

  struct Bad {
    const char* version;
    const char* build;
    const char* name;
  };
  // Names that climb out, absolute or empty names, a version containing "..", and a build
  // containing a slash or equal to ".." must each fail with an error.
  for (const Bad& bad :
       {Bad{"1.0", "102", "../x"}, Bad{"1.0", "102", "/abs"}, Bad{"1.0", "102", "a/../../b"},
        Bad{"1.0", "102", ""}, Bad{"../1.0", "102", "a"}, Bad{"1.0", "a/b", "a"},
        Bad{"1.0", "..", "a"}}) {
    SCOPED_TRACE(std::string(bad.version) + " " + bad.build + " " + bad.name);
    EXPECT_FALSE(WriteUpdateSite(root_.path().string(), bad.version, bad.build, {{bad.name, "x"}},
                                 false, &error));
    EXPECT_FALSE(error.empty());
  }
  // These check that two of the climbing names created no file.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "apps/ios/1.0/x"));
  EXPECT_FALSE(std::filesystem::exists(root_.path().parent_path() / "b"));
}

// A file the updater would refuse is never published; it is named. A test of
// its own: a quarter of a gigabyte is slow to make on a loaded machine.
TEST_F(UpdateServerTest, NeverPublishesAFileTheUpdaterRefuses) {
  std::string error;
  ASSERT_TRUE(WriteUpdateSite(root_.path().string(), "1.0", "101", {{"main.jsbundle", "bundle();"}}, true,
                              &error))
      << error;
  // A snapshot of the manifest shows that a refused publish leaves it byte-identical.
  const std::string before = *foundation::ReadFile(root_.path() / "apps/ios/1.0/manifest.json");
  std::map<std::string, std::string> files = {{"main.jsbundle", "bundle();"}};
  // Made in place: a copy would double it.
  files.emplace("big.bin", std::string(cvn::kMaxBundleFileBytes + 1, 'x'));
  EXPECT_FALSE(WriteUpdateSite(root_.path().string(), "1.0", "103", files, false, &error));
  EXPECT_NE(error.find("big.bin"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "apps/ios/1.0/103"));
  EXPECT_EQ(foundation::ReadFile(root_.path() / "apps/ios/1.0/manifest.json"), before);
}

TEST(UpdateServerOptionsTest, RefusesWhatIsNotLoopbackOrBounded) {
  TempFolder root;
  // The lambda returns true when start failed, and the check inside it requires every failure to
  // come with error text.
  auto refused = [&](auto change) {
    UpdateServerOptions options;
    options.root = root.path().string();
    change(options);
    UpdateServer server(options);
    std::string error;
    bool started = server.start(&error);
    EXPECT_TRUE(started || !error.empty());
    return !started;
  };
  // The wildcard address is refused. An unresolvable name, a non-loopback address, a zero or
  // over-limit duration, a missing root, a certificate without a key, and key files that do not
  // exist are also refused. localhost and the IPv6 loopback "::1" are accepted.
  EXPECT_TRUE(refused([](auto& o) { o.host = "0.0.0.0"; }));
  // A name is served only when every address it has is loopback, and is
  // bound by address.
  EXPECT_FALSE(refused([](auto& o) { o.host = "localhost"; }));
  EXPECT_TRUE(refused([](auto& o) { o.host = "no-such-host.invalid"; }));
  EXPECT_TRUE(refused([](auto& o) { o.host = "192.0.2.1"; }));
  EXPECT_TRUE(refused([](auto& o) { o.durationMs = 0; }));
  EXPECT_TRUE(refused([](auto& o) { o.durationMs = kMaxUpdateServerDurationMs + 1; }));
  EXPECT_TRUE(refused([&](auto& o) { o.root = (root.path() / "missing").string(); }));
  EXPECT_TRUE(refused([](auto& o) { o.tlsCert = "cert.pem"; }));
  EXPECT_TRUE(refused([&](auto& o) {
    o.tlsCert = (root.path() / "missing.pem").string();
    o.tlsKey = o.tlsCert;
  }));
  EXPECT_FALSE(refused([](auto& o) { o.host = "::1"; }));

  // A port another server serves is refused, with the reason; once that
  // server stops, the port is served again at once.
  UpdateServerOptions first;
  first.root = root.path().string();
  auto serving = std::make_unique<UpdateServer>(first);
  std::string error;
  ASSERT_TRUE(serving->start(&error)) << error;
  UpdateServerOptions second = first;
  second.port = serving->port();
  UpdateServer refusedServer(second);
  EXPECT_FALSE(refusedServer.start(&error));
  // The exact error text gives the host, the port and the system's reason.
  EXPECT_EQ(error, "cannot bind 127.0.0.1:" + std::to_string(second.port) + ": Address already in use");
  serving.reset();
  UpdateServer again(second);
  EXPECT_TRUE(again.start(&error)) << error;

  // Stops by itself.
  UpdateServerOptions options;
  options.root = root.path().string();
  // A 100 ms duration makes the server stop on its own well within kWait.
  options.durationMs = 100;
  UpdateServer server(options);
  ASSERT_TRUE(server.start(&error)) << error;
  EXPECT_TRUE(server.waitUntilStopped(kWait));
  EXPECT_FALSE(server.isRunning());
}

}  // namespace
}  // namespace corvane::tools
