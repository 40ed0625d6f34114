#include "platform/bridge/script_driver.h"

#include "platform/foundation/run_loop.h"

namespace bridge {

std::shared_ptr<ScriptDriver> ScriptDriver::Attach(const std::shared_ptr<Bridge>& bridge) {
  auto driver = std::make_shared<ScriptDriver>();
  driver->bridge_ = bridge;
  bridge->setScriptSink(driver);
  return driver;
}

bool ScriptDriver::callJson(const std::string& module, const std::string& method,
                            const std::string& argsJson) {
  std::optional<Value> args = Value::ParseJson(argsJson);
  return call(module, method, args ? *args : Value("not json"));
}

bool ScriptDriver::call(const std::string& module, const std::string& method, Value args) {
  auto bridge = bridge_.lock();
  if (!bridge || !bridge->callMethod(module, method, args)) return false;
  bridge->batchDidComplete();
  return true;
}

int64_t ScriptDriver::callWithCallback(const std::string& module, const std::string& method,
                                       Value args) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    ids_[id] = {Record::Kind::kCallback, id};
  }
  Value all = args.isArray() ? args.deepCopy() : Value::NewArray();
  all.array()->push_back(id);
  call(module, method, all);
  return id;
}

int64_t ScriptDriver::callWithPromise(const std::string& module, const std::string& method,
                                      Value args) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_;
    nextId_ += 2;
    ids_[id] = {Record::Kind::kResolve, id};
    ids_[id + 1] = {Record::Kind::kReject, id};
  }
  Value all = args.isArray() ? args.deepCopy() : Value::NewArray();
  all.array()->push_back(id);
  all.array()->push_back(id + 1);
  call(module, method, all);
  return id;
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
  std::lock_guard<std::mutex> lock(mutex_);
  Record r;
  r.kind = Record::Kind::kCallback;
  r.id = id;
  r.payload = std::move(args);
  if (auto it = ids_.find(id); it != ids_.end()) {
    r.kind = it->second.first;
    r.id = it->second.second;
  }
  // A promise settles with one value.
  if (r.kind != Record::Kind::kCallback) r.payload = Value(r.payload[size_t{0}]);
  records_.push_back(std::move(r));
  cv_.notify_all();
}

void ScriptDriver::emitEvent(const std::string& module, const std::string& event, Value body) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Record::Kind::kEvent, 0, module, event, std::move(body)});
  cv_.notify_all();
}

void ScriptDriver::dispatchViewEvent(int64_t tag, const std::string& name, Value body) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({Record::Kind::kViewEvent, tag, "", name, std::move(body)});
  cv_.notify_all();
}

}  // namespace bridge
