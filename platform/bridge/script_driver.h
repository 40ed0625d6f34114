#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/foundation/clock.h"

namespace bridge {

// Drives modules from C++ the way the script would, without JavaScript:
// calls methods with JSON arguments and records replies, promise results,
// events and view events in the order they arrive.
class ScriptDriver : public ScriptSink, public std::enable_shared_from_this<ScriptDriver> {
 public:
  struct Record {
    enum class Kind { kCallback, kResolve, kReject, kEvent, kViewEvent };
    Kind kind;
    int64_t id = 0;        // the call's id (callbacks and promises), the view's tag
    std::string module;    // events
    std::string name;      // events and view events
    Value payload;         // callback arguments, resolved value, rejection, event body
  };

  // Becomes the bridge's script sink.
  static std::shared_ptr<ScriptDriver> Attach(const std::shared_ptr<Bridge>& bridge);

  // Calls with the arguments as given (JSON text or a Value array). Each
  // call is a batch of its own.
  bool callJson(const std::string& module, const std::string& method, const std::string& argsJson);
  bool call(const std::string& module, const std::string& method, Value args);
  // Appends a callback id (returned) to the arguments.
  int64_t callWithCallback(const std::string& module, const std::string& method, Value args);
  // Appends resolve and reject ids; returns the promise's id (both settle
  // under it).
  int64_t callWithPromise(const std::string& module, const std::string& method, Value args);
  // Subscribes like the script's first listener.
  bool addListener(const std::string& module, const std::string& event);
  bool removeListeners(const std::string& module, int count);

  // Waits (at most `limit`, running the main run loop when called on the
  // main thread) until at least `count` records exist.
  bool waitForRecords(size_t count, foundation::Duration limit);
  std::vector<Record> records() const;

  void invokeCallback(int64_t id, Value args) override;
  void emitEvent(const std::string& module, const std::string& event, Value body) override;
  void dispatchViewEvent(int64_t tag, const std::string& name, Value body) override;

 private:
  std::weak_ptr<Bridge> bridge_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  std::map<int64_t, std::pair<Record::Kind, int64_t>> ids_;  // id -> kind, call id
  int64_t nextId_ = 1;
};

}  // namespace bridge
