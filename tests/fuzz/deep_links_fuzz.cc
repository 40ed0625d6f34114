// Links from outside at start-up and after: the bytes as an opened URL, and
// read as JSON as the open options, a continued user activity and the launch
// options "DynamicLinkManager" reads. The deep-link service answers from a
// fixed table. Checked: what reaches the script's linking module is the
// opened URL itself or the one the service resolved it to, with the options
// unchanged, and nothing at all for a URL that is not text; the first link
// is filled only by a resolved custom-scheme link; "getInitialURL" resolves
// once, to what the launch options and the service say.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/dynamic_link_manager.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/framework_modules.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/run_loop.h"
#include "platform/services/deep_link_client.h"
#include "platform/ui/application.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using foundation::Value;
using services::DeepLink;

// Custom-scheme URLs the service knows, and what it resolves them to.
const std::map<std::string, DeepLink> kCustomScheme = {
    {"corvane://invite/1", DeepLink{"https://corvane.app/invite/1"}},
    {"corvane://nourl", DeepLink{std::nullopt}},
};
struct Answer {
  bool takenOn;
  std::optional<DeepLink> link;
};
// Universal links; any other is declined.
const std::map<std::string, Answer> kUniversal = {
    {"https://corvane.app/u/1", {true, DeepLink{"https://corvane.app/invite/u1"}}},
    {"https://corvane.app/u/nourl", {true, DeepLink{std::nullopt}}},
    {"https://corvane.app/u/none", {true, std::nullopt}},
    {"corvane://invite/1", {false, std::nullopt}},
};

// The service, answering from the tables; callbacks later, on main.
class TableClient : public services::DeepLinkClient {
 public:
  void configureWithDefaults() override {}
  std::optional<DeepLink> deepLinkFromCustomSchemeURL(const std::string& url) override {
    auto it = kCustomScheme.find(url);
    if (it == kCustomScheme.end()) return std::nullopt;
    return it->second;
  }
  bool handleUniversalLink(const std::string& url, UniversalLinkCallback callback) override {
    auto it = kUniversal.find(url);
    if (it == kUniversal.end() || !it->second.takenOn) return false;
    foundation::Queue::Main()->async([callback, link = it->second.link] { callback(link, {}); });
    return true;
  }
};

struct Opened {
  std::string url;
  Value sourceApplication;
  Value annotation;
};

// Promise replies of the bridge, as the script would receive them.
class Replies : public bridge::ScriptSink {
 public:
  void invokeCallback(int64_t id, Value args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({id, std::move(args)});
  }
  void emitEvent(const std::string&, const std::string&, Value) override {}
  std::vector<std::pair<int64_t, Value>> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int64_t, Value>> calls_;
};

struct World {
  std::vector<Opened> opened;
  std::unique_ptr<cvn::AppDelegate> delegate;

  World() {
    cvn::AppEnvironment environment;
    environment.deepLinkClient = std::make_shared<TableClient>();
    environment.checkForUpdates = false;
    environment.linking.openURL = [this](const std::string& url, const Value& source,
                                         const Value& annotation) {
      opened.push_back({url, source, annotation});
      return bridge::LinkingModule::OpenURL(url, source, annotation);
    };
    environment.linking.continueUserActivity = [](const Value& activity) {
      return bridge::LinkingModule::ContinueUserActivity(activity);
    };
    delegate = std::make_unique<cvn::AppDelegate>(std::move(environment));
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

void RunMainPending() { foundation::RunLoop::Main()->runPending(); }

// What a universal link comes to: nullopt when the service declines it (or
// it is not text), else the resolved URL or none.
std::optional<std::optional<std::string>> Universal(const Value& url) {
  const std::string* text = url.string();
  if (!text) return std::nullopt;
  auto it = kUniversal.find(*text);
  if (it == kUniversal.end() || !it->second.takenOn) return std::nullopt;
  return it->second.link ? it->second.link->url : std::nullopt;
}

void OpenURL(World& world, const Value& url, const Value& options,
             std::optional<std::string>& firstLink) {
  world.opened.clear();
  bool handled = world.delegate->openURL(ui::Application::Shared(), url, options);
  const std::string* text = url.string();
  if (!text) {
    FUZZ_CHECK(!handled && world.opened.empty());
    FUZZ_CHECK(cvn::CVNDynamicLinkManager::FirstLink() == firstLink);
    return;
  }
  FUZZ_CHECK(handled && world.opened.size() == 1);
  const Opened& o = world.opened[0];
  auto it = kCustomScheme.find(*text);
  if (it != kCustomScheme.end() && it->second.url) {
    FUZZ_CHECK(o.url == *it->second.url);
    if (!firstLink) firstLink = o.url;
  } else {
    FUZZ_CHECK(o.url == *text);
  }
  FUZZ_CHECK(cvn::CVNDynamicLinkManager::FirstLink() == firstLink);
  FUZZ_CHECK(o.sourceApplication.identical(options[cvn::kOpenURLOptionsSourceApplicationKey]));
  FUZZ_CHECK(o.annotation.identical(options[cvn::kOpenURLOptionsAnnotationKey]));
}

// The class operation the delegate hands a continued activity to, once
// its pause is over.
void ContinueActivity(World& world, const Value& activity,
                      const std::optional<std::string>& firstLink) {
  world.opened.clear();
  bool takenOn = cvn::CVNDynamicLinkManager::application(ui::Application::Shared(), activity);
  std::optional<std::optional<std::string>> expected = Universal(activity[cvn::kActivityWebpageURLKey]);
  FUZZ_CHECK(takenOn == expected.has_value());
  FUZZ_CHECK(world.opened.empty());  // the answer comes later
  RunMainPending();
  if (expected && *expected) {
    FUZZ_CHECK(world.opened.size() == 1 && world.opened[0].url == **expected);
    FUZZ_CHECK(world.opened[0].sourceApplication.isNull() && world.opened[0].annotation.isNull());
  } else {
    FUZZ_CHECK(world.opened.empty());
  }
  FUZZ_CHECK(cvn::CVNDynamicLinkManager::FirstLink() == firstLink);
}

// "getInitialURL" of a bridge started with `launchOptions`.
void InitialURL(const Value& launchOptions, const std::optional<std::string>& firstLink) {
  auto bridge = bridge::Bridge::Create({"", launchOptions, {"DynamicLinkManager"}});
  bridge->start();
  auto replies = std::make_shared<Replies>();
  bridge->setScriptSink(replies);
  FUZZ_CHECK(bridge->callMethod("DynamicLinkManager", "getInitialURL", foundation::MakeArray({1, 2})));
  bool settled = foundation::RunLoop::Main()->runUntil([&] { return !replies->calls().empty(); },
                                                       std::chrono::seconds(10));
  FUZZ_CHECK(settled);

  // The launch URL: the options' URL, else a browsing activity's page.
  Value url;
  const Value& activity = launchOptions[cvn::kLaunchOptionsUserActivityDictionaryKey];
  if (launchOptions.dictionary() && launchOptions.dictionary()->contains(cvn::kLaunchOptionsURLKey)) {
    url = launchOptions[cvn::kLaunchOptionsURLKey];
  } else if (activity[cvn::kLaunchOptionsUserActivityTypeKey].toString() ==
             cvn::kUserActivityTypeBrowsingWeb) {
    url = activity[cvn::kLaunchOptionsUserActivityKey][cvn::kActivityWebpageURLKey];
  }
  std::optional<std::optional<std::string>> universal = Universal(url);
  std::optional<std::string> expected = universal ? *universal : firstLink;

  // Main is woken when the end is near, rather than at its next look.
  bridge->invalidate([] { foundation::Queue::Main()->async([] {}); });
  FUZZ_CHECK(bridge->waitUntilInvalidated(std::chrono::seconds(10)));
  std::vector<std::pair<int64_t, Value>> calls = replies->calls();
  FUZZ_CHECK(calls.size() == 1 && calls[0].first == 1);  // resolved once, never rejected
  const Value& resolved = calls[0].second[size_t{0}];
  FUZZ_CHECK(expected ? resolved == Value(*expected) : resolved.isNull());
}

}  // namespace

CORVANE_FUZZ_TARGET(deep_links) {
  World& world = TheWorld();
  cvn::CVNDynamicLinkManager::ResetFirstLinkForTesting();
  std::optional<std::string> firstLink;

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Value text(bytes);
  std::optional<Value> json = foundation::ReadJson(bytes);

  OpenURL(world, text, json.value_or(Value()), firstLink);
  if (json) OpenURL(world, *json, *json, firstLink);

  Value browsing = foundation::MakeDictionary(
      {{std::string(cvn::kActivityTypeKey), std::string(cvn::kUserActivityTypeBrowsingWeb)},
       {std::string(cvn::kActivityWebpageURLKey), text}});
  ContinueActivity(world, browsing, firstLink);
  if (json) ContinueActivity(world, *json, firstLink);

  if (json) {
    InitialURL(*json, firstLink);
  } else if (size % 2) {
    InitialURL(foundation::MakeDictionary({{std::string(cvn::kLaunchOptionsURLKey), text}}), firstLink);
  } else {
    InitialURL(foundation::MakeDictionary(
                   {{std::string(cvn::kLaunchOptionsUserActivityDictionaryKey),
                     foundation::MakeDictionary(
                         {{std::string(cvn::kLaunchOptionsUserActivityTypeKey),
                           std::string(cvn::kUserActivityTypeBrowsingWeb)},
                          {std::string(cvn::kLaunchOptionsUserActivityKey), browsing}})}}),
               firstLink);
  }
}
