/*
 * Stands in for the script so tests can drive modules from C++. Outgoing arguments and incoming
 * replies and events are crossed through a private JavaScriptCore context on one serial queue, so
 * they take the shapes the script would see. Calls go to the bridge through send. Replies, promise
 * results, events and view events are appended under mutex_ to records_, and waitForRecords blocks
 * until there are enough. Callback and promise ids come from nextId_, and ids_ maps each to its
 * kind and call id so record can label replies. Attach sets the bridge and limits; without it,
 * every call fails with "the bridge is gone".
 */
#include "platform/bridge/script_driver.h"

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace bridge {

using foundation::Log;
using foundation::LogLevel;

// A context of its own: one left alive at exit leaks inside the library.
ScriptDriver::ScriptDriver() : scriptQueue_(foundation::Queue::Serial("script driver")) {
  // Created on the queue's own thread, so only that thread ever touches the context.
  scriptQueue_->sync([this] { scriptContext_ = JSGlobalContextCreate(nullptr); });
}

ScriptDriver::~ScriptDriver() {
  // Synchronous, so the context is released on its own thread before the queue member is
  // destroyed.
  scriptQueue_->sync([this] { JSGlobalContextRelease(scriptContext_); });
}

std::optional<Value> ScriptDriver::fromScriptText(const std::string& text, std::string* error,
                                                  bool* notJson) {
  std::optional<Value> result;
  scriptQueue_->sync([&] {
    JSValueRef value = ScriptValueOf(scriptContext_, text);
    // A null value means the script's JSON parser refused the text; this is the only case that
    // sets notJson.
    if (!value) {
      if (notJson) *notJson = true;
      *error = "unreadable";
      return;
    }
    // Can still fail because of limits_, leaving result empty with error set and notJson
    // untouched.
    result = ValueFromScript(scriptContext_, value, limits_, error);
  });
  return result;
}

std::optional<Value> ScriptDriver::throughScript(const Value& value, std::string* error) {
  // Round trip: native value to JSON text under limits_, then back through the script's parser;
  // failure at either step yields nullopt.
  std::optional<std::string> text = ScriptTextOf(value, limits_, error);
  if (!text) return std::nullopt;
  return fromScriptText(*text, error);
}

std::shared_ptr<ScriptDriver> ScriptDriver::Attach(const std::shared_ptr<Bridge>& bridge,
                                                   CrossingLimits limits) {
  auto driver = std::make_shared<ScriptDriver>();
  driver->bridge_ = bridge;
  driver->limits_ = limits;
  bridge->setScriptSink(driver);
  return driver;
}

bool ScriptDriver::callJson(const std::string& module, const std::string& method,
                            const std::string& argsJson) {
  std::string error;
  bool notJson = false;
  std::optional<Value> args = fromScriptText(argsJson, &error, &notJson);
  // Text the script could never send still reaches the bridge, which logs
  // that it is not an array.
  if (notJson) args = Value("not json");
  return send(module, method, std::move(args), error, 0);
}

bool ScriptDriver::call(const std::string& module, const std::string& method, Value args) {
  std::string error;
  std::optional<Value> crossed = throughScript(args, &error);
  return send(module, method, std::move(crossed), error, 0);
}

int64_t ScriptDriver::callWithCallback(const std::string& module, const std::string& method,
                                       Value args) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1, so a settleId of 0 can never name a real callback.
    id = nextId_++;
    ids_[id] = {Record::Kind::kCallback, id};
  }
  // Copies the array so the caller's Value is not changed; non-array args are replaced by an empty
  // array. Example: [1,"a"] with nextId_ 5 sends [1,"a",5].
  Value all = args.isArray() ? Value(std::make_shared<foundation::Array>(*args.array()))
                             : Value::NewArray();
  all.array()->push_back(id);
  std::string error;
  std::optional<Value> crossed = throughScript(all, &error);
  send(module, method, std::move(crossed), error, id);
  return id;
}

int64_t ScriptDriver::callWithPromise(const std::string& module, const std::string& method,
                                      Value args) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes two consecutive ids. With nextId_ 3, resolve is 3 and reject is 4, both recorded under
    // call id 3, and nextId_ becomes 5.
    id = nextId_;
    nextId_ += 2;
    ids_[id] = {Record::Kind::kResolve, id};
    ids_[id + 1] = {Record::Kind::kReject, id};
  }
  Value all = args.isArray() ? Value(std::make_shared<foundation::Array>(*args.array()))
                             : Value::NewArray();
  all.array()->push_back(id);
  all.array()->push_back(id + 1);
  std::string error;
  std::optional<Value> crossed = throughScript(all, &error);
  send(module, method, std::move(crossed), error, id);
  return id;
}

bool ScriptDriver::send(const std::string& module, const std::string& method,
                        std::optional<Value> args, const std::string& crossingError,
                        int64_t settleId) {
  auto bridge = bridge_.lock();
  // Used when the weak bridge is gone; callMethod may overwrite it with its own refusal reason.
  std::string error = "the bridge is gone";
  if (args && bridge && bridge->callMethod(module, method, *args, &error)) {
    // Ending the batch after every successful call makes each call a batch of its own.
    bridge->batchDidComplete();
    return true;
  }
  const char* code = kCallRefusedCode;
  if (!args) {
    code = kCannotCrossCode;
    error = "arguments of " + module + "." + method + " cannot cross: " + crossingError;
    Log(LogLevel::kError, error);
  }
  // The error is wrapped in a one-element array so record can unwrap it for promises. For a
  // promise, settleId is the resolve id, and failed turns it into a rejection.
  if (settleId) record(settleId, foundation::MakeArray({CrossingError(code, error)}), true);
  return false;
}

bool ScriptDriver::addListener(const std::string& module, const std::string& event) {
  return call(module, "addListener", foundation::MakeArray({event}));
}

bool ScriptDriver::removeListeners(const std::string& module, int count) {
  return call(module, "removeListeners", foundation::MakeArray({count}));
}

bool ScriptDriver::waitForRecords(size_t count, foundation::Duration limit) {
  auto enough = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size() >= count;
  };
  // Blocking on cv_ here would stall the main run loop that may be what delivers replies, so the
  // loop is spun until enough records exist.
  if (foundation::IsMainThread()) {
    return foundation::RunLoop::Main()->runUntil(enough, limit);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return records_.size() >= count; });
}

std::vector<ScriptDriver::Record> ScriptDriver::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void ScriptDriver::invokeCallback(int64_t id, Value args) {
  std::string error;
  std::optional<Value> crossed = throughScript(args, &error);
  if (!crossed) {
    std::string message = "reply cannot cross: " + error;
    Log(LogLevel::kError, "callback " + std::to_string(id) + ": " + message);
    record(id, foundation::MakeArray({CrossingError(kCannotCrossCode, message)}), true);
    return;
  }
  record(id, std::move(*crossed), false);
}

void ScriptDriver::record(int64_t id, Value args, bool failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record r;
  r.kind = Record::Kind::kCallback;
  r.id = id;
  r.payload = std::move(args);
  // An id not in ids_ is kept as a callback under its own id.
  if (auto it = ids_.find(id); it != ids_.end()) {
    r.kind = it->second.first;
    r.id = it->second.second;
  }
  if (r.kind != Record::Kind::kCallback) {
    // A promise settles with one value; one that cannot get its value
    // rejects.
    if (failed) r.kind = Record::Kind::kReject;
    // A promise reply keeps only its first argument. Example: a reply to reject id 4 becomes
    // kReject with id 3 and payload args[0].
    r.payload = Value(r.payload[size_t{0}]);
  }
  records_.push_back(std::move(r));
  cv_.notify_all();
}

void ScriptDriver::emitEvent(const std::string& module, const std::string& event, Value body) {
  std::string error;
  std::optional<Value> crossed = throughScript(body, &error);
  if (!crossed) {
    Log(LogLevel::kError,
        "event \"" + event + "\" of " + module + " cannot cross: " + error + "; dropped");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Record::Kind::kEvent, 0, module, event, std::move(*crossed)});
  cv_.notify_all();
}

void ScriptDriver::dispatchViewEvent(int64_t tag, const std::string& name, Value body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // View event bodies are stored as given, without crossing through the script.
  records_.push_back({Record::Kind::kViewEvent, tag, "", name, std::move(body)});
  cv_.notify_all();
}

}  // namespace bridge
