#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dynamic_link_manager.h"
#include "app/updater/bundle_updater.h"
#include "platform/bridge/script_runtime.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "platform/services/crash_reporter.h"
#include "platform/services/deep_link_client.h"
#include "platform/services/device_orientation.h"
#include "platform/ui/application.h"
#include "platform/ui/script/script_root_view.h"
#include "platform/ui/window.h"

namespace cvn {

class CVNLoadingView;

inline constexpr std::string_view kAppComponentName = "Corvane";
inline constexpr std::string_view kAppOpenedTimestampKey = "app_opened_timestamp";
inline constexpr std::string_view kOpenURLOptionsSourceApplicationKey =
    "UIApplicationOpenURLOptionsSourceApplicationKey";
inline constexpr std::string_view kOpenURLOptionsAnnotationKey =
    "UIApplicationOpenURLOptionsAnnotationKey";
// The service's download host; the update base is this, "/apps/ios/" and
// the short version.
inline constexpr std::string_view kDefaultUpdateOrigin = "https://updates.corvane.app";
inline constexpr size_t kURLCacheMemoryCapacity = 4 * 1024 * 1024;
inline constexpr size_t kURLCacheDiskCapacity = 100 * 1024 * 1024;
inline constexpr double kUpdateCheckInterval = 21600.0;  // six hours
inline constexpr std::string_view kCrashReportingKit = "CrashReporting";
// How long the end of the process waits for the app-group store's writes
// and the defaults' writes set without waiting, together.
inline constexpr std::chrono::milliseconds kStoreWritesExitWait{5000};

// What the application delegate works with, so a program chooses its
// services and tests record the launch.
struct AppEnvironment {
  std::shared_ptr<services::CrashReporter> crashReporter =
      std::make_shared<services::RecordingCrashReporter>();
  // Installed as the shared client; null keeps the shared one.
  std::shared_ptr<services::DeepLinkClient> deepLinkClient;
  std::shared_ptr<services::DeviceOrientation> orientation =
      std::make_shared<services::FixedDeviceOrientation>();
  LinkingForwarder linking = CVNDynamicLinkManager::DefaultLinking();

  std::string updateOrigin = std::string(kDefaultUpdateOrigin);
  // False: the updater is made but never asks (nothing leaves the machine).
  bool checkForUpdates = true;
  CVNBundleUpdater::Options updaterOptions;
  CVNBundleUpdater::CheckObserver checkObserver;

  // The script runtime's options and the modules to make (empty: all).
  bridge::ScriptRuntimeOptions runtime;
  // Handed to the root component as its properties.
  foundation::Value initialProperties;
  std::vector<std::string> modules;
  // Told each launch step and each update check the delegate starts, in
  // order: "crashReporter", "urlCache", "window", "loadingView",
  // "timestamp", "updater", "checkForUpdate", "rootView", "configure".
  std::function<void(std::string_view step, const foundation::Value& detail)> trace;
  // Told on main when the cached bundle could not start (why, as the
  // script runtime put it) and the built-in one was started in its place.
  std::function<void(const std::string& failure)> cachedBundleFailed;
};

// The application delegate: brings the application up behind the loading
// screen, keeps the bundle current (a check at launch and every six hours
// while active), forwards links (deep-link client first) and push traffic
// to the script. Main thread only.
//
// The platform's delegate calls all begin with "application:"; here they
// are named by the rest of their selector.
class AppDelegate {
 public:
  using RestorationHandler = std::function<void(const foundation::Value& restorableObjects)>;

  explicit AppDelegate(AppEnvironment environment = {});
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // `launchOptions`: a dictionary, or null when there are none. Always true.
  bool didFinishLaunchingWithOptions(ui::Application& application,
                                     const foundation::Value& launchOptions);
  void startWithBundleURL(const std::string& bundleURL, const foundation::Value& launchOptions);

  void applicationDidBecomeActive(ui::Application& application);
  void applicationWillResignActive(ui::Application& application);
  // Before the process ends: the app-group store's writes and the
  // defaults' deferred ones land first (up to kStoreWritesExitWait; a
  // logout that cannot is kept for the next start).
  void applicationWillTerminate(ui::Application& application);

  bool openURL(ui::Application& application, const foundation::Value& url,
               const foundation::Value& sourceApplication, const foundation::Value& annotation);
  bool openURL(ui::Application& application, const foundation::Value& url,
               const foundation::Value& options);
  // Waits 100 ms first (on the main thread), as the application always has.
  bool continueUserActivity(ui::Application& application, const foundation::Value& userActivity,
                            RestorationHandler restorationHandler = {});

  void didRegisterUserNotificationSettings(ui::Application& application,
                                           const foundation::Value& settings);
  void didRegisterForRemoteNotificationsWithDeviceToken(ui::Application& application,
                                                        std::string_view deviceToken);
  void didReceiveRemoteNotification(ui::Application& application,
                                    const foundation::Value& notification);
  void didFailToRegisterForRemoteNotificationsWithError(ui::Application& application,
                                                        std::string_view error);
  void didReceiveLocalNotification(ui::Application& application,
                                   const foundation::Value& notification);

  uint32_t supportedInterfaceOrientationsForWindow(ui::Application& application,
                                                   const ui::Window* window);

  const std::shared_ptr<ui::Window>& window() const { return window_; }
  const std::shared_ptr<CVNBundleUpdater>& updater() const { return updater_; }
  const std::shared_ptr<foundation::Timer>& checkUpdateTimer() const { return checkUpdateTimer_; }
  const std::shared_ptr<ui::ScriptRootView>& rootView() const { return rootView_; }
  // The bundle the script runtime was started from.
  const std::string& startedBundleURL() const { return startedBundleURL_; }

 private:
  void trace(std::string_view step, const foundation::Value& detail = {}) const;
  void checkForUpdate();
  // The cached bundle failed to start: set it aside and start the built-in
  // bundle behind the loading screen.
  void fallBackToBuiltInBundle(const std::string& failure);

  const AppEnvironment environment_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<CVNBundleUpdater> updater_;
  std::shared_ptr<foundation::Timer> checkUpdateTimer_;
  std::shared_ptr<ui::ScriptRootView> rootView_;
  std::shared_ptr<ui::View> loadingView_;
  foundation::Value startedLaunchOptions_;
  std::string startedBundleURL_;
};

}  // namespace cvn
