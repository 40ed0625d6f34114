#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/services/http_client.h"
#include "tools/update_server/lib/update_server.h"

namespace services::testing {

// Every wait in these tests is bounded by this.
constexpr std::chrono::seconds kWait{20};

// What one GET came to, seen from its callbacks.
struct Outcome {
  bool finished = false;
  bool success = false;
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
  std::shared_ptr<std::promise<Outcome>> start(HttpClient& client, const std::string& address,
                                               const HttpHeaders& headers = {},
                                               HttpOperationPtr* op = nullptr);
  Outcome fetch(HttpClient& client, const std::string& address, const HttpHeaders& headers = {});
  static Outcome await(const std::shared_ptr<std::promise<Outcome>>& pending);

  TempFolder root_;
  std::shared_ptr<foundation::Queue> queue_ = foundation::Queue::Serial("http-test-completion");
  std::unique_ptr<corvane::tools::UpdateServer> server_;
  // Callbacks seen, by every GET of the test; checked at the end.
  std::shared_ptr<std::atomic<int>> callbacks_ = std::make_shared<std::atomic<int>>(0);
  int started_ = 0;
};

}  // namespace services::testing
