// corvane_update_check: one bundle update check, as the application makes it
// at launch, against --base; prints how it ended and the bundle a launch
// would now start from.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/bundle_updater.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/run_loop.h"
#include "tools/program_support.h"

namespace {

using cvn::CVNBundleCheckResult;
using Outcome = CVNBundleCheckResult::Outcome;

// Seven retries of one file, each possibly waiting out a full time-out.
constexpr std::chrono::minutes kLimit{20};

constexpr char kUsage[] =
    "usage: corvane_update_check --base URL --data-dir DIR --resources DIR "
    "[--ca FILE]\n"
    "  --base  http(s)://HOST[:PORT]/PATH, PORT 1-65535\n";

std::string Describe(const CVNBundleCheckResult& r) {
  std::string etag = r.etag.value_or("none");
  switch (r.outcome) {
    case Outcome::kApplied:
      return "applied " + std::to_string(r.files) + (r.files == 1 ? " file" : " files") + ", etag " + etag + ", versionRequired " +
             (r.versionRequired ? "true" : "false");
    case Outcome::kNotModified: return "not modified";
    case Outcome::kUnchanged: return "unchanged, etag " + etag;
    case Outcome::kNonePublished: return "none published";
    case Outcome::kSuperseded: return "failed: superseded";
    case Outcome::kBusy: return "skipped: " + r.reason;
    case Outcome::kFailed: break;
  }
  return "failed: " + r.reason;
}

}  // namespace

int main(int argc, char** argv) {
  if (foundation::AsksForHelp(argc, argv))
    return foundation::PrintUsage(kUsage);
  std::string base, dataDir, resources, caFile;
  for (int i = 1; i < argc; i += 2) {
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::string arg = argv[i];
    if (!value) arg.clear();
    // A base that is not scheme, host, optional port 1-65535 and a path is
    // a bad argument.
    if (arg == "--base" && corvane::tools::ParseUpdateOrigin(value, /*allowPath=*/true, &base)) {
    } else if (arg == "--data-dir") {
      dataDir = value;
    } else if (arg == "--resources") {
      resources = value;
    } else if (arg == "--ca") {
      caFile = value;
    } else if (arg == "--base" && !std::string_view(value).starts_with("http://") &&
               !std::string_view(value).starts_with("https://")) {
      return foundation::RefuseArguments(
          "corvane_update_check",
          "--base must start with http:// or https://, not " + std::string(value), kUsage);
    } else {
      return foundation::RefuseArguments(
          "corvane_update_check", "bad argument " + std::string(argv[i]), kUsage);
    }
  }
  if (base.empty() || dataDir.empty() || resources.empty()) {
    return foundation::RefuseArguments(
        "corvane_update_check", "--base, --data-dir and --resources are needed", kUsage);
  }

  // Before any thread starts, so every thread leaves the signals to us.
  corvane::tools::StopSignals signals;

  if (!corvane::tools::SetUpAppFolders("corvane_update_check", dataDir, resources))
    return 2;

  cvn::CVNBundleUpdater::Options options;
  options.caFile = caFile;
  auto updater = cvn::CVNBundleUpdater::initWithURLString(base, foundation::Value(), options);
  std::optional<CVNBundleCheckResult> result;
  // Results arrive on the update queues; the main loop (which also issues
  // the retries) takes them.
  updater->setCheckObserver([&result](const CVNBundleCheckResult& r) {
    foundation::Queue::Main()->async([&result, r] { result = r; });
  });
  updater->checkForUpdate();

  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  bool stopped = true;
  signals.waitWhile([&] {
    foundation::RunLoop::Main()->runUntil([&] { return result.has_value(); },
                                          std::chrono::milliseconds(100));
    if (result || std::chrono::steady_clock::now() >= deadline) {
      stopped = false;
      return false;
    }
    return true;
  });
  if (!result) {
    CVNBundleCheckResult r;
    r.reason = stopped ? "stopped" : "no result in time";
    result = r;
  }
  std::printf("update: %s\nbundle: %s\n", Describe(*result).c_str(), updater->bundleURL().c_str());
  std::fflush(stdout);
  return result->outcome == Outcome::kFailed || result->outcome == Outcome::kSuperseded ? 1 : 0;
}
