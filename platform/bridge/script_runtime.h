#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/crossing.h"
#include "platform/bridge/frame_driver.h"
#include "platform/bridge/script_timers.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace bridge {

struct ScriptException {
  std::string message;
  std::string stack;
};

struct ScriptRuntimeOptions {
  // Called on the script thread for every exception the script throws, every
  // promise rejection nobody handled, and every stop at the time limit.
  std::function<void(const ScriptException&)> onException;
  // The clock of the frame-update driver (the default display-link-like
  // source when empty).
  FrameClockFactory frameClockFactory;
  // How long one entry into the script (an evaluation, a callback, an event,
  // a timer, with the promise reactions it started) may run, in the script
  // thread's CPU time, before it is stopped and reported as "script stopped
  // after N ms". Positive.
  foundation::Duration executionTimeLimit = std::chrono::seconds(10);
  // Bounds on each value crossing either way (a call's arguments, a reply,
  // an event body). A call that cannot cross is rejected back to the script.
  CrossingLimits crossingLimits;
};

// Runs the script in JavaScriptCore on a thread of its own (with its own run
// loop). Values cross between the script and the modules as JSON text in
// insertion order (crossing.h); a call whose values cannot cross is rejected
// back to the script: its promise rejects, its last callback gets the error,
// a call with neither throws. A reply that cannot cross settles the same
// way; such an event is dropped with a log line. An
// exception in the script is reported with its message and stack and the
// runtime carries on; so is a script stopped at the time limit, whose
// context stays usable. The end of each entry into the script ends the
// bridge's batch.
class ScriptRuntime : public ScriptSink, public std::enable_shared_from_this<ScriptRuntime> {
 public:
  // How many of the latest exceptions exceptions() keeps.
  static constexpr size_t kKeptExceptions = 100;

  // Starts the script thread, installs the prelude over the bridge's module
  // configuration and becomes the bridge's script sink.
  static std::shared_ptr<ScriptRuntime> Start(const std::shared_ptr<Bridge>& bridge,
                                              ScriptRuntimeOptions options = {});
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
  // the context. The script is not entered again: an entry running is
  // stopped within a few milliseconds of its CPU time, and the calls,
  // events and timers still queued are dropped (one log line counts them).
  void invalidate();

  // The latest kKeptExceptions exceptions, oldest first, and the count of
  // all there were. Any thread.
  std::vector<ScriptException> exceptions() const;
  size_t exceptionCount() const;

  // ScriptSink: hops to the script thread.
  void invokeCallback(int64_t id, Value args) override;
  void emitEvent(const std::string& module, const std::string& event, Value body) override;
  void dispatchViewEvent(int64_t tag, const std::string& name, Value body) override;

 private:
  struct Context;
  ScriptRuntime(std::shared_ptr<Bridge> bridge, ScriptRuntimeOptions options);
  void run(std::shared_ptr<std::promise<void>> ready);
  void callGlobal(const char* function, std::vector<std::string> jsonArgs);
  void failCallback(int64_t id, const std::string& message);
  void callGlobalNow(const char* function, const std::vector<std::string>& jsonArgs);
  void report(ScriptException exception);
  friend struct RuntimeAccess;

  std::weak_ptr<Bridge> bridge_;
  const ScriptRuntimeOptions options_;
  std::thread thread_;
  std::shared_ptr<foundation::RunLoop> loop_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Context> context_;              // script thread only
  std::unique_ptr<FrameUpdateDriver> frameDriver_;  // script thread only
  std::shared_ptr<ScriptTimers> timers_;            // script thread only
  mutable std::mutex mutex_;
  std::deque<ScriptException> exceptions_;  // under mutex_
  size_t exceptionCount_ = 0;               // under mutex_
  foundation::RepeatedLog exceptionLog_;
};

}  // namespace bridge
