/*
 * Provides the process-wide deep-link client through a lazily built slot whose default is a
 * RecordingDeepLinkClient. That client logs each call with its URL and whether it ran on the main
 * thread, then answers from two URL-keyed tables the setters fill. Custom-scheme lookups answer at
 * once; universal links whose answer takes them on are delivered later through the main queue.
 */
#include "platform/services/deep_link_client.h"

#include "platform/foundation/dispatch.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

foundation::SharedSlot<DeepLinkClient>& DeepLinkClientSlot() {
  static auto* slot = new foundation::SharedSlot<DeepLinkClient>(
      []() -> std::shared_ptr<DeepLinkClient> { return std::make_shared<RecordingDeepLinkClient>(); });
  return *slot;
}

}  // namespace

std::shared_ptr<DeepLinkClient> DeepLinkClient::Shared() { return DeepLinkClientSlot().get(); }

void DeepLinkClient::SetShared(std::shared_ptr<DeepLinkClient> client) {
  DeepLinkClientSlot().exchange(std::move(client));
}

void RecordingDeepLinkClient::record(std::string operation, const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The main-thread flag is taken from the caller's thread, letting tests check the main-thread
  // rule; configure logs an empty URL.
  calls_.push_back({std::move(operation), url, foundation::IsMainThread()});
}

void RecordingDeepLinkClient::configureWithDefaults() { record("configure", ""); }

std::optional<DeepLink> RecordingDeepLinkClient::deepLinkFromCustomSchemeURL(
    const std::string& url) {
  record("customScheme", url);
  // The call is logged before the lookup, so URLs with no entry still appear in calls.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = customScheme_.find(url);
  if (it == customScheme_.end()) return std::nullopt;
  return it->second;
}

bool RecordingDeepLinkClient::handleUniversalLink(const std::string& url,
                                                  UniversalLinkCallback callback) {
  record("universal", url);
  // A URL without an entry keeps this default answer, whose takenOn is false, so the link is
  // declined and no callback is posted.
  UniversalAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = universal_.find(url);
    if (it != universal_.end()) answer = it->second;
  }
  if (!answer.takenOn) return false;
  // Posting to the main queue keeps the callback out of this call even when it is already on main;
  // an empty callback just drops the answer.
  foundation::Queue::Main()->async([callback = std::move(callback), answer] {
    if (callback) callback(answer.link, answer.error);
  });
  return true;
}

void RecordingDeepLinkClient::setCustomSchemeLink(const std::string& url, DeepLink link) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting the same URL again replaces its earlier entry.
  customScheme_[url] = std::move(link);
}

void RecordingDeepLinkClient::setUniversalAnswer(const std::string& url, UniversalAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  universal_[url] = std::move(answer);
}

std::vector<RecordingDeepLinkClient::Call> RecordingDeepLinkClient::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool RecordingDeepLinkClient::configured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Call& call : calls_) {
    if (call.operation == "configure") return true;
  }
  return false;
}

}  // namespace services
