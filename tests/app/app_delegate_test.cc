// The application delegate: launch order and values, the update timer, link
// forwarding and the rest of its delegate calls.
#include "app/app_delegate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/info_dictionary_manager.h"
#include "app/loading_view.h"
#include "app/modules/user_defaults.h"
#include "platform/foundation/file_manager.h"
#include "platform/services/secret_store.h"
#include "platform/services/url_cache.h"
#include "platform/ui/device.h"
#include "platform/ui/view_controller.h"
#include "tests/app/app_delegate_fixture.h"
#include "tests/support/gcc_restrict.h"

namespace cvn {
namespace {

using foundation::MakeDictionary;
using foundation::Value;
using namespace std::chrono_literals;

class AppDelegateTest : public testing::AppDelegateFixture {
 protected:
  ui::Application& App() { return ui::Application::Shared(); }
  size_t Checks() const { return std::count(steps_.begin(), steps_.end(), "checkForUpdate"); }
};

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderWithTheirValues) {
  foundation::Bundle::Main().setInfo(MakeDictionary({{"ShortVersionString", "1.2.3"}}));
  const double before = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  AppDelegate& delegate = Launch();
  const double after = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch()).count();

  EXPECT_EQ(steps_, (std::vector<std::string>{"crashReporter", "urlCache", "window",
                                               "loadingView", "timestamp", "updater",
                                               "checkForUpdate", "rootView", "configure"}));
  ASSERT_EQ(crashReporter_->calls().size(), 1u);
  EXPECT_EQ(crashReporter_->calls()[0].operation, "start");
  EXPECT_EQ(crashReporter_->calls()[0].detail, foundation::MakeArray({"CrashReporting"}));
  EXPECT_EQ(services::URLCache::Shared()->memoryCapacity(), 4194304u);
  EXPECT_EQ(services::URLCache::Shared()->diskCapacity(), 104857600u);

  // The time stamp is on disk at once, not only in memory.
  std::optional<Value> stored = Value::ParseJson(
      Read(foundation::UserDefaults::Standard()->file()).value_or(""));
  ASSERT_TRUE(stored);
  double stamp = (*stored)["app_opened_timestamp"].toDouble().value_or(0);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  EXPECT_EQ(Detail("updater").toString(), server_->baseUrl() + "/apps/ios/1.2.3");
  EXPECT_EQ(delegate.updater()->URLString(), server_->baseUrl() + "/apps/ios/1.2.3");
  // No launch options: none handed on.
  EXPECT_TRUE(delegate.updater()->launchOptions().isNull());
  EXPECT_EQ(Detail("rootView")["bundleURL"].toString(), (resources_ / "main.jsbundle").string());
  EXPECT_TRUE(Detail("rootView")["launchOptions"].isNull());
  EXPECT_TRUE(delegate.rootView()->rootView().options().launchOptions.isNull());

  // The script's root view replaced the loading screen's controller and
  // holds the loading view in front until the first content.
  ASSERT_TRUE(delegate.window()->isKeyWindow());
  EXPECT_EQ(delegate.window()->rootViewController()->view(), delegate.rootView());
  EXPECT_EQ(delegate.rootView()->backgroundColor(), graphics::Color::Black());
  ASSERT_TRUE(delegate.rootView()->loadingView());
  EXPECT_EQ(delegate.rootView()->loadingView()->className(), "CVNLoadingView");
  EXPECT_TRUE(delegate.rootView()->isShowingLoadingView());
  EXPECT_TRUE(App().isStatusBarHidden());

  std::vector<services::RecordingDeepLinkClient::Call> calls = links_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "configure");
  EXPECT_TRUE(calls[0].onMainThread);
  foundation::Bundle::Main().setResourceFolder(resources_);
}

// Another process's writers' lock on `lockFile`, let go once the step
// under test returned, or after 20 s: a step that waited for it would
// return only then.
class PatientHolder {
 public:
  explicit PatientHolder(const std::filesystem::path& lockFile) {
    fd_ = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      gaveUp_ = !returned_cv_.wait_for(lock, 20s, [&] { return returned_; });
      close(fd_);
    });
  }
  ~PatientHolder() { letGo(); }
  // False when the holder had to give up first.
  bool letGo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      returned_ = true;
    }
    returned_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return !gaveUp_;
  }

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable returned_cv_;
  bool returned_ = false, gaveUp_ = false;
  std::thread thread_;
};

// A logout that could not take the secrets' lock is completed by the next
// launch, off the main thread: a holder that keeps the lock (a stopped
// share extension) never holds up the start, and the token goes once it
// lets go. The same holds for the launch time stamp behind the defaults'
// lock.
TEST_F(AppDelegateTest, LaunchWaitsForNoOtherProcesssLock) {
  services::SecretStore& store = services::SecretStore::Default();
  store.setStorageFolder(data_ / "secrets");
  setAuthenticationToken("s3cret-token", "props");
  std::optional<std::filesystem::path> file = store.fileOf(kAppGroupIdentifier);
  ASSERT_TRUE(file);
  foundation::SetWritersLockWaitForTesting(100ms);
  {
    PatientHolder holder(data_ / "secrets" / ".lock");
    EXPECT_FALSE(setAuthenticationToken(std::nullopt, "props"));
    foundation::SetWritersLockWaitForTesting(60s);
  }
  EXPECT_EQ(getAuthenticationToken(), std::nullopt);
  EXPECT_NE(Read(*file).value_or("").find("s3cret-token"), std::string::npos);

  {
    PatientHolder secrets(data_ / "secrets" / ".lock");
    PatientHolder defaults(data_ / "defaults" / ".lock");
    Launch();
    EXPECT_TRUE(secrets.letGo()) << "the start waited for the secrets' lock";
    EXPECT_TRUE(defaults.letGo()) << "the start waited for the defaults' lock";
  }
  AppGroupStoreQueue()->sync([] {});
  EXPECT_EQ(Read(*file).value_or("").find("s3cret-token"), std::string::npos);
  // The time stamp lands once the defaults' holder let go.
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] {
        std::optional<Value> stored =
            Value::ParseJson(Read(foundation::UserDefaults::Standard()->file()).value_or(""));
        return stored && (*stored)["app_opened_timestamp"].toDouble();
      },
      testing::kWait));
  store.setStorageFolder({});
}

// A first launch while another process holds the defaults' lock: the
// script is told this launch's stamp and the vendor id it made, both reach
// the disk before the process ends, and the next launch tells the same
// vendor id.
TEST_F(AppDelegateTest, ALaunchBehindTheDefaultsLockTellsWhatItSet) {
  ui::DeviceRecord device = ui::Device::Current().record();
  device.identifierForVendor = "vendor-first";
  ui::Device::Current().setRecord(device);
  const std::filesystem::path file = foundation::UserDefaults::Standard()->file();
  double stamp = 0;
  {
    PatientHolder defaults(data_ / "defaults" / ".lock");
    Launch();
    stamp = Detail("timestamp").toDouble().value_or(0);
    EXPECT_EQ(CVNInfoDictionaryManager::AppOpenedTimestamp(), std::floor(stamp * 1000.0));
    EXPECT_EQ(CVNInfoDictionaryManager::VendorIdentifier(), "vendor-first");
    EXPECT_TRUE(defaults.letGo()) << "the start waited for the defaults' lock";
  }
  delegate_->applicationWillTerminate(App());
  // On the disk once the end of the process returned.
  std::optional<Value> stored = Value::ParseJson(Read(file).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[std::string(kAppOpenedTimestampKey)].toDouble(), stamp);
  EXPECT_EQ((*stored)[std::string(kVendorIdentifierKey)].toString(), "vendor-first");
  // The next launch, where the platform would give another id.
  device.identifierForVendor = "vendor-second";
  ui::Device::Current().setRecord(device);
  foundation::UserDefaults::SetStorageFolder(foundation::UserDefaults::StorageFolder());
  EXPECT_EQ(CVNInfoDictionaryManager::VendorIdentifier(), "vendor-first");
  ui::Device::Current().reset();
}

TEST_F(AppDelegateTest, LaunchOptionsReachTheUpdaterAndTheScriptAsGiven) {
  Value options = MakeDictionary({{"UIApplicationLaunchOptionsURLKey", "corvane://x"}});
  AppDelegate& delegate = Launch(options);
  EXPECT_EQ(delegate.updater()->launchOptions(), options);
  EXPECT_EQ(delegate.rootView()->rootView().options().launchOptions, options);
}

// A server fast enough to commit the update before the script starts must
// not change the bundle or the options of this run (without the update's
// download entry); the next run takes the update.
TEST_F(AppDelegateTest, FirstRunStartsOnTheBuiltInSetEvenWhenTheCheckWinsTheRace) {
  PublishBuild101();
  delegate_ = std::make_unique<AppDelegate>([this] {
    AppEnvironment env = Environment(/*checkForUpdates=*/true);
    auto trace = env.trace;
    env.trace = [this, trace](std::string_view step, const Value& detail) {
      trace(step, detail);
      if (step != "checkForUpdate") return;
      const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
      while (Results().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    };
    return env;
  }());
  delegate_->didFinishLaunchingWithOptions(App(), Value());
  ASSERT_EQ(Results().size(), 1u);
  ASSERT_EQ(Results()[0].outcome, CVNBundleCheckResult::Outcome::kApplied);
  EXPECT_EQ(delegate_->startedBundleURL(), (resources_ / "main.jsbundle").string());
  EXPECT_TRUE(Detail("rootView")["launchOptions"].isNull());

  delegate_.reset();
  steps_.clear();
  details_.clear();
  AppDelegate& next = Launch();
  EXPECT_EQ(next.startedBundleURL(), (caches_ / "main.jsbundle.1.0").string());
  // The download entry belonged to the run that stored the update.
  EXPECT_TRUE(Detail("rootView")["launchOptions"].isNull());
}

TEST_F(AppDelegateTest, UpdateTimerRunsOnlyWhileActive) {
  foundation::ScopedFakeClock clock;
  AppDelegate& delegate = Launch();
  ASSERT_EQ(Checks(), 1u);
  auto run = [&](foundation::Duration d) {
    clock.advance(d);
    foundation::RunLoop::Main()->runPending();
  };

  delegate.applicationWillResignActive(App());  // none yet: nothing happens
  EXPECT_FALSE(delegate.checkUpdateTimer());

  delegate.applicationDidBecomeActive(App());
  std::shared_ptr<foundation::Timer> timer = delegate.checkUpdateTimer();
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->interval(), foundation::Duration(21600s));
  EXPECT_TRUE(timer->repeats());
  delegate.applicationDidBecomeActive(App());
  EXPECT_EQ(delegate.checkUpdateTimer(), timer);

  run(21599s);
  EXPECT_EQ(Checks(), 1u);
  run(1s);
  EXPECT_EQ(Checks(), 2u);
  run(21600s);
  EXPECT_EQ(Checks(), 3u);  // one timer, however often it became active

  run(10000s);
  delegate.applicationWillResignActive(App());
  EXPECT_FALSE(delegate.checkUpdateTimer());
  EXPECT_FALSE(timer->isValid());
  run(21600s);
  EXPECT_EQ(Checks(), 3u);

  // A new activation counts six hours from now.
  delegate.applicationDidBecomeActive(App());
  ASSERT_TRUE(delegate.checkUpdateTimer());
  EXPECT_NE(delegate.checkUpdateTimer(), timer);
  run(21599s);
  EXPECT_EQ(Checks(), 3u);
  run(1s);
  EXPECT_EQ(Checks(), 4u);
}

TEST_F(AppDelegateTest, OpenedURLsGoToTheDeepLinkClientFirst) {
  AppDelegate& delegate = Launch();
  links_->setCustomSchemeLink("corvane://link/1", {"https://corvane.app/invite/1"});
  links_->setCustomSchemeLink("corvane://link/2", {"https://corvane.app/invite/2"});
  links_->setCustomSchemeLink("corvane://empty", {std::nullopt});
  const Value source = "com.example.mail";
  const Value annotation = MakeDictionary({{"k", 1}});

  struct Case {
    const char* name;
    Value url;
    bool linkingAnswer;
    bool expected;
    const char* linkedURL;  // null: the linking module sees nothing
    bool withSourceAndAnnotation;
    const char* firstLink;  // afterwards
  };
  const Case cases[] = {
      {"not a deep link", "corvane://plain", false, false, "corvane://plain", true, nullptr},
      {"a link without URL", "corvane://empty", true, true, "corvane://empty", true, nullptr},
      {"claimed", "corvane://link/1", true, true, "https://corvane.app/invite/1", true,
       "https://corvane.app/invite/1"},
      {"second deep link", "corvane://link/2", true, true, "https://corvane.app/invite/2", true,
       "https://corvane.app/invite/1"},
      {"not a string", Value(int64_t{7}), true, false, nullptr, false,
       "https://corvane.app/invite/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linked_.clear();
    linkingAnswer_ = c.linkingAnswer;
    EXPECT_EQ(delegate.openURL(App(), c.url, source, annotation), c.expected);
    if (c.linkedURL) {
      ASSERT_EQ(linked_.size(), 1u);
      EXPECT_EQ(linked_[0].kind, "openURL");
      EXPECT_EQ(linked_[0].url.toString(), c.linkedURL);
      EXPECT_EQ(linked_[0].sourceApplication, source);
      EXPECT_EQ(linked_[0].annotation, annotation);
    } else {
      EXPECT_TRUE(linked_.empty());
    }
    std::optional<std::string> first = CVNDynamicLinkManager::FirstLink();
    EXPECT_EQ(first.value_or("(empty)"), c.firstLink ? c.firstLink : "(empty)");
  }

  // The options form takes the source and annotation out of the options.
  linked_.clear();
  linkingAnswer_ = true;
  EXPECT_TRUE(delegate.openURL(
      App(), Value("corvane://plain"),
      MakeDictionary({{"UIApplicationOpenURLOptionsSourceApplicationKey", source},
                      {"UIApplicationOpenURLOptionsAnnotationKey", annotation}})));
  ASSERT_EQ(linked_.size(), 1u);
  EXPECT_EQ(linked_[0].sourceApplication, source);
  EXPECT_EQ(linked_[0].annotation, annotation);
  EXPECT_TRUE(delegate.openURL(App(), Value("corvane://plain"), Value()));
  EXPECT_TRUE(linked_[1].sourceApplication.isNull());

  for (const auto& call : links_->calls()) EXPECT_TRUE(call.onMainThread) << call.operation;
}

TEST_F(AppDelegateTest, UniversalLinksWaitThenResolveThroughTheClient) {
  AppDelegate& delegate = Launch();
  using Answer = services::RecordingDeepLinkClient::UniversalAnswer;
  links_->setUniversalAnswer("https://corvane.app/u/resolved",
                             Answer{true, services::DeepLink{"https://corvane.app/invite/9"}, {}});
  links_->setUniversalAnswer("https://corvane.app/u/unresolved",
                             Answer{true, std::nullopt, "no link"});
  auto activity = [](const char* url) {
    return MakeDictionary({{"activityType", "NSUserActivityTypeBrowsingWeb"}, {"webpageURL", url}});
  };

  struct Case {
    const char* name;
    Value activity;
    bool linkingAnswer;
    bool expected;
    const char* linked;  // "openURL <url>", "continueUserActivity", or ""
  };
  const Case cases[] = {
      {"resolved", activity("https://corvane.app/u/resolved"), false, true,
       "openURL https://corvane.app/invite/9"},
      {"taken on, unresolved", activity("https://corvane.app/u/unresolved"), false, true, ""},
      {"declined", activity("https://corvane.app/u/other"), true, true, "continueUserActivity"},
      {"declined, linking says no", activity("https://corvane.app/u/other"), false, false,
       "continueUserActivity"},
      {"no page URL", MakeDictionary({{"activityType", "x"}}), false, false,
       "continueUserActivity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linked_.clear();
    linkingAnswer_ = c.linkingAnswer;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(delegate.continueUserActivity(App(), c.activity), c.expected);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The client answers later, on main.
    foundation::RunLoop::Main()->runFor(50ms);
    std::string linked;
    for (const Linked& l : linked_) {
      linked += l.kind + (l.kind == "openURL" ? " " + l.url.toString().value_or("?") : "");
    }
    EXPECT_EQ(linked, c.linked);
    if (linked_.size() == 1 && linked_[0].kind == "openURL") {
      EXPECT_TRUE(linked_[0].sourceApplication.isNull());
      EXPECT_TRUE(linked_[0].annotation.isNull());
    }
    if (linked_.size() == 1 && linked_[0].kind == "continueUserActivity") {
      EXPECT_EQ(linked_[0].url, c.activity);
    }
  }
  EXPECT_FALSE(CVNDynamicLinkManager::FirstLink());
}

TEST_F(AppDelegateTest, OrientationsFollowTheOrientationModuleForEveryWindow) {
  AppDelegate& delegate = Launch();
  orientation_->setOrientationMask(services::kOrientationPortrait);
  EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(App(), delegate.window().get()),
            services::kOrientationPortrait);
  orientation_->setOrientationMask(services::kOrientationAll);
  EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(App(), nullptr),
            services::kOrientationAll);
}

}  // namespace
}  // namespace cvn
