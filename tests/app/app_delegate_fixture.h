/*
 * A test fixture that launches an AppDelegate with an environment whose collaborators record what
 * the delegate does. Environment routes linking calls into linked_, bundle-check results into
 * results_ under mutex_, and trace steps into the parallel steps_ and details_. Launch builds the
 * delegate and expects launching to succeed. SetUp and TearDown reset the process-wide state these
 * tests touch: the text measurer, shared services, dynamic-link state and the status bar.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/dynamic_link_manager.h"
#include "platform/services/url_cache.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/application.h"
#include "platform/ui/text_measurement.h"
#include "tests/app/app_test_support.h"
#include "tests/app/updater/bundle_update_fixture.h"

namespace cvn::testing {

// The update fixture plus what the application delegate works with:
// recording crash reporter, deep-link client and orientation, a recording
// linking module, and the launch trace.
class AppDelegateFixture : public BundleUpdateFixture {
 protected:
  // One linking call as recorded. For continueUserActivity, url holds the activity and the other
  // two fields stay null.
  struct Linked {
    std::string kind;  // "openURL" or "continueUserActivity"
    foundation::Value url;
    foundation::Value sourceApplication;
    foundation::Value annotation;
  };

  void SetUp() override {
    BundleUpdateFixture::SetUp();
    // Same text metrics on every machine for the loading screen.
    ui::SetTextMeasurer(std::make_shared<text::FixedMetricMeasurer>());
    AppTestRecorder::Clear();
    CVNDynamicLinkManager::ResetFirstLinkForTesting();
  }

  void TearDown() override {
    // The delegate is destroyed first and pending main-loop tasks run next, so work it posted
    // finishes before the shared services are cleared.
    delegate_.reset();
    foundation::RunLoop::Main()->runPending();
    services::DeepLinkClient::SetShared(nullptr);
    CVNDynamicLinkManager::SetLinking(CVNDynamicLinkManager::DefaultLinking());
    CVNDynamicLinkManager::ResetFirstLinkForTesting();
    services::URLCache::SetShared(nullptr);
    ui::Application::Shared().setStatusBarHidden(false);
    ui::SetTextMeasurer(nullptr);
    // The base teardown runs last, after everything built on top of it is gone.
    BundleUpdateFixture::TearDown();
  }

  AppEnvironment Environment(bool checkForUpdates) {
    AppEnvironment env;
    env.crashReporter = crashReporter_;
    env.deepLinkClient = links_;
    env.orientation = orientation_;
    env.linking.openURL = [this](const std::string& url, const foundation::Value& source,
                                 const foundation::Value& annotation) {
      linked_.push_back({"openURL", url, source, annotation});
      // Both linking callbacks return linkingAnswer_, so a test can set it to false to make
      // linking decline.
      return linkingAnswer_;
    };
    env.linking.continueUserActivity = [this](const foundation::Value& activity) {
      linked_.push_back({"continueUserActivity", activity, {}, {}});
      return linkingAnswer_;
    };
    env.updateOrigin = server_->baseUrl();
    env.checkForUpdates = checkForUpdates;
    env.checkObserver = [this](const CVNBundleCheckResult& result) {
      // Only this recorder takes mutex_; the linking and trace recorders append without a lock.
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(result);
    };
    env.modules = {"AppTestRecorder", "DynamicLinkManager"};
    // Script exceptions are ignored here.
    env.runtime.onException = [](const bridge::ScriptException&) {};
    env.trace = [this](std::string_view step, const foundation::Value& detail) {
      // Steps and details are pushed together, so equal indexes pair a step with its detail.
      steps_.push_back(std::string(step));
      details_.push_back(detail);
    };
    return env;
  }

  AppDelegate& Launch(const foundation::Value& launchOptions = {}, bool checkForUpdates = false) {
    // Each Launch replaces the previous delegate; the fixture owns it until TearDown or the next
    // Launch.
    delegate_ = std::make_unique<AppDelegate>(Environment(checkForUpdates));
    EXPECT_TRUE(delegate_->didFinishLaunchingWithOptions(ui::Application::Shared(), launchOptions));
    return *delegate_;
  }

  // The detail traced with the first `step`, or null.
  foundation::Value Detail(std::string_view step) const {
    // A linear scan; for a step traced twice, only the first detail is returned.
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i] == step) return details_[i];
    }
    return {};
  }

  std::shared_ptr<services::RecordingCrashReporter> crashReporter_ =
      std::make_shared<services::RecordingCrashReporter>();
  std::shared_ptr<services::RecordingDeepLinkClient> links_ =
      std::make_shared<services::RecordingDeepLinkClient>();
  std::shared_ptr<services::FixedDeviceOrientation> orientation_ =
      std::make_shared<services::FixedDeviceOrientation>();
  std::vector<Linked> linked_;
  // What both linking callbacks return: true unless a test changes it.
  bool linkingAnswer_ = true;
  std::vector<std::string> steps_;
  std::vector<foundation::Value> details_;
  std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace cvn::testing
