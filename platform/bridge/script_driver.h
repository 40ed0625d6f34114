#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/crossing.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"

namespace bridge {

// Drives modules from C++ the way the script would: calls methods with JSON
// arguments and records replies, promise results, events and view events in the order
// they arrive. Every value crosses as it does between the runtime and the
// script (through JavaScriptCore's JSON reader and writer, crossing.h), so a
// test sees what the script would: numbers as the script's doubles, NaN as
// null, integer-like keys first, lone surrogates replaced. A call that
// cannot cross settles its callback or promise with the error as the
// script's would; a reply that cannot cross too; such an event is dropped.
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

  ScriptDriver();
  ~ScriptDriver() override;

  // Becomes the bridge's script sink.
  static std::shared_ptr<ScriptDriver> Attach(const std::shared_ptr<Bridge>& bridge,
                                              CrossingLimits limits = {});

  // Calls with the arguments as given (JSON text as the script's
  // JSON.stringify writes it, or a Value array). Each call is a batch of its
  // own. False when the call was not made.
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
  // `args` as native code receives it from the script; false, with the
  // error recorded for the call's last callback or its promise, when it
  // cannot cross or the bridge refuses it.
  bool send(const std::string& module, const std::string& method, std::optional<Value> args,
            const std::string& crossingError, int64_t settleId);
  void record(int64_t id, Value args, bool failed);
  // `text` read by the script's JSON parser, then crossed back to native
  // code (notJson: the parser refused it).
  std::optional<Value> fromScriptText(const std::string& text, std::string* error,
                                      bool* notJson = nullptr);
  // What the script holds once `value` has crossed to it, as native code
  // reads it back.
  std::optional<Value> throughScript(const Value& value, std::string* error);

  // The script side values pass through, used on one thread of its own:
  // JavaScriptCore's collector stops every thread that ever used a context
  // by signal, wherever that thread is (a caller waiting on a lock, say).
  std::shared_ptr<foundation::Queue> scriptQueue_;
  JSGlobalContextRef scriptContext_ = nullptr;  // on scriptQueue_

  std::weak_ptr<Bridge> bridge_;
  CrossingLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  std::map<int64_t, std::pair<Record::Kind, int64_t>> ids_;  // id -> kind, call id
  int64_t nextId_ = 1;
};

}  // namespace bridge
