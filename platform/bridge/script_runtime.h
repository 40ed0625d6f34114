#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/frame_driver.h"
#include "platform/bridge/script_timers.h"
#include "platform/foundation/run_loop.h"

namespace bridge {

struct ScriptException {
  std::string message;
  std::string stack;
};

// Runs the script in JavaScriptCore on a thread of its own (with its own run
// loop). Values cross between the script and the modules as JSON. An
// exception in the script is reported with its message and stack and the
// runtime carries on.
class ScriptRuntime : public ScriptSink, public std::enable_shared_from_this<ScriptRuntime> {
 public:
  // Called on the script thread for every exception the script throws.
  using ExceptionHandler = std::function<void(const ScriptException&)>;

  // Starts the script thread, installs the prelude over the bridge's module
  // configuration and becomes the bridge's script sink.
  // The frame-update driver's clock comes from `frameClockFactory` (the
  // default display-link-like source when empty).
  static std::shared_ptr<ScriptRuntime> Start(const std::shared_ptr<Bridge>& bridge,
                                              ExceptionHandler onException = nullptr,
                                              FrameClockFactory frameClockFactory = nullptr);
  ~ScriptRuntime() override;

  // Reads the bundle (a file URL or path) and evaluates it on the script
  // thread. False (reported) when the file cannot be read.
  void loadBundle(const std::string& url, std::function<void(bool ok)> done = nullptr);
  void evaluate(std::string source, std::string sourceURL);
  // AppRegistry.runApplication(name, {initialProps, rootTag}).
  void runApplication(const std::string& component, Value initialProps, int64_t rootTag);

  // Runs `task` on the script thread.
  void perform(std::function<void()> task);
  std::shared_ptr<foundation::RunLoop> runLoop() const { return loop_; }
  bool isScriptThread() const;
  // Script thread only.
  FrameUpdateDriver* frameDriver() const { return frameDriver_.get(); }

  // Stops the script thread (waiting for it, unless called on it) and releases
  // the context.
  void invalidate();

  std::vector<ScriptException> exceptions() const;

  // ScriptSink: hops to the script thread.
  void invokeCallback(int64_t id, Value args) override;
  void emitEvent(const std::string& module, const std::string& event, Value body) override;

 private:
  struct Context;
  ScriptRuntime(std::shared_ptr<Bridge> bridge, ExceptionHandler onException,
                FrameClockFactory frameClockFactory);
  void run(std::shared_ptr<std::promise<void>> ready);
  void callGlobal(const char* function, std::vector<std::string> jsonArgs);
  void callGlobalNow(const char* function, const std::vector<std::string>& jsonArgs);
  friend struct RuntimeAccess;

  std::weak_ptr<Bridge> bridge_;
  ExceptionHandler onException_;
  std::thread thread_;
  std::shared_ptr<foundation::RunLoop> loop_;
  std::atomic<bool> stopping_{false};
  FrameClockFactory frameClockFactory_;
  std::unique_ptr<Context> context_;              // script thread only
  std::unique_ptr<FrameUpdateDriver> frameDriver_;  // script thread only
  std::shared_ptr<ScriptTimers> timers_;            // script thread only
  mutable std::mutex mutex_;
  std::vector<ScriptException> exceptions_;
};

}  // namespace bridge
