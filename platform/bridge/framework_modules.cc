/*
 * Bridges entry points of the application shell to script events through the default
 * NotificationCenter. The static entry points only post notifications; each module subscribes
 * while observing and forwards the notification's object as an event, holding itself weakly so a
 * released module receives nothing. The websocket module instead moves each incoming message onto
 * its method queue, converts it through a per-socket content handler or a default, and sends it as
 * an event. Messages that arrive once the bridge or module is no longer valid are dropped and
 * logged.
 */
#include "platform/bridge/framework_modules.h"

#include "platform/bridge/bridge.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

namespace bridge {

using foundation::MakeDictionary;
using foundation::NotificationCenter;

CORVANE_REGISTER_MODULE(LinkingModule, "LinkingManager");
CORVANE_REGISTER_MODULE(PushNotificationModule, "PushNotificationManager");
CORVANE_REGISTER_MODULE(WebSocketModule, "WebSocketModule");

namespace {

// Notification names private to the push module; each is paired with its script event in
// kPushEvents.
constexpr std::string_view kRemoteRegistered = "CorvaneRemoteNotificationsRegistered";
constexpr std::string_view kRemoteRegistrationFailed = "CorvaneRemoteNotificationRegistrationFailed";
constexpr std::string_view kRemoteReceived = "CorvaneRemoteNotificationReceived";
constexpr std::string_view kLocalReceived = "CorvaneLocalNotificationReceived";
constexpr std::string_view kSettingsRegistered = "CorvaneNotificationSettingsRegistered";

// Notification name -> the event the script receives.
const std::pair<std::string_view, const char*> kPushEvents[] = {
    {kSettingsRegistered, "notificationSettingsRegistered"},
    {kRemoteRegistered, "remoteNotificationsRegistered"},
    {kRemoteRegistrationFailed, "remoteNotificationRegistrationError"},
    {kRemoteReceived, "remoteNotificationReceived"},
    {kLocalReceived, "localNotificationReceived"},
};

}  // namespace

// Posts whether or not anyone listens and always returns true; the source application and
// annotation never reach the notification.
bool LinkingModule::OpenURL(std::string_view url, const Value&, const Value&) {
  NotificationCenter::Default().post(kOpenURLNotification, MakeDictionary({{"url", url}}));
  return true;
}

bool LinkingModule::ContinueUserActivity(const Value& activity) {
  // A missing or non-string webpageURL gives null here, so the activity is refused with false.
  const std::string* url = activity["webpageURL"].string();
  if (!url) return false;
  return OpenURL(*url);
}

void LinkingModule::startObserving() {
  // The observer holds the module weakly, so a notification posted after the module is released
  // does nothing.
  std::weak_ptr<Module> weak = weak_from_this();
  NotificationCenter::Default().addObserver(this, kOpenURLNotification,
                                            [weak](const foundation::Notification& n) {
                                              auto self = weak.lock();
                                              if (self) static_cast<LinkingModule*>(self.get())->sendEvent("url", n.object);
                                            });
}

// Removes by the same key, this, that startObserving passed to addObserver.
void LinkingModule::stopObserving() { NotificationCenter::Default().removeObserver(this); }

void PushNotificationModule::DidRegisterUserNotificationSettings(const Value& settings) {
  NotificationCenter::Default().post(kSettingsRegistered, settings);
}

void PushNotificationModule::DidRegisterForRemoteNotifications(std::string_view deviceToken) {
  // Each byte becomes two lowercase hex digits, high nibble first: bytes 0x0A 0xFF give "0aff", so
  // the text is twice the token's length.
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // unsigned char keeps bytes above 0x7F from sign-extending, so c >> 4 stays within 0..15.
  for (unsigned char c : deviceToken) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  NotificationCenter::Default().post(kRemoteRegistered, MakeDictionary({{"deviceToken", hex}}));
}

void PushNotificationModule::DidFailToRegisterForRemoteNotifications(std::string_view error) {
  NotificationCenter::Default().post(kRemoteRegistrationFailed,
                                     MakeDictionary({{"message", error}}));
}

void PushNotificationModule::DidReceiveRemoteNotification(const Value& notification) {
  NotificationCenter::Default().post(kRemoteReceived, notification);
}

void PushNotificationModule::DidReceiveLocalNotification(const Value& notification) {
  NotificationCenter::Default().post(kLocalReceived, notification);
}

// Built from the same table startObserving subscribes from, so the advertised events and the
// forwarded ones cannot drift apart.
std::vector<std::string> PushNotificationModule::supportedEvents() const {
  std::vector<std::string> events;
  for (const auto& [name, event] : kPushEvents) events.emplace_back(event);
  return events;
}

void PushNotificationModule::startObserving() {
  std::weak_ptr<Module> weak = weak_from_this();
  for (const auto& [name, event] : kPushEvents) {
    // The event names are string literals with static lifetime, so capturing the pointer is
    // enough.
    const char* eventName = event;
    NotificationCenter::Default().addObserver(
        this, name, [weak, eventName](const foundation::Notification& n) {
          if (auto self = weak.lock()) {
            static_cast<PushNotificationModule*>(self.get())->sendEvent(eventName, n.object);
          }
        });
  }
}

void PushNotificationModule::stopObserving() { NotificationCenter::Default().removeObserver(this); }

void WebSocketModule::setContentHandler(int64_t socketId,
                                        std::shared_ptr<WebSocketContentHandler> handler) {
  // A null handler erases the entry, and the socket falls back to the default conversion.
  if (handler) {
    handlers_[socketId] = std::move(handler);
  } else {
    handlers_.erase(socketId);
  }
}

void WebSocketModule::deliverMessage(int64_t socketId, WebSocketMessage message) {
  // A missing bridge, an invalid bridge, or no queue for this module all lead to the same drop
  // path.
  auto b = bridge();
  // Once invalidation is over the registry is empty and the queue is gone.
  std::shared_ptr<foundation::Queue> queue =
      b && b->isValid() ? b->methodQueueOf(moduleName()) : nullptr;
  if (!queue) {
    DropAfterInvalidation(socketId);
    return;
  }
  std::weak_ptr<Module> weak = weak_from_this();
  // The module is held weakly, so a task that runs after the module is released only logs the
  // drop.
  queue->async([weak, socketId, message = std::move(message)] {
    auto self = std::static_pointer_cast<WebSocketModule>(weak.lock());
    // Checked again on the queue, because invalidation may begin between enqueueing and running.
    if (!self || !self->isValid()) {
      DropAfterInvalidation(socketId);
      return;
    }
    // The default type follows the frame kind; a handler may overwrite it through the pointer.
    std::string type = message.binary ? "binary" : "text";
    Value data;
    auto it = self->handlers_.find(socketId);
    if (it != self->handlers_.end()) {
      data = it->second->processMessage(message, socketId, &type);
    } else {
      // Binary bytes are sent as base64 text; text frames pass through unchanged.
      data = message.binary ? Value(foundation::Base64Encode(message.data)) : Value(message.data);
    }
    self->sendEvent("websocketMessage",
                    MakeDictionary({{"id", socketId}, {"data", data}, {"type", type}}));
  });
}

void WebSocketModule::reportFailure(int64_t socketId, std::string_view message) {
  // Sent straight from the calling thread, without the method-queue hop that deliverMessage takes.
  sendEvent("websocketFailed", MakeDictionary({{"id", socketId}, {"message", message}}));
}

void WebSocketModule::DropAfterInvalidation(int64_t socketId) {
  // A function-local static shared by every socket and module instance, so all drops go through
  // one RepeatedLog.
  static foundation::RepeatedLog dropped;
  dropped.log(foundation::LogLevel::kInfo, "websocket message for socket " +
                                               std::to_string(socketId) +
                                               " after invalidation; dropped");
}

}  // namespace bridge
