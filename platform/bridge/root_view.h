#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/script_runtime.h"

namespace bridge {

// Loads a bundle from a file URL and runs a named root component in it,
// showing a loading view until the script first draws. Main thread only.
class RootView {
 public:
  struct Options {
    std::string bundleURL;
    std::string moduleName;
    Value initialProperties;
    Value launchOptions;
    // Modules to make (UIManager is always added); empty: all registered.
    std::vector<std::string> modules;
    // The script runtime's exception handler, frame clock and time limit.
    ScriptRuntimeOptions runtime;
    // Called on main with each new bridge (start, reload) before the script
    // runs, so a view layer can attach its view host.
    std::function<void(const std::shared_ptr<Bridge>&)> onBridgeStart;
    // Told on main once each start is over: an empty text when the bundle
    // was evaluated and the component run without an exception, else why
    // not (the bundle could not be read, or the exception's message).
    std::function<void(const std::string& failure)> onStarted;
  };
  static constexpr int64_t kRootTag = 1;

  explicit RootView(Options options);
  ~RootView();
  RootView(const RootView&) = delete;
  RootView& operator=(const RootView&) = delete;

  // Told when the loading view shows (start, reload) and hides (the
  // script's first content).
  void setLoadingViewObserver(std::function<void(bool visible)> observer);
  bool loadingViewVisible() const { return loadingVisible_; }

  // Invalidates everything and starts again from the same bundle location.
  void reload();
  // Stops the script thread and begins the bridge's invalidation without
  // waiting for it (Bridge::invalidate).
  void invalidate();

  std::shared_ptr<Bridge> bridge() const { return bridge_; }
  std::shared_ptr<ScriptRuntime> runtime() const { return runtime_; }
  const Options& options() const { return options_; }

 private:
  void start();
  void setLoadingVisible(bool visible);

  const Options options_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptRuntime> runtime_;
  std::function<void(bool)> loadingObserver_;
  bool loadingVisible_ = false;
  // Lets late callbacks from an old bridge find out the view is gone.
  std::shared_ptr<RootView*> self_;
};

}  // namespace bridge
