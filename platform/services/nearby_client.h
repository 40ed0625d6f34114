#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace services {

// The nearby-messaging client: small payloads published to and received from
// devices close by. There is no radio here: every manager of the process
// shares one in-process "air" that tests drive (NearbyAirForTesting). Any
// thread; handlers run on the thread of whoever delivers.

// Discovery medium bits of a strategy.
inline constexpr int kNearbyDiscoveryMediumAudio = 1;
inline constexpr int kNearbyDiscoveryMediumBLE = 2;
inline constexpr int kNearbyDiscoveryMediumDefault =
    kNearbyDiscoveryMediumAudio | kNearbyDiscoveryMediumBLE;

struct NearbyStrategy {
  int discoveryMediums = kNearbyDiscoveryMediumDefault;
};

struct NearbyMessage {
  std::string content;  // bytes
};

// Each takes the has-error flag.
struct NearbyErrorHandlers {
  std::function<void(bool)> microphonePermission;
  std::function<void(bool)> bluetoothPermission;
  std::function<void(bool)> bluetoothPower;
};

// Class-level switches of the client.
class NearbyClient {
 public:
  static void SetDebugLogging(bool on);
  static bool DebugLogging();
  static void SetPermissionGranted(bool granted);
  static bool PermissionGranted();
};

// Ends its publishing when the last reference goes.
class NearbyPublication {
 public:
  ~NearbyPublication();
  const NearbyMessage& message() const { return message_; }
  const NearbyStrategy& strategy() const { return strategy_; }

 private:
  friend class NearbyMessageManager;
  NearbyPublication(NearbyMessage message, NearbyStrategy strategy);
  NearbyMessage message_;
  NearbyStrategy strategy_;
};

// Ends its listening when the last reference goes.
class NearbySubscription {
 public:
  using Handler = std::function<void(const NearbyMessage&)>;
  ~NearbySubscription();
  const NearbyStrategy& strategy() const { return strategy_; }

 private:
  friend class NearbyMessageManager;
  friend class NearbyAirForTesting;
  NearbySubscription(Handler found, Handler lost, NearbyStrategy strategy);
  Handler found_;
  Handler lost_;
  NearbyStrategy strategy_;
};

class NearbyMessageManager {
 public:
  NearbyMessageManager(std::string apiKey, NearbyErrorHandlers errorHandlers);
  ~NearbyMessageManager();
  NearbyMessageManager(const NearbyMessageManager&) = delete;
  NearbyMessageManager& operator=(const NearbyMessageManager&) = delete;

  std::shared_ptr<NearbyPublication> publication(NearbyMessage message, NearbyStrategy strategy);
  std::shared_ptr<NearbySubscription> subscription(NearbySubscription::Handler found,
                                                   NearbySubscription::Handler lost,
                                                   NearbyStrategy strategy);

 private:
  friend class NearbyAirForTesting;
  std::string apiKey_;
  NearbyErrorHandlers errorHandlers_;
};

enum class NearbyError { kMicrophonePermission, kBluetoothPermission, kBluetoothPower };

// What the nearby devices would see and do.
class NearbyAirForTesting {
 public:
  struct Published {
    std::string content;
    int discoveryMediums;
  };
  static std::vector<Published> Publications();
  static std::vector<int> SubscriptionMediums();
  static size_t ManagerCount();
  // A nearby device's payload appears or goes: every live subscription's
  // handler runs on the calling thread.
  static void Found(const std::string& content);
  static void Lost(const std::string& content);
  // Every live manager's handler for `error` runs with the flag.
  static void Report(NearbyError error, bool hasError);
  // Switches back to their defaults (off, not granted).
  static void ResetSwitches();

  static NearbySubscription::Handler FoundHandler(const NearbySubscription& s) { return s.found_; }
  static NearbySubscription::Handler LostHandler(const NearbySubscription& s) { return s.lost_; }
};

}  // namespace services
