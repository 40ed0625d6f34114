/*
 * Builds a bridge and script runtime on the main thread, loads the bundle, runs the named
 * component under kRootTag, and reports the outcome to onStarted. Every asynchronous callback
 * holds self_ only weakly, so once invalidate resets it, late work from an old bridge or runtime
 * does nothing. The loading view shows at each start and hides on the first root content UIManager
 * reports. reload is invalidate followed by start.
 */
#include "platform/bridge/root_view.h"

#include <algorithm>

#include "platform/bridge/ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace bridge {

RootView::RootView(Options options) : options_(std::move(options)) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  start();
}

// Resets self_ so callbacks still queued find the view gone.
RootView::~RootView() { invalidate(); }

void RootView::setLoadingViewObserver(std::function<void(bool)> observer) {
  loadingObserver_ = std::move(observer);
  // A new observer hears the current state at once.
  if (loadingObserver_) loadingObserver_(loadingVisible_);
}

void RootView::setLoadingVisible(bool visible) {
  // Only changes reach the observer; further content reports after hiding are silent.
  if (loadingVisible_ == visible) return;
  loadingVisible_ = visible;
  if (loadingObserver_) loadingObserver_(visible);
}

void RootView::start() {
  // A fresh token each start; the weak copies held by the previous bridge expired when invalidate
  // reset the old one.
  self_ = std::make_shared<RootView*>(this);
  std::weak_ptr<RootView*> weak = self_;
  BridgeOptions bridgeOptions{options_.bundleURL, options_.launchOptions, options_.modules};
  // An explicit list lacking UIManager gets it appended; an empty list stays empty.
  if (!bridgeOptions.modules.empty() &&
      std::find(bridgeOptions.modules.begin(), bridgeOptions.modules.end(), "UIManager") ==
          bridgeOptions.modules.end()) {
    bridgeOptions.modules.push_back("UIManager");
  }
  bridge_ = Bridge::Create(std::move(bridgeOptions));
  bridge_->setReloadHandler([weak] {
    if (auto self = weak.lock()) (*self)->reload();
  });
  bridge_->start();
  setLoadingVisible(true);
  // Without a UIManager the loading view is never hidden by content.
  if (auto ui = bridge_->moduleAs<UIManagerModule>("UIManager")) {
    ui->registerRootTag(kRootTag);
    ui->setRootContentObserver([weak](int64_t) {
      if (auto self = weak.lock()) (*self)->setLoadingVisible(false);
    });
  }
  if (options_.onBridgeStart) options_.onBridgeStart(bridge_);
  runtime_ = ScriptRuntime::Start(bridge_, options_.runtime);
  std::weak_ptr<ScriptRuntime> runtime = runtime_;
  std::string component = options_.moduleName;
  Value props = options_.initialProperties;
  // Exceptions counted from before the evaluation to after the component
  // ran; the script thread runs these steps in the order they are handed.
  auto before = std::make_shared<size_t>(0);
  auto started = [weak, onStarted = options_.onStarted](std::string failure) {
    if (!onStarted) return;
    // The failure is delivered on main, and dropped if the view was invalidated meanwhile.
    foundation::Queue::Main()->async([weak, onStarted, failure = std::move(failure)] {
      if (weak.lock()) onStarted(failure);
    });
  };
  // Snapshots the exception count on the script thread before evaluation begins.
  runtime_->perform([runtime, before] {
    if (auto r = runtime.lock()) *before = r->exceptionCount();
  });
  runtime_->loadBundle(options_.bundleURL, [runtime, component, props, before, started](bool ok) {
    auto r = runtime.lock();
    if (!r) return;
    // An unreadable bundle is reported, and the component is not run.
    if (!ok) return started("the bundle cannot be read");
    r->runApplication(component, props, kRootTag);
    // Queued after runApplication, so it sees exceptions thrown by the component too.
    r->perform([runtime, before, started] {
      auto r = runtime.lock();
      if (!r) return;
      // The first of them names the cause; later ones tend to follow from it.
      std::vector<ScriptException> kept = r->exceptions();
      size_t fresh = r->exceptionCount() - *before;
      if (fresh == 0 || kept.empty()) return started({});
      // With before = 3, count = 5 and 4 kept, fresh = 2 and index 2 is the first new one. When
      // fresh exceeds kept, the index clamps to 0.
      started(kept[kept.size() - std::min(fresh, kept.size())].message);
    });
  });
}

void RootView::reload() {
  invalidate();
  start();
}

void RootView::invalidate() {
  // self_ goes first so callbacks fired during teardown are ignored; the runtime is stopped before
  // the bridge.
  self_.reset();
  if (runtime_) runtime_->invalidate();
  if (bridge_) bridge_->invalidate();
  runtime_.reset();
  bridge_.reset();
}

}  // namespace bridge
