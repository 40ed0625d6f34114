/*
 * Brings the application up: the crash reporter and URL cache start, a window shows a loading
 * screen, the open time is recorded, a bundle updater is built from the update origin and short
 * version, and the script root view starts from the updater's bundle URL. The environment given to
 * the constructor supplies the services and callbacks, and trace reports each step to it. When a
 * cached bundle reports a failed start, fallBackToBuiltInBundle restarts on the built-in bundle
 * with the same launch options. Activation schedules a repeating update check and resigning drops
 * it. Link and notification calls are forwarded to the dynamic-link manager, the linking forwarder
 * or the push module.
 */
#include "app/app_delegate.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/display_link.h"
#include "app/loading_view.h"
#include "platform/bridge/framework_modules.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "app/modules/user_defaults.h"
#include "platform/services/url_cache.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view_controller.h"

namespace cvn {

using foundation::Value;

// Installs a deep-link client as shared only when one was given. The linking forwarder always goes
// to the dynamic-link manager here, so link forwarding uses it before launch runs.
AppDelegate::AppDelegate(AppEnvironment environment) : environment_(std::move(environment)) {
  UI_CHECK_MAIN_THREAD();
  if (environment_.deepLinkClient) services::DeepLinkClient::SetShared(environment_.deepLinkClient);
  CVNDynamicLinkManager::SetLinking(environment_.linking);
}

// The timer's callback captures this, so it is invalidated before the delegate goes. The updater
// is detached from its observer because updater() hands out shared ownership.
AppDelegate::~AppDelegate() {
  if (checkUpdateTimer_) checkUpdateTimer_->invalidate();
  if (updater_) updater_->setCheckObserver(nullptr);
}

// Tracing is optional: with no callback, every step is silent.
void AppDelegate::trace(std::string_view step, const Value& detail) const {
  if (environment_.trace) environment_.trace(step, detail);
}

// Dereferences updater_ when checks are on, so it must run after didFinishLaunchingWithOptions
// creates the updater. The step is traced even when checks are off.
void AppDelegate::checkForUpdate() {
  if (environment_.checkForUpdates) updater_->checkForUpdate();
  trace("checkForUpdate");
}

bool AppDelegate::didFinishLaunchingWithOptions(ui::Application&, const Value& launchOptions) {
  UI_CHECK_MAIN_THREAD();
  // The crash reporter starts and is made shared before any other step, so later launch steps run
  // with it in place.
  environment_.crashReporter->start({std::string(kCrashReportingKit)});
  services::CrashReporter::SetShared(environment_.crashReporter);
  trace("crashReporter");

  // 4 * 1024 * 1024 = 4194304 bytes in memory and 100 * 1024 * 1024 = 104857600 bytes on disk.
  services::URLCache::SetShared(
      std::make_shared<services::URLCache>(kURLCacheMemoryCapacity, kURLCacheDiskCapacity));
  trace("urlCache");

  window_ = ui::Make<ui::Window>();
  trace("window");

  // The loading view is kept in loadingView_ so that the fallback can put it back on screen. It
  // stays on the window until startWithBundleURL replaces the root controller.
  auto loadingController = ui::Make<ui::ViewController>();
  loadingView_ = CVNLoadingView::init();
  loadingController->setView(loadingView_);
  window_->setRootViewController(loadingController);
  window_->makeKeyAndVisible();
  trace("loadingView");

  // Seconds since the epoch as a double, with the fractional part kept.
  double now = std::chrono::duration<double>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Written at once (the write is the flush); while another process holds
  // the folder's writers' lock, on a queue of its own, never waiting here.
  foundation::UserDefaults::Standard()->setWithoutWaiting(kAppOpenedTimestampKey, now);
  trace("timestamp", now);

  // A missing or non-string short version gives an empty string. For example, version "2.3.1"
  // gives the base origin + "/apps/ios/2.3.1", and no version gives origin + "/apps/ios/".
  std::string version =
      foundation::Bundle::Main().infoValue(foundation::kInfoShortVersion).toString().value_or("");
  std::string base = environment_.updateOrigin + "/apps/ios/" + version;
  updater_ = CVNBundleUpdater::initWithURLString(base, launchOptions, environment_.updaterOptions);
  // Attached before the first check, so the observer sees the launch check too.
  if (environment_.checkObserver) updater_->setCheckObserver(environment_.checkObserver);
  trace("updater", base);

  // Read before the check starts: a fast answer may commit a new bundle and
  // rewrite the launch options, and the first run must start on the set it
  // was launched with.
  std::string bundleURL = updater_->bundleURL();
  Value startOptions = updater_->launchOptions();
  checkForUpdate();

  // Starts from the values read before the check, not from the updater's current ones.
  startWithBundleURL(bundleURL, startOptions);
  // A logout that could not write the token's removal is completed now, on
  // the store's queue: another process's lock never holds up the start.
  completePendingLogouts();

  // Configuring the deep-link client comes last, after the root view exists.
  CVNDynamicLinkManager::configure();
  trace("configure");
  return true;
}

// Takes the current root controller's view as the loading view, so the caller must have made the
// loading controller root first; launch and the fallback both do so.
void AppDelegate::startWithBundleURL(const std::string& bundleURL, const Value& launchOptions) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<ui::View> loadingView = window_->rootViewController()->view();

  bridge::RootView::Options options;
  options.bundleURL = bundleURL;
  options.moduleName = std::string(kAppComponentName);
  options.launchOptions = launchOptions;
  options.initialProperties = environment_.initialProperties;
  options.modules = environment_.modules;
  options.runtime = environment_.runtime;
  // A downloaded bundle that cannot start must not keep the application
  // from starting: the built-in one takes over in the same launch.
  if (bundleURL != CVNBundleUpdater::localBundleURL()) {
    // An empty failure string means the start succeeded. The built-in bundle gets no callback, so
    // a fallback can never trigger another fallback.
    options.onStarted = [this](const std::string& failure) {
      if (!failure.empty()) fallBackToBuiltInBundle(failure);
    };
  }
  // Keeps the script's frame work going (once a second) in the background.
  if (!options.runtime.frameClockFactory) {
    options.runtime.frameClockFactory = CVNDisplayLink::Factory();
  }
  // Recorded before the view is made, so that fallBackToBuiltInBundle can restart with the same
  // launch options.
  startedBundleURL_ = bundleURL;
  startedLaunchOptions_ = launchOptions;
  rootView_ = ui::ScriptRootView::Create(std::move(options));
  trace("rootView", foundation::MakeDictionary({{"bundleURL", bundleURL},
                                                {"launchOptions", launchOptions}}));

  // The loading view is handed to the root view and sized to the root view's frame.
  rootView_->setLoadingView(loadingView);
  rootView_->setBackgroundColor(graphics::Color::Black());
  loadingView->setFrame(rootView_->frame());

  auto controller = ui::Make<ui::ViewController>();
  controller->setView(rootView_);
  // Replacing the root controller takes the loading controller off the window.
  window_->setRootViewController(controller);
}

// The order matters: the cached bundle is set aside, the failed root view's runtime is
// invalidated, the loading view returns under a fresh controller, and the built-in bundle starts.
// cachedBundleFailed is told last.
void AppDelegate::fallBackToBuiltInBundle(const std::string& failure) {
  UI_CHECK_MAIN_THREAD();
  foundation::Log(foundation::LogLevel::kError,
                  "The cached bundle did not start (" + failure + "); starting the built-in one");
  updater_->setAsideCachedBundle(failure);
  if (rootView_) rootView_->rootView().invalidate();
  // The loading screen shows again until the built-in bundle draws.
  loadingView_->removeFromSuperview();
  auto loadingController = ui::Make<ui::ViewController>();
  loadingController->setView(loadingView_);
  window_->setRootViewController(loadingController);
  // The launch options are those the failed start used, as held in startedLaunchOptions_.
  startWithBundleURL(CVNBundleUpdater::localBundleURL(), startedLaunchOptions_);
  if (environment_.cachedBundleFailed) environment_.cachedBundleFailed(failure);
}

void AppDelegate::applicationDidBecomeActive(ui::Application&) {
  UI_CHECK_MAIN_THREAD();
  // If a timer already exists, activation arrived without an intervening resign, so no second
  // timer is made.
  if (checkUpdateTimer_) return;
  // Repeats every 21600 s (six hours) in the main run loop's default mode. The first timed check
  // comes a full interval after activation, because launch already ran its own check.
  checkUpdateTimer_ = foundation::Timer::Create(
      foundation::SecondsToDuration(kUpdateCheckInterval), /*repeats=*/true,
      [this](foundation::Timer&) { checkForUpdate(); });
  foundation::RunLoop::Main()->addTimer(checkUpdateTimer_, foundation::RunLoopMode::kDefault);
}

void AppDelegate::applicationWillResignActive(ui::Application&) {
  UI_CHECK_MAIN_THREAD();
  if (!checkUpdateTimer_) return;
  // Invalidated and reset, so the next activation builds a fresh timer.
  checkUpdateTimer_->invalidate();
  checkUpdateTimer_.reset();
}

void AppDelegate::applicationWillTerminate(ui::Application&) {
  UI_CHECK_MAIN_THREAD();
  // What the script asked the store to write, and what the launch set
  // without waiting, land before the process ends, within one bound.
  const auto deadline = std::chrono::steady_clock::now() + kStoreWritesExitWait;
  FinishAppGroupStoreWrites(kStoreWritesExitWait);
  foundation::UserDefaults::FinishWrites(std::max(
      std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())));
  trace("terminate");
}

bool AppDelegate::openURL(ui::Application& application, const Value& url,
                          const Value& sourceApplication, const Value& annotation) {
  UI_CHECK_MAIN_THREAD();
  // The dynamic-link manager is asked first. Only when it declines does a string URL go to the
  // forwarder's openURL; a non-string URL or a missing forwarder gives false.
  if (CVNDynamicLinkManager::application(application, url, sourceApplication, annotation)) {
    return true;
  }
  const std::string* text = url.string();
  return text && environment_.linking.openURL &&
         environment_.linking.openURL(*text, sourceApplication, annotation);
}

bool AppDelegate::openURL(ui::Application& application, const Value& url, const Value& options) {
  // Takes the source application and the annotation out of the options by their platform keys,
  // then reuses the older form.
  return openURL(application, url, options[kOpenURLOptionsSourceApplicationKey],
                 options[kOpenURLOptionsAnnotationKey]);
}

bool AppDelegate::continueUserActivity(ui::Application& application, const Value& userActivity,
                                       RestorationHandler) {
  UI_CHECK_MAIN_THREAD();
  // The deep-link client has needed this moment after a universal link
  // brings the application forward.
  std::this_thread::sleep_for(std::chrono::microseconds(100000));
  // A true answer from the manager means the client took the link on, not that the link resolved;
  // only a declined activity reaches the forwarder.
  if (CVNDynamicLinkManager::application(application, userActivity)) return true;
  return environment_.linking.continueUserActivity &&
         environment_.linking.continueUserActivity(userActivity);
}

// The notification calls go straight to the push module's static entry points, with no main-thread
// check.
void AppDelegate::didRegisterUserNotificationSettings(ui::Application&, const Value& settings) {
  bridge::PushNotificationModule::DidRegisterUserNotificationSettings(settings);
}

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(ui::Application&,
                                                                   std::string_view deviceToken) {
  bridge::PushNotificationModule::DidRegisterForRemoteNotifications(deviceToken);
}

void AppDelegate::didReceiveRemoteNotification(ui::Application&, const Value& notification) {
  bridge::PushNotificationModule::DidReceiveRemoteNotification(notification);
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(ui::Application&,
                                                                   std::string_view error) {
  bridge::PushNotificationModule::DidFailToRegisterForRemoteNotifications(error);
}

void AppDelegate::didReceiveLocalNotification(ui::Application&, const Value& notification) {
  bridge::PushNotificationModule::DidReceiveLocalNotification(notification);
}

uint32_t AppDelegate::supportedInterfaceOrientationsForWindow(ui::Application&,
                                                              const ui::Window*) {
  // Asks the environment's orientation service on each call; the default service is a fixed
  // orientation.
  return environment_.orientation->orientationMask();
}

}  // namespace cvn
