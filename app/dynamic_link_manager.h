#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge/module.h"
#include "platform/ui/application.h"

namespace cvn {

// Launch-option keys and the activity type the platform uses for links.
inline constexpr std::string_view kLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr std::string_view kLaunchOptionsUserActivityDictionaryKey =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr std::string_view kLaunchOptionsUserActivityTypeKey =
    "UIApplicationLaunchOptionsUserActivityTypeKey";
inline constexpr std::string_view kLaunchOptionsUserActivityKey =
    "UIApplicationLaunchOptionsUserActivityKey";
inline constexpr std::string_view kUserActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";
// A user activity is {"activityType", "webpageURL"}.
inline constexpr std::string_view kActivityTypeKey = "activityType";
inline constexpr std::string_view kActivityWebpageURLKey = "webpageURL";

// The script's linking module as link forwarding reaches it (the bridge's
// "LinkingManager" by default).
struct LinkingForwarder {
  std::function<bool(const std::string& url, const foundation::Value& sourceApplication,
                     const foundation::Value& annotation)>
      openURL;
  std::function<bool(const foundation::Value& activity)> continueUserActivity;
};

// Link forwarding (class operations, main thread) and the module
// "DynamicLinkManager", which tells the script the link the application was
// launched with. Every URL is offered to the deep-link client
// (services::DeepLinkClient::Shared()) first. The first custom-scheme deep
// link opened in the process is kept for the module.
class CVNDynamicLinkManager : public bridge::Module {
 public:
  using UniversalLinkCompletion = std::function<void(std::optional<std::string> url)>;

  CVNDynamicLinkManager();

  // Configures the deep-link client; the last launch step.
  static void configure();
  // A custom-scheme URL: true when the client knows its deep link (the
  // resolved URL went to the linking module); false for anything else,
  // also a URL that is not a string.
  static bool application(ui::Application& application, const foundation::Value& url,
                          const foundation::Value& sourceApplication,
                          const foundation::Value& annotation);
  // A continued activity: its web page URL as a universal link, the
  // resolved URL opened in the linking module when one comes back.
  static bool application(ui::Application& application, const foundation::Value& userActivity);
  // True when the client takes the link on; `completion` then runs once, on
  // main, with the resolved URL or none. A URL that is not a string: false.
  static bool handleUniversalLink(const foundation::Value& url, UniversalLinkCompletion completion);

  // The resolved URL of the first custom-scheme deep link, once there was
  // one. Any thread.
  static std::optional<std::string> FirstLink();

  static void SetLinking(LinkingForwarder linking);
  // The bridge's linking module.
  static LinkingForwarder DefaultLinking();
  static void ResetFirstLinkForTesting();

  // Module queue: resolves the resolved launch link, or the first link,
  // or null; never rejects.
  void getInitialURL(const bridge::Promise& promise);
  // The launch options' URL, else the web page URL of a browsing-web
  // activity they carry, else null.
  foundation::Value getInitialUrl() const;
};

}  // namespace cvn
