#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/value.h"

namespace bridge {

using foundation::Value;

class Bridge;

// Where replies and events go: the script runtime, or the C++ script driver
// in tests. Called from any thread; must not block.
class ScriptSink {
 public:
  virtual ~ScriptSink() = default;
  virtual void invokeCallback(int64_t id, Value args) = 0;
  virtual void emitEvent(const std::string& module, const std::string& event, Value body) = 0;
  // A direct event of the script view `tag` (its body carries "target");
  // the script calls the function it gave as the view's prop `name`.
  virtual void dispatchViewEvent(int64_t tag, const std::string& name, Value body) {}
};

// A script function handed to a native method. Copies share one state: the
// first call goes to the script, later ones are dropped with a log line.
// Callable from any thread.
class Callback {
 public:
  Callback() = default;
  Callback(std::weak_ptr<ScriptSink> sink, int64_t id);
  // The script function receives the elements as its arguments.
  void operator()(std::vector<Value> args = {}) const;
  explicit operator bool() const { return state_ != nullptr; }
  bool called() const;

 private:
  struct State {
    std::weak_ptr<ScriptSink> sink;
    int64_t id;
    std::atomic<bool> called{false};
  };
  std::shared_ptr<State> state_;
};

// The code of a rejection that names none.
inline constexpr std::string_view kUnspecifiedErrorCode = "EUNSPECIFIED";

// A promise of the script. Settled at most once: the first resolve or reject
// wins. Callable from any thread.
class Promise {
 public:
  Promise() = default;
  Promise(Callback resolve, Callback reject);
  void resolve(Value value) const;
  void reject(std::string_view code, std::string_view message) const;
  bool settled() const;

 private:
  struct State {
    Callback resolve;
    Callback reject;
    std::atomic<bool> settled{false};
  };
  std::shared_ptr<State> state_;
};

// The kind of each exported argument, with the converter the bridge applies.
// A value of the wrong kind is logged (never the value itself) and replaced by
// the converter's default: 0, false, or null for strings, arrays and
// dictionaries. Null and absent values give the default without a log line.
enum class Arg {
  kAny,         // as it comes
  kNumber,      // double; booleans are numbers
  kInteger,     // int64 (truncated)
  kBoolean,     // bool; numbers convert
  kString,
  kArray,
  kDictionary,
  kCallback,    // a script function: the script sends its id
  kPromise,     // last: the script sends the resolve and reject ids
};

// A method's converted arguments. Positions past the method's arity read as
// null (and an empty callback), as Value's own readers do.
class Arguments {
 public:
  const Value& operator[](size_t i) const;
  size_t size() const { return values_.size(); }
  double number(size_t i) const;
  int64_t integer(size_t i) const;
  bool boolean(size_t i) const;
  std::optional<std::string> string(size_t i) const;
  const Callback& callback(size_t i) const;
  const Promise& promise() const { return promise_; }
  // Whether the script gave null (or nothing) at `i`, before conversion:
  // for methods whose argument must not be null.
  bool givenNull(size_t i) const { return i >= givenNull_.size() || givenNull_[i]; }

 private:
  friend class Bridge;
  std::vector<Value> values_;
  std::vector<Callback> callbacks_;  // same positions as values_
  std::vector<bool> givenNull_;      // same positions as values_
  Promise promise_;
};

struct Method {
  std::string name;
  std::vector<Arg> args;
  std::function<void(const Arguments&)> handler;
  // The arguments hold secrets (keys): the crossing wipes its text of them.
  bool carriesSecrets = false;
  bool isPromise() const { return !args.empty() && args.back() == Arg::kPromise; }
};

// A native module. Subclasses export methods in their constructor and are
// registered at load time with CORVANE_REGISTER_MODULE.
class Module : public std::enable_shared_from_this<Module> {
 public:
  virtual ~Module() = default;

  // The queue exported methods run on. nullptr: a serial queue of the
  // module's own, made by the bridge. A module may return another module's
  // queue through bridge()->methodQueueOf(name).
  virtual std::shared_ptr<foundation::Queue> methodQueue() { return nullptr; }
  // Create the module and gather its constants on the main thread.
  virtual bool requiresMainQueueSetup() const { return false; }
  // A dictionary (or null); gathered once per bridge start.
  virtual Value constantsToExport() { return Value(); }
  // The bridge is going away; runs on the method queue.
  virtual void invalidate() {}
  // Whether the bridge tells this module where each batch of script calls
  // ends (asked once per bridge start); batchDidComplete then runs on the
  // method queue after the batch's calls.
  virtual bool observesBatches() const { return false; }
  virtual void batchDidComplete() {}

  const std::string& moduleName() const { return name_; }
  std::shared_ptr<Bridge> bridge() const { return bridge_.lock(); }
  // True while the bridge that made this module lives and is valid. Work
  // that may arrive after invalidation checks it and is dropped.
  bool isValid() const;
  const std::vector<Method>& methods() const { return methods_; }
  const Method* findMethod(std::string_view name) const;

 protected:
  void exportMethod(std::string name, std::vector<Arg> args,
                    std::function<void(const Arguments&)> handler);
  // Marks an exported method whose arguments carry secrets.
  void markCarriesSecrets(std::string_view name);

 private:
  friend class Bridge;
  std::string name_;
  std::weak_ptr<Bridge> bridge_;
  std::vector<Method> methods_;
};

// A module that sends events. The script's first listener calls
// startObserving, removing the last calls stopObserving (both on the method
// queue); sendEvent may be called from any thread and never blocks.
class EventEmitter : public Module {
 public:
  EventEmitter();
  virtual std::vector<std::string> supportedEvents() const = 0;
  virtual void startObserving() {}
  virtual void stopObserving() {}
  // Unsupported names are logged and dropped; so is everything once the
  // bridge is gone.
  void sendEvent(std::string_view name, Value body = {});
  int listenerCount() const { return listeners_.load(); }

 private:
  friend class Bridge;
  void addListener();
  void removeListeners(int64_t count);
  void stopIfListening();

  std::atomic<int> listeners_{0};
  std::once_flag eventsOnce_;
  std::vector<std::string> events_;
};

struct ModuleRegistration {
  std::string name;
  std::function<std::shared_ptr<Module>()> factory;
};

// Registered modules, in registration order. Later registrations under the
// same name replace earlier ones.
std::vector<ModuleRegistration> RegisteredModules();
bool RegisterModule(std::string name, std::function<std::shared_ptr<Module>()> factory);

}  // namespace bridge

#define CORVANE_REGISTER_MODULE_CONCAT2(a, b) a##b
#define CORVANE_REGISTER_MODULE_CONCAT(a, b) CORVANE_REGISTER_MODULE_CONCAT2(a, b)
// Registers `Class` under `script_name`, or under the class name when
// script_name is "".
#define CORVANE_REGISTER_MODULE(Class, script_name)                                      \
  [[maybe_unused]] static const bool CORVANE_REGISTER_MODULE_CONCAT(kRegistered_, Class) = \
      ::bridge::RegisterModule(std::string(script_name).empty() ? #Class : script_name,   \
                               [] { return std::make_shared<Class>(); })
