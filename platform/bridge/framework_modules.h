#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bridge/module.h"

namespace bridge {

// The linking module: opened URLs and continued user activities reach the
// script as "url" events {"url"} while it listens.
class LinkingModule : public EventEmitter {
 public:
  static constexpr std::string_view kOpenURLNotification = "CorvaneOpenURLNotification";

  // Entry points for the application shell (any thread). The source
  // application and annotation are accepted for the shell's sake; the script
  // receives the URL only.
  static bool OpenURL(std::string_view url, const Value& sourceApplication = {},
                      const Value& annotation = {});
  // `activity` is {"activityType", "webpageURL"}; false when it carries no
  // web page URL.
  static bool ContinueUserActivity(const Value& activity);

  std::vector<std::string> supportedEvents() const override { return {"url"}; }
  void startObserving() override;
  void stopObserving() override;
};

// The push-notification module: the application shell forwards the system's
// calls here; they reach the script as events while it listens.
class PushNotificationModule : public EventEmitter {
 public:
  static void DidRegisterUserNotificationSettings(const Value& settings);
  // The token is raw bytes; the script receives it as lowercase hex. Never logged.
  static void DidRegisterForRemoteNotifications(std::string_view deviceToken);
  static void DidFailToRegisterForRemoteNotifications(std::string_view error);
  static void DidReceiveRemoteNotification(const Value& notification);
  static void DidReceiveLocalNotification(const Value& notification);

  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;  // bytes of a binary frame, UTF-8 of a text frame
};

// Turns an incoming message of one socket into what the script receives.
class WebSocketContentHandler {
 public:
  virtual ~WebSocketContentHandler() = default;
  // Returns the value to deliver and writes its type ("text" or "binary").
  virtual Value processMessage(const WebSocketMessage& message, int64_t socketId,
                               std::string* type) = 0;
};

// The websocket module's message road with its per-socket content handler
// hook. The transport itself is outside this stand-in: it hands each
// incoming message to deliverMessage.
class WebSocketModule : public EventEmitter {
 public:
  std::vector<std::string> supportedEvents() const override {
    return {"websocketMessage", "websocketFailed"};
  }

  // Method queue only (other modules reach it through methodQueueOf).
  // nullptr removes the socket's handler.
  void setContentHandler(int64_t socketId, std::shared_ptr<WebSocketContentHandler> handler);
  // Any thread: processed on the method queue, then sent as the event
  // "websocketMessage" {"id", "data", "type"}; without a handler text stays
  // text and binary data is sent as base64. Dropped (logged) after
  // invalidation.
  void deliverMessage(int64_t socketId, WebSocketMessage message);
  // Any thread: tells the script that the socket's messages can no longer be
  // read (event "websocketFailed" {"id", "message"}), so it reconnects.
  void reportFailure(int64_t socketId, std::string_view message);

 private:
  static void DropAfterInvalidation(int64_t socketId);

  std::map<int64_t, std::shared_ptr<WebSocketContentHandler>> handlers_;
};

}  // namespace bridge
