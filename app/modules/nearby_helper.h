#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge/module.h"
#include "platform/services/nearby_client.h"

namespace cvn {

// "NearbyHelper": short texts exchanged with devices close by. The script
// sets the client up with an API key, publishes one text at a time, listens,
// and stops; found and lost texts and the client's errors come back as
// events. Methods run on the module's own queue (which alone touches the
// three fields); the client's handlers send events from its threads.
class NearbyHelper : public bridge::EventEmitter {
 public:
  NearbyHelper();
  std::vector<std::string> supportedEvents() const override;

  void setupNearbyPermission(const std::optional<std::string>& apiKey);
  void publishNearbyMessage(const std::optional<std::string>& message);
  void listenForNearbyMessages();
  void stopNearby();

  bool hasMessageManager() const { return messageMgr_ != nullptr; }

 private:
  // The client's strategy for both: Bluetooth Low Energy only.
  static services::NearbyStrategy Strategy();

  std::shared_ptr<services::NearbyMessageManager> messageMgr_;
  std::shared_ptr<services::NearbyPublication> publication_;
  std::shared_ptr<services::NearbySubscription> subscription_;
};

}  // namespace cvn
