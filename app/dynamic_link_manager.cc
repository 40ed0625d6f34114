/*
 * Registers the DynamicLinkManager bridge module and holds process-wide link state: the first
 * resolved custom-scheme deep link and the linking forwarder, behind one mutex. Custom-scheme URLs
 * are resolved synchronously by the shared deep-link client and forwarded at once. Universal links
 * go to the client, which completes later. getInitialURL reads the bridge's launch options on the
 * module queue. On main it then offers the launch URL as a universal link, falling back to the
 * stored first deep link.
 */
#include "app/dynamic_link_manager.h"

#include <mutex>

#include "platform/bridge/bridge.h"
#include "platform/bridge/framework_modules.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/services/deep_link_client.h"

namespace cvn {

using foundation::Value;

CORVANE_REGISTER_MODULE(CVNDynamicLinkManager, "DynamicLinkManager");

namespace {

// The module reads the slot on its own queue while main may fill it.
struct LinkState {
  std::mutex mutex;
  std::optional<std::string> firstLink;
  LinkingForwarder linking = CVNDynamicLinkManager::DefaultLinking();
};

LinkState& State() {
  // Allocated and never deleted, so the state outlives static destruction.
  static auto* state = new LinkState;
  return *state;
}

// Returns a copy, so callers invoke the forwarder without holding the mutex.
LinkingForwarder Linking() {
  LinkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.linking;
}

}  // namespace

CVNDynamicLinkManager::CVNDynamicLinkManager() {
  exportMethod("getInitialURL", {bridge::Arg::kPromise},
               [this](const bridge::Arguments& a) { getInitialURL(a.promise()); });
}

void CVNDynamicLinkManager::configure() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  services::DeepLinkClient::Shared()->configureWithDefaults();
}

bool CVNDynamicLinkManager::application(ui::Application&, const Value& url,
                                        const Value& sourceApplication, const Value& annotation) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  const std::string* text = url.string();
  if (!text) return false;
  std::optional<services::DeepLink> link =
      services::DeepLinkClient::Shared()->deepLinkFromCustomSchemeURL(*text);
  // A URL the client does not know, or a link without a resolved URL, returns false and leaves the
  // state untouched.
  if (!link || !link->url) return false;
  {
    LinkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the first is kept: after links A and then B, FirstLink() still gives A.
    if (!s.firstLink) s.firstLink = *link->url;
  }
  LinkingForwarder linking = Linking();
  return linking.openURL && linking.openURL(*link->url, sourceApplication, annotation);
}

bool CVNDynamicLinkManager::application(ui::Application&, const Value& userActivity) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  // Returns whether the client took the link on. A resolved URL is opened with null source and
  // annotation, and a failed resolution is dropped.
  return handleUniversalLink(userActivity[kActivityWebpageURLKey],
                             [](std::optional<std::string> resolved) {
                               if (!resolved) return;
                               LinkingForwarder linking = Linking();
                               if (linking.openURL) linking.openURL(*resolved, Value(), Value());
                             });
}

bool CVNDynamicLinkManager::handleUniversalLink(const Value& url,
                                                UniversalLinkCompletion completion) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  const std::string* text = url.string();
  if (!text) return false;
  return services::DeepLinkClient::Shared()->handleUniversalLink(
      *text, [completion = std::move(completion)](std::optional<services::DeepLink> link,
                                                  std::optional<std::string>) {
        // The client's second argument is ignored; the completion gets only the URL or nullopt.
        if (completion) completion(link ? link->url : std::nullopt);
      });
}

std::optional<std::string> CVNDynamicLinkManager::FirstLink() {
  LinkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.firstLink;
}

void CVNDynamicLinkManager::SetLinking(LinkingForwarder linking) {
  LinkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.linking = std::move(linking);
}

LinkingForwarder CVNDynamicLinkManager::DefaultLinking() {
  return {[](const std::string& url, const Value& source, const Value& annotation) {
            return bridge::LinkingModule::OpenURL(url, source, annotation);
          },
          [](const Value& activity) { return bridge::LinkingModule::ContinueUserActivity(activity); }};
}

void CVNDynamicLinkManager::ResetFirstLinkForTesting() {
  LinkState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.firstLink.reset();
}

Value CVNDynamicLinkManager::getInitialUrl() const {
  auto bridge = this->bridge();
  if (!bridge) return Value();
  const Value& options = bridge->launchOptions();
  // The URL key wins whenever the options are a dictionary holding it, whatever its value's type.
  if (const Value* url = options.dictionary() ? options.dictionary()->find(kLaunchOptionsURLKey)
                                              : nullptr) {
    return *url;
  }
  const Value& activity = options[kLaunchOptionsUserActivityDictionaryKey];
  // Only a browsing-web activity yields its webpage URL; any other type, or no activity, gives
  // null.
  if (activity[kLaunchOptionsUserActivityTypeKey].toString() == kUserActivityTypeBrowsingWeb) {
    return activity[kLaunchOptionsUserActivityKey][kActivityWebpageURLKey];
  }
  return Value();
}

void CVNDynamicLinkManager::getInitialURL(const bridge::Promise& promise) {
  Value url = getInitialUrl();
  // The deep-link client lives on main, and answers there.
  foundation::Queue::Main()->async([url, promise] {
    // If the client takes the launch URL on, the completion resolves the promise. A missing URL, a
    // non-string URL or a declined URL instead resolves it at once with the first deep link or
    // null.
    bool takenOn = handleUniversalLink(url, [promise](std::optional<std::string> resolved) {
      promise.resolve(resolved ? Value(*resolved) : Value());
    });
    if (takenOn) return;
    std::optional<std::string> first = FirstLink();
    promise.resolve(first ? Value(*first) : Value());
  });
}

}  // namespace cvn
