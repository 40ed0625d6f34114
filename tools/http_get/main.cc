// corvane_http_get: one GET through the platform's HTTP client. Prints
// "status N", "etag VALUE" (when present) and "bytes N", or
// "error KIND: MESSAGE"; exits 0 only for a 2xx answer.
#include <cstdio>
#include <future>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/services/http_client.h"
#include "platform/foundation/command_line.h"

namespace {

constexpr char kUsage[] =
    "usage: corvane_http_get URL [--ca FILE] [--header 'Name: value']...\n";

}  // namespace

int main(int argc, char** argv) {
  if (foundation::AsksForHelp(argc, argv))
    return foundation::PrintUsage(kUsage);
  std::string url;
  services::HttpClient::Config config;
  services::HttpHeaders headers;
  // A flag takes the next argument as its value only when one exists; a trailing "--ca" falls
  // through to the refusal below.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--ca" && value) {
      config.caFile = value;
      ++i;
    } else if (arg == "--header" && value) {
      std::string field = value;
      size_t colon = field.find(':');
      // A header with no colon, or with an empty name like ":x", ends the program with exit code
      // 2.
      if (colon == std::string::npos || colon == 0) {
        std::fprintf(stderr, "corvane_http_get: bad header %s\n", value);
        return 2;
      }
      // Blanks after the colon are dropped: "Accept:  text/plain" yields "text/plain", and "X:"
      // yields an empty value.
      size_t start = field.find_first_not_of(" \t", colon + 1);
      headers.emplace_back(field.substr(0, colon),
                           start == std::string::npos ? std::string() : field.substr(start));
      ++i;
    } else if (url.empty() && !arg.starts_with("--")) {
      url = arg;
    } else {
      return foundation::RefuseArguments("corvane_http_get", "bad argument " + arg, kUsage);
    }
  }
  if (url.empty())
    return foundation::RefuseArguments("corvane_http_get", "the URL is missing", kUsage);

  // Completions run on this queue rather than on the main thread, which blocks on the future
  // below.
  config.completionQueue = foundation::Queue::Serial("http_get");
  config.cachePolicy = services::CachePolicy::kReloadIgnoringLocalCacheData;
  config.timeout = std::chrono::seconds(30);
  // Exactly one of the two callbacks sets this, to 0 or 1.
  std::promise<int> result;
  auto printResponse = [](const services::HttpOperationPtr& op) {
    std::printf("status %d\n", op->statusCode());
    if (auto etag = op->header("ETag"))
      std::printf("etag %s\n", etag->c_str());
  };
  services::HttpClient client(config);
  client.get(
      url, headers,
      [&](const services::HttpOperationPtr& op, std::string body) {
        printResponse(op);
        std::printf("bytes %zu\n", body.size());
        result.set_value(0);
      },
      [&](const services::HttpOperationPtr& op, const services::HttpError& error) {
        // An error of kind kStatus still carries a response, so its status and ETag print as on
        // success, while the exit code is 1.
        if (error.kind == services::HttpErrorKind::kStatus) {
          printResponse(op);
        } else {
          std::printf("error %s: %s\n",
                      std::string(services::HttpErrorKindName(error.kind)).c_str(),
                      error.message.c_str());
        }
        result.set_value(1);
      });
  // The client's own time-outs bound this wait.
  int code = result.get_future().get();
  // The output was printed from the completion queue; it is flushed before exiting with the code.
  std::fflush(stdout);
  return code;
}
