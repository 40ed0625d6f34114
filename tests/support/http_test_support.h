/*
 * A test fixture. SetUp starts a loopback UpdateServer over a fresh temporary folder, and
 * clientConfig hands clients a cache, a 20 s timeout and the fixture's serial queue for callbacks.
 * start issues a GET whose success or error callback fills an Outcome and fulfils a promise, and
 * await and fetch block on that promise for at most kWait. Each start bumps started_ and each
 * callback bumps the shared callbacks_ counter. TearDown drains the queue, then checks that every
 * GET issued got exactly one callback.
 */
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/services/http_client.h"
#include "tools/update_server/lib/update_server.h"

namespace services::testing {

// Every wait in these tests is bounded by this.
constexpr std::chrono::seconds kWait{20};

// What one GET came to, seen from its callbacks.
struct Outcome {
  // finished stays false only in the default Outcome that await returns when no callback came in
  // time.
  bool finished = false;
  // Set only by the body callback; the error callback leaves it false.
  bool success = false;
  // Read with isCurrent inside the callback, so it shows whether the client ran the callback on
  // the configured completion queue.
  bool onCompletionQueue = false;
  int statusCode = 0;
  std::string body;
  HttpError error;
  HttpOperationPtr op;
};

// A fresh temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

// The loopback update server over a temporary root, and a client whose
// callbacks run on a serial queue of the test's.
class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  HttpClient::Config clientConfig() const;
  std::string url(const std::string& path) const { return server_->baseUrl() + path; }

  // Issues a GET; the future completes with its outcome.
  std::shared_ptr<std::promise<Outcome>> start(HttpClient& client,
                                               const std::string& address,
                                               const HttpHeaders& headers = {},
                                               HttpOperationPtr* op = nullptr,
                                               HttpBodyOptions body = {});
  Outcome fetch(HttpClient& client, const std::string& address, const HttpHeaders& headers = {},
                HttpBodyOptions body = {});
  static Outcome await(const std::shared_ptr<std::promise<Outcome>>& pending);

  TempFolder root_;
  std::shared_ptr<foundation::Queue> queue_ = foundation::Queue::Serial("http-test-completion");
  std::unique_ptr<corvane::tools::UpdateServer> server_;
  // Callbacks seen, by every GET of the test; checked at the end.
  std::shared_ptr<std::atomic<int>> callbacks_ = std::make_shared<std::atomic<int>>(0);
  int started_ = 0;
};

inline TempFolder::TempFolder() {
  // The pid, this process-wide counter and a random number together keep the folders of two
  // fixtures in one process, and of two test processes, apart.
  static std::atomic<int> counter{0};
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("corvane-http-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(random()));
  std::filesystem::create_directories(path_);
}

inline TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload is used so that a failed removal cannot throw out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

inline void TempFolder::write(const std::string& relative, const std::string& contents) const {
  std::filesystem::path file = path_ / relative;
  // Creates any folders named in relative first, so write("a/b.txt", ...) also makes a.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline void HttpFixture::SetUp() {
  corvane::tools::UpdateServerOptions options;
  options.root = root_.path().string();
  options.durationMs = 120000;
  server_ = std::make_unique<corvane::tools::UpdateServer>(options);
  std::string error;
  // On failure, ASSERT_TRUE returns from SetUp with server_ already set, and TearDown still runs
  // and stops it.
  ASSERT_TRUE(server_->start(&error)) << error;
}

inline void HttpFixture::TearDown() {
  if (server_)
    server_->stop();
  // Every GET issued finished exactly once (clients are gone by now; drain
  // the completion queue first).
  std::promise<void> drained;
  // The queue is serial, so this block runs only after every callback queued before it. Waiting
  // for it makes callbacks_ final before the comparison.
  queue_->async([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(callbacks_->load(), started_);
}

inline HttpClient::Config HttpFixture::clientConfig() const {
  HttpClient::Config config;
  config.completionQueue = queue_;
  config.cache = std::make_shared<URLCache>(1 << 20, 0);
  config.timeout = std::chrono::seconds(20);
  return config;
}

inline std::shared_ptr<std::promise<Outcome>> HttpFixture::start(HttpClient& client,
                                                                 const std::string& address,
                                                                 const HttpHeaders& headers,
                                                                 HttpOperationPtr* opOut,
                                                                 HttpBodyOptions body) {
  auto pending = std::make_shared<std::promise<Outcome>>();
  // The lambdas capture copies of these shared pointers and not this, so the queue and counter
  // they use outlive the fixture.
  auto queue = queue_;
  auto callbacks = callbacks_;
  ++started_;
  HttpOperationPtr op = client.get(
      address, headers,
      [pending, queue, callbacks](const HttpOperationPtr& op, std::string body) {
        callbacks->fetch_add(1);
        Outcome outcome;
        // The body callback means the GET succeeded, so both flags are set.
        outcome.finished = outcome.success = true;
        outcome.onCompletionQueue = queue->isCurrent();
        outcome.statusCode = op->statusCode();
        outcome.body = std::move(body);
        outcome.op = op;
        // A promise can be fulfilled only once, so a second callback for the same GET throws here
        // instead of passing unnoticed.
        pending->set_value(std::move(outcome));
      },
      [pending, queue, callbacks](const HttpOperationPtr& op, const HttpError& error) {
        callbacks->fetch_add(1);
        Outcome outcome;
        outcome.finished = true;
        outcome.onCompletionQueue = queue->isCurrent();
        // statusCode is read from op on the error path too.
        outcome.statusCode = op->statusCode();
        outcome.error = error;
        outcome.op = op;
        pending->set_value(std::move(outcome));
      },
      std::move(body));
  // opOut lets a test keep the operation and act on it while the GET is pending.
  if (opOut)
    *opOut = op;
  return pending;
}

inline Outcome HttpFixture::await(const std::shared_ptr<std::promise<Outcome>>& pending) {
  // get_future may be called only once per promise, so each pending result can be awaited only
  // once.
  std::future<Outcome> future = pending->get_future();
  if (future.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no callback within the limit";
    // On timeout, returns an Outcome with finished false. A late callback still counts toward
    // callbacks_ and is checked in TearDown.
    return {};
  }
  return future.get();
}

inline Outcome HttpFixture::fetch(HttpClient& client,
                                  const std::string& address,
                                  const HttpHeaders& headers,
                                  HttpBodyOptions body) {
  // fetch is start plus await, for tests that need no handle on the operation.
  return await(start(client, address, headers, nullptr, std::move(body)));
}

}  // namespace services::testing
