/*
 * An in-process nearby-messaging registry: each publication, subscription and manager records its
 * address in one process-wide list under one mutex when created and removes it in its destructor.
 * The test-side functions read those lists. Found, Lost and Report copy the relevant handlers
 * under the lock and then call them on the calling thread. Two atomic flags hold the client-wide
 * debug-logging and permission switches.
 */
#include "platform/services/nearby_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace services {
namespace {

// The switches are atomics, so any thread may read or write them without the registry lock.
std::atomic<bool> gDebugLogging{false};
std::atomic<bool> gPermissionGranted{false};

// Live objects by address; each removes itself when it ends.
struct Air {
  std::mutex mutex;
  std::vector<NearbyPublication*> publications;
  std::vector<NearbySubscription*> subscriptions;
  std::vector<NearbyMessageManager*> managers;
};

Air& TheAir() {
  // The registry is created on first use under C++'s thread-safe static initialization and is
  // never freed.
  static Air* air = new Air;  // outlives every static owner of a manager
  return *air;
}

template <class T>
void Remove(std::vector<T*>& list, T* item) {
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

void NearbyClient::SetDebugLogging(bool on) { gDebugLogging = on; }
bool NearbyClient::DebugLogging() { return gDebugLogging; }
void NearbyClient::SetPermissionGranted(bool granted) { gPermissionGranted = granted; }
bool NearbyClient::PermissionGranted() { return gPermissionGranted; }

NearbyPublication::NearbyPublication(NearbyMessage message, NearbyStrategy strategy)
    : message_(std::move(message)), strategy_(strategy) {}

NearbyPublication::~NearbyPublication() { Remove(TheAir().publications, this); }

NearbySubscription::NearbySubscription(Handler found, Handler lost, NearbyStrategy strategy)
    : found_(std::move(found)), lost_(std::move(lost)), strategy_(strategy) {}

NearbySubscription::~NearbySubscription() { Remove(TheAir().subscriptions, this); }

NearbyMessageManager::NearbyMessageManager(std::string apiKey, NearbyErrorHandlers errorHandlers)
    : apiKey_(std::move(apiKey)), errorHandlers_(std::move(errorHandlers)) {
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  // Registered in the constructor, so Report reaches this manager from construction until its
  // destructor.
  TheAir().managers.push_back(this);
}

NearbyMessageManager::~NearbyMessageManager() { Remove(TheAir().managers, this); }

std::shared_ptr<NearbyPublication> NearbyMessageManager::publication(NearbyMessage message,
                                                                     NearbyStrategy strategy) {
  // The shared_ptr is built with new because the constructor is private to this friend class,
  // which make_shared could not reach. The raw address stays in the registry until the last
  // reference destroys the object.
  std::shared_ptr<NearbyPublication> publication(
      new NearbyPublication(std::move(message), strategy));
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  TheAir().publications.push_back(publication.get());
  return publication;
}

std::shared_ptr<NearbySubscription> NearbyMessageManager::subscription(
    NearbySubscription::Handler found, NearbySubscription::Handler lost, NearbyStrategy strategy) {
  std::shared_ptr<NearbySubscription> subscription(
      new NearbySubscription(std::move(found), std::move(lost), strategy));
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  TheAir().subscriptions.push_back(subscription.get());
  return subscription;
}

std::vector<NearbyAirForTesting::Published> NearbyAirForTesting::Publications() {
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  std::vector<Published> published;
  for (NearbyPublication* p : TheAir().publications) {
    // Content and mediums are copied while locked, so the result stays valid after the objects
    // end.
    published.push_back({p->message().content, p->strategy().discoveryMediums});
  }
  return published;
}

std::vector<int> NearbyAirForTesting::SubscriptionMediums() {
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  std::vector<int> mediums;
  for (NearbySubscription* s : TheAir().subscriptions) mediums.push_back(s->strategy().discoveryMediums);
  return mediums;
}

size_t NearbyAirForTesting::ManagerCount() {
  std::lock_guard<std::mutex> lock(TheAir().mutex);
  return TheAir().managers.size();
}

namespace {

// Copies the handlers under the lock and runs them outside it, so a
// handler may end its own subscription.
void Deliver(const std::string& content, bool found) {
  std::vector<NearbySubscription::Handler> handlers;
  {
    std::lock_guard<std::mutex> lock(TheAir().mutex);
    for (NearbySubscription* s : TheAir().subscriptions) {
      handlers.push_back(found ? NearbyAirForTesting::FoundHandler(*s)
                               : NearbyAirForTesting::LostHandler(*s));
    }
  }
  // Every live subscription gets the same message, whatever its strategy's mediums.
  NearbyMessage message{content};
  for (const auto& handler : handlers) {
    // Empty handlers are skipped; calling an empty std::function throws bad_function_call.
    if (handler) handler(message);
  }
}

}  // namespace

void NearbyAirForTesting::Found(const std::string& content) { Deliver(content, true); }
void NearbyAirForTesting::Lost(const std::string& content) { Deliver(content, false); }

void NearbyAirForTesting::Report(NearbyError error, bool hasError) {
  std::vector<std::function<void(bool)>> handlers;
  {
    std::lock_guard<std::mutex> lock(TheAir().mutex);
    for (NearbyMessageManager* m : TheAir().managers) {
      const NearbyErrorHandlers& h = m->errorHandlers_;
      // Picks one of the three handlers by error kind; the last branch covers kBluetoothPower.
      handlers.push_back(error == NearbyError::kMicrophonePermission ? h.microphonePermission
                         : error == NearbyError::kBluetoothPermission ? h.bluetoothPermission
                                                                       : h.bluetoothPower);
    }
  }
  for (const auto& handler : handlers) {
    // These run after the lock is released, so a handler may create or destroy a manager without
    // deadlocking.
    if (handler) handler(hasError);
  }
}

void NearbyAirForTesting::ResetSwitches() {
  // Only the switches are reset; registered objects stay.
  gDebugLogging = false;
  gPermissionGranted = false;
}

}  // namespace services
