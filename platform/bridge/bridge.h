#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/module.h"
#include "platform/foundation/clock.h"

namespace bridge {

struct BridgeOptions {
  // The bundle location the runtime was started with (a file URL or path).
  std::string bundleURL;
  // Handed in at start; modules read it (never changed by the bridge).
  Value launchOptions;
  // Modules to make; empty: every registered module.
  std::vector<std::string> modules;
};

// One start of the native side of the script bridge: the module instances,
// their method queues and constants, and the road of calls, replies and
// events between them and the script (through a ScriptSink).
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static std::shared_ptr<Bridge> Create(BridgeOptions options);
  ~Bridge();

  // Makes the modules (on the main thread), resolves their method queues and
  // gathers their constants once (on the main thread for modules that ask).
  // From another thread it waits for the main run loop.
  void start();
  // Ends the bridge without waiting: calls and events stop at once, and every
  // module's invalidate runs on its own method queue after the work already
  // given to it. Once every invalidate has run, the registry empties and
  // `completion` runs once, on the thread of the last invalidate (at once
  // when all that is over). Later calls only add their completion.
  void invalidate(std::function<void()> completion = nullptr);
  // Waits at most `limit` (running the main run loop when called on the main
  // thread, where main-queue modules invalidate) until every invalidate and
  // completion has run. False when that has not happened, also when
  // invalidation never began.
  bool waitUntilInvalidated(foundation::Duration limit);
  bool isValid() const;

  // The end of one batch of script calls (one entry into the script, or one
  // call of the script driver): each module that observes batches gets
  // batchDidComplete on its method queue, after the calls of the batch.
  void batchDidComplete();

  const BridgeOptions& options() const { return options_; }
  const Value& launchOptions() const { return options_.launchOptions; }

  void setScriptSink(std::weak_ptr<ScriptSink> sink);
  std::shared_ptr<ScriptSink> scriptSink() const;
  // Who reloads the runtime (the root view); requestReload hands the request
  // to it on the main queue.
  void setReloadHandler(std::function<void()> handler);
  void requestReload();

  std::shared_ptr<Module> module(std::string_view name) const;
  // Whether `module`.`method` is marked as carrying secrets.
  bool methodCarriesSecrets(std::string_view module, std::string_view method) const;
  template <typename T>
  std::shared_ptr<T> moduleAs(std::string_view name) const {
    return std::dynamic_pointer_cast<T>(module(name));
  }
  std::vector<std::string> moduleNames() const;
  std::shared_ptr<foundation::Queue> methodQueueOf(std::string_view name);

  // What the script needs to build NativeModules: an array of
  // {"name", "constants", "methods": [{"name", "type": "async"|"promise",
  // "args": ["callback"...]}]}.
  Value moduleConfig() const;

  // A call from the script: converts the arguments (an array whose
  // callback and promise positions hold callback ids) and runs the method on
  // its module's queue. False, with a log line and the reason in `error`, for
  // unknown modules and methods and after invalidation. Arguments are never
  // logged.
  bool callMethod(std::string_view module, std::string_view method, const Value& args,
                  std::string* error = nullptr);

  // From EventEmitter::sendEvent.
  void enqueueEvent(const std::string& module, std::string event, Value body);

 private:
  struct Entry {
    std::shared_ptr<Module> module;
    std::shared_ptr<foundation::Queue> queue;
    Value constants;
    bool resolving = false;
    bool observesBatches = false;
  };

  // Shared with the invalidation tasks, which may outlive the bridge.
  struct Invalidation {
    std::mutex mutex;
    std::condition_variable cv;
    bool begun = false;
    bool done = false;
    size_t remaining = 0;
    std::vector<std::function<void()>> completions;
  };

  explicit Bridge(BridgeOptions options);
  Arguments convert(const Method& method, const Value& args) const;
  static void FinishInvalidation(const std::shared_ptr<Invalidation>& state,
                                 const std::weak_ptr<Bridge>& bridge);

  const BridgeOptions options_;
  // Recursive: resolving one module's queue may ask for another's.
  mutable std::recursive_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> order_;
  std::weak_ptr<ScriptSink> sink_;
  std::function<void()> reloadHandler_;
  bool started_ = false;
  bool valid_ = false;
  bool callsInBatch_ = false;  // a call arrived since the last batch end
  const std::shared_ptr<Invalidation> invalidation_ = std::make_shared<Invalidation>();
};

}  // namespace bridge
