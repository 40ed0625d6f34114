/*
 * Bridges a nearby-messaging client to script events. setupNearbyPermission must run first: it
 * builds the message manager that publishNearbyMessage and listenForNearbyMessages need. Without
 * that manager, both do nothing beyond setting the permission flag and, for publish, logging. The
 * publication and subscription are held in fields until stopNearby drops them. The client's
 * callbacks hold the module only weakly and send events only while it is still alive.
 */
#include "app/modules/nearby_helper.h"

#include "platform/foundation/log.h"
#include "platform/foundation/value.h"

namespace cvn {

CORVANE_REGISTER_MODULE(NearbyHelper, "");

namespace {

constexpr char kReceived[] = "nearbyMessageReceived";
constexpr char kLost[] = "nearbyMessageLost";
constexpr char kError[] = "nearbyError";
constexpr int kMicrophoneError = 0;
constexpr int kBluetoothError = 1;

// The payload as text; null when it is not UTF-8.
foundation::Value PayloadText(const services::NearbyMessage& message) {
  // A payload that sanitizing would alter is sent as a null event body, not as altered text.
  if (foundation::SanitizeUtf8(message.content) != message.content) return foundation::Value();
  return foundation::Value(message.content);
}

}  // namespace

NearbyHelper::NearbyHelper() {
  using bridge::Arg;
  exportMethod("setupNearbyPermission", {Arg::kString},
               [this](const bridge::Arguments& a) { setupNearbyPermission(a.string(0)); });
  exportMethod("publishNearbyMessage", {Arg::kString},
               [this](const bridge::Arguments& a) { publishNearbyMessage(a.string(0)); });
  exportMethod("listenForNearbyMessages", {},
               [this](const bridge::Arguments&) { listenForNearbyMessages(); });
  exportMethod("stopNearby", {}, [this](const bridge::Arguments&) { stopNearby(); });
}

std::vector<std::string> NearbyHelper::supportedEvents() const {
  return {kReceived, kLost, kError};
}

services::NearbyStrategy NearbyHelper::Strategy() {
  // The default adds audio, which needs the microphone.
  return services::NearbyStrategy{services::kNearbyDiscoveryMediumBLE};
}

void NearbyHelper::setupNearbyPermission(const std::optional<std::string>& apiKey) {
  services::NearbyClient::SetDebugLogging(true);
  std::weak_ptr<bridge::Module> weak = weak_from_this();
  // Builds one handler per error kind. Each handler ignores calls without an error and sends
  // "nearbyError" with its number: 0 for the microphone, and 1 for either Bluetooth permission or
  // Bluetooth power.
  auto errorEvent = [weak](int body) {
    return [weak, body](bool hasError) {
      if (!hasError) return;
      if (auto self = std::static_pointer_cast<NearbyHelper>(weak.lock())) {
        self->sendEvent(kError, body);
      }
    };
  };
  services::NearbyErrorHandlers handlers;
  handlers.microphonePermission = errorEvent(kMicrophoneError);
  handlers.bluetoothPermission = errorEvent(kBluetoothError);
  handlers.bluetoothPower = errorEvent(kBluetoothError);
  // Calling setup again replaces the manager; a missing API key is passed as "".
  messageMgr_ =
      std::make_shared<services::NearbyMessageManager>(apiKey.value_or(""), std::move(handlers));
}

void NearbyHelper::publishNearbyMessage(const std::optional<std::string>& message) {
  // Kept from the application as it shipped: the client's permission
  // prompt is never shown, the permission is taken as granted.
  services::NearbyClient::SetPermissionGranted(true);
  const std::string text = message.value_or("");
  if (messageMgr_) {
    // Assigning a new publication releases the module's hold on the previous one.
    publication_ = messageMgr_->publication(services::NearbyMessage{text}, Strategy());
  }
  // The line stays short whatever the script publishes (cut on a
  // character's start).
  constexpr size_t kLoggedBytes = 200;
  if (text.size() <= kLoggedBytes) {
    foundation::Log(foundation::LogLevel::kInfo, "publishing: " + text);
  } else {
    // Walks back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character's first
    // byte, which substr then leaves out. Example: in a 250-byte text whose bytes 199 to 201 form
    // one character, byte 200 is a continuation byte, so cut becomes 199. The log then holds 199
    // bytes and "(250 bytes)".
    size_t cut = kLoggedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    foundation::Log(foundation::LogLevel::kInfo, "publishing: " + text.substr(0, cut) + "... (" +
                                                     std::to_string(text.size()) + " bytes)");
  }
}

void NearbyHelper::listenForNearbyMessages() {
  services::NearbyClient::SetPermissionGranted(true);
  if (!messageMgr_) return;
  std::weak_ptr<bridge::Module> weak = weak_from_this();
  // Each forwarder sends its own event name with the payload text. The weak pointer keeps the
  // client's threads from holding the module alive.
  auto forward = [weak](const char* event) {
    return [weak, event](const services::NearbyMessage& message) {
      if (auto self = std::static_pointer_cast<NearbyHelper>(weak.lock())) {
        self->sendEvent(event, PayloadText(message));
      }
    };
  };
  // The new subscription replaces (and so ends) the earlier one.
  subscription_ = messageMgr_->subscription(forward(kReceived), forward(kLost), Strategy());
}

void NearbyHelper::stopNearby() {
  // Dropping both fields leaves messageMgr_ in place, so publishing or listening can start again
  // without another setup.
  publication_.reset();
  subscription_.reset();
  foundation::Log(foundation::LogLevel::kInfo, "stop publishing");
}

}  // namespace cvn
