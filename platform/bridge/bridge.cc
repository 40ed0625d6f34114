/*
 * Hosts a set of native modules for a script runtime: start picks registered modules by name,
 * builds them on the main thread, resolves each module's method queue and gathers its constants.
 * Script calls come in through callMethod, which converts the argument array to the method's
 * declared kinds and runs the handler on the module's queue; events go out through a script sink
 * the bridge holds only weakly. invalidate tears the modules down on their own queues without
 * waiting, and the last of them to finish clears the table and runs the completions that
 * waitUntilInvalidated waits for. A recursive mutex guards the table, the valid flag and the sink,
 * while a shared invalidation state with its own mutex can outlive the bridge.
 */
#include "platform/bridge/bridge.h"

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace bridge {

using foundation::Log;
using foundation::LogLevel;
using foundation::Queue;

namespace {

// Runs `task` on `queue` and waits, or runs it here when this thread is
// already the queue's.
void RunOn(const std::shared_ptr<Queue>& queue, const std::function<void()>& task) {
  // Running inline when already on the queue keeps a sync call from waiting on a serial queue for
  // itself.
  if (queue->isCurrent()) {
    task();
  } else {
    queue->sync(task);
  }
}

// A serial queue let go on another thread joins its thread, which may be
// busy or even waiting for the releasing one; let go by its own task, it
// ends by itself.
void ReleaseOnItsOwnQueue(std::shared_ptr<Queue> queue) {
  if (!queue) return;
  // Taken before the move, since the moved-from `queue` is empty once the lambda captures it.
  Queue* raw = queue.get();
  // The empty task holds the last reference, so the queue is let go on its own thread once the
  // task finishes.
  raw->async([queue = std::move(queue)] {});
}

const char* KindName(Arg kind) {
  switch (kind) {
    case Arg::kAny:
      return "any";
    case Arg::kNumber:
      return "number";
    case Arg::kInteger:
      return "integer";
    case Arg::kBoolean:
      return "boolean";
    case Arg::kString:
      return "string";
    case Arg::kArray:
      return "array";
    case Arg::kDictionary:
      return "dictionary";
    case Arg::kCallback:
      return "callback";
    case Arg::kPromise:
      return "promise";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

}  // namespace

std::shared_ptr<Bridge> Bridge::Create(BridgeOptions options) {
  // start and invalidate use weak_from_this, so every bridge must be owned by a shared_ptr from
  // the start.
  return std::shared_ptr<Bridge>(new Bridge(std::move(options)));
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {}

Bridge::~Bridge() {
  // Inside the destructor weak_from_this has expired, so FinishInvalidation cannot clear entries_
  // and only runs completions; the loop below lets the queues go instead.
  invalidate();
  // Whatever thread lets the bridge go never waits for a module's queue.
  for (auto& [name, e] : entries_) ReleaseOnItsOwnQueue(std::move(e.queue));
}

void Bridge::start() {
  std::vector<ModuleRegistration> chosen;
  for (ModuleRegistration& r : RegisteredModules()) {
    // An empty module list selects every registered module; otherwise a module is kept in
    // registration order, not the order of the list.
    if (options_.modules.empty() ||
        std::find(options_.modules.begin(), options_.modules.end(), r.name) !=
            options_.modules.end()) {
      chosen.push_back(std::move(r));
    }
  }
  for (const std::string& wanted : options_.modules) {
    bool found = std::any_of(chosen.begin(), chosen.end(),
                             [&](const ModuleRegistration& r) { return r.name == wanted; });
    // A requested name with no registration is logged and skipped, and start goes on with the
    // rest.
    if (!found) Log(LogLevel::kError, "no module registered as " + wanted);
  }
  // Some constructors touch main-thread state; which ones is only known once
  // they exist, so every module is made on the main thread.
  std::vector<std::shared_ptr<Module>> made;
  auto make = [&] {
    for (const ModuleRegistration& r : chosen) made.push_back(r.factory());
  };
  if (foundation::IsMainThread()) {
    make();
  } else {
    // Blocks this thread until the main thread has made every module, so `made` is filled before
    // it is read below.
    Queue::Main()->sync(make);
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // start may run only once per bridge.
  FOUNDATION_CHECK(!started_);
  started_ = true;
  valid_ = true;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const ModuleRegistration& r = chosen[i];
    std::shared_ptr<Module> module = std::move(made[i]);
    module->name_ = r.name;
    module->bridge_ = weak_from_this();
    // The entry is keyed by the registered name; order_ keeps start order for config, batches and
    // invalidation.
    Entry& e = entries_[r.name];
    e.observesBatches = module->observesBatches();
    e.module = std::move(module);
    order_.push_back(r.name);
  }
  // Every queue is resolved before any constants are gathered, so a module may look up another's
  // queue while exporting constants.
  for (const std::string& name : order_) methodQueueOf(name);
  for (const std::string& name : order_) {
    Entry& e = entries_[name];
    auto gather = [&] { e.constants = e.module->constantsToExport(); };
    if (e.module->requiresMainQueueSetup()) {
      // RunOn blocks until the main thread has gathered the constants, with mutex_ still held.
      RunOn(Queue::Main(), gather);
    } else {
      gather();
    }
  }
}

std::shared_ptr<Queue> Bridge::methodQueueOf(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  if (e.queue) return e.queue;
  // Set only while this module's own methodQueue is running: a nested lookup for the same name on
  // this thread (the mutex is recursive) means the queues refer to each other.
  if (e.resolving) {
    Log(LogLevel::kError, "method queues of " + std::string(name) + " refer to each other");
  } else {
    e.resolving = true;
    e.queue = e.module->methodQueue();
    e.resolving = false;
  }
  // A module without a queue of its own, or one caught in a cycle, gets a private serial queue,
  // e.g. "corvane.module.audio" for a module named audio.
  if (!e.queue) e.queue = Queue::Serial("corvane.module." + std::string(name));
  return e.queue;
}

void Bridge::invalidate(std::function<void()> completion) {
  std::vector<Entry> entries;
  bool first = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::lock_guard<std::mutex> state(invalidation_->mutex);
    // Only the first call snapshots the entries and starts teardown; later calls just register
    // their completion.
    if (!invalidation_->begun) {
      first = true;
      invalidation_->begun = true;
      valid_ = false;
      for (const std::string& name : order_) entries.push_back(entries_[name]);
      invalidation_->remaining = entries.size();
    }
    // A completion given before teardown is done waits for FinishInvalidation; once done it runs
    // on this caller at once.
    if (completion && !invalidation_->done) {
      invalidation_->completions.push_back(std::move(completion));
      completion = nullptr;
    }
  }
  if (completion) completion();  // everything had already run
  if (!first) return;
  std::weak_ptr<Bridge> weak = weak_from_this();
  // With no modules there is no task to finish the work, so it finishes here.
  if (entries.empty()) FinishInvalidation(invalidation_, weak);
  // Never waits: a module's queue may itself be waiting for this thread.
  for (const Entry& e : entries) {
    // The task holds its queue: should the bridge go first, the queue's
    // last owner is this task, and a queue let go on its own thread never
    // makes another thread wait for it.
    e.queue->async([module = e.module, queue = e.queue, state = invalidation_, weak] {
      // A listening emitter is stopped before its module is invalidated.
      if (auto* emitter = dynamic_cast<EventEmitter*>(module.get())) emitter->stopIfListening();
      module->invalidate();
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Counts down one per module; with three modules the third task to finish brings it to
        // zero and alone runs FinishInvalidation, on its own queue's thread.
        if (--state->remaining > 0) return;
      }
      FinishInvalidation(state, weak);
    });
  }
}

void Bridge::FinishInvalidation(const std::shared_ptr<Invalidation>& state,
                                const std::weak_ptr<Bridge>& weak) {
  // The bridge may already be gone; the completions still run, since the state is shared.
  if (auto self = weak.lock()) {
    std::map<std::string, Entry, std::less<>> entries;
    {
      std::lock_guard<std::recursive_mutex> lock(self->mutex_);
      entries.swap(self->entries_);
      self->order_.clear();
    }
    // Queues are let go through their own tasks, so this thread never waits for any of them.
    for (auto& [name, e] : entries) ReleaseOnItsOwnQueue(std::move(e.queue));
  }
  // Done only once every completion has run, also those added meanwhile.
  for (;;) {
    std::vector<std::function<void()>> completions;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // A completion that calls invalidate adds to the list while it runs; the loop takes it on
      // the next pass, and done is set only when the list is found empty.
      if (state->completions.empty()) {
        state->done = true;
        state->cv.notify_all();
        return;
      }
      completions.swap(state->completions);
    }
    for (auto& completion : completions) completion();
  }
}

bool Bridge::waitUntilInvalidated(foundation::Duration limit) {
  std::shared_ptr<Invalidation> state = invalidation_;
  // On the main thread the main run loop keeps spinning while waiting, so tasks queued to the main
  // queue, such as a module's invalidation, still run.
  if (foundation::IsMainThread()) {
    return foundation::RunLoop::Main()->runUntil(
        [&] {
          std::lock_guard<std::mutex> lock(state->mutex);
          return state->done;
        },
        limit);
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  // Returns false when `limit` passes before every completion has run.
  return state->cv.wait_for(lock, limit, [&] { return state->done; });
}

void Bridge::batchDidComplete() {
  std::vector<Entry> observers;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a batch with at least one dispatched call notifies, and only while the bridge is valid.
    if (!valid_ || !callsInBatch_) return;
    callsInBatch_ = false;
    for (const std::string& name : order_) {
      const Entry& e = entries_.find(name)->second;
      if (e.observesBatches) observers.push_back(e);
    }
  }
  for (const Entry& e : observers) {
    // Posted outside the lock; the module's validity is checked again when the task runs.
    e.queue->async([module = e.module] {
      if (module->isValid()) module->batchDidComplete();
    });
  }
}

bool Bridge::isValid() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return valid_;
}

void Bridge::setScriptSink(std::weak_ptr<ScriptSink> sink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Held weakly: the bridge never keeps the sink alive.
  sink_ = std::move(sink);
}

std::shared_ptr<ScriptSink> Bridge::scriptSink() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sink_.lock();
}

void Bridge::setReloadHandler(std::function<void()> handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reloadHandler_ = std::move(handler);
}

void Bridge::requestReload() {
  std::function<void()> handler;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler = reloadHandler_;
  }
  if (!handler) {
    Log(LogLevel::kWarning, "reload requested with no one to reload");
    return;
  }
  // Reload is dropped once invalidation has begun, even with a handler set.
  if (!isValid()) {
    Log(LogLevel::kInfo, "reload requested after invalidation; dropped");
    return;
  }
  Queue::Main()->async(std::move(handler));
}

std::shared_ptr<Module> Bridge::module(std::string_view name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.module;
}

bool Bridge::methodCarriesSecrets(std::string_view moduleName, std::string_view methodName) const {
  std::shared_ptr<Module> m = module(moduleName);
  const Method* method = m ? m->findMethod(methodName) : nullptr;
  // False when the module or method is unknown.
  return method && method->carriesSecrets;
}

std::vector<std::string> Bridge::moduleNames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return order_;
}

Value Bridge::moduleConfig() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Value out = Value::NewArray();
  for (const std::string& name : order_) {
    const Entry& e = entries_.find(name)->second;
    Value methods = Value::NewArray();
    for (const Method& m : e.module->methods()) {
      methods.array()->push_back(foundation::MakeDictionary(
          {{"name", m.name}, {"type", m.isPromise() ? "promise" : "async"}}));
    }
    out.array()->push_back(foundation::MakeDictionary(
        {{"name", name},
         {"constants", e.constants.isDictionary() ? e.constants : Value::NewDictionary()},
         {"methods", methods}}));
  }
  return out;
}

Arguments Bridge::convert(const Method& method, const Value& args) const {
  Arguments out;
  // Read without a lock of its own; callMethod calls this with mutex_ held.
  std::weak_ptr<ScriptSink> sink = sink_;
  size_t position = 0;
  auto complain = [&](size_t index, Arg kind) {
    Log(LogLevel::kError, "argument " + std::to_string(index) + " of method " + method.name +
                              " is not a " + KindName(kind) + "; using the default");
  };
  auto callbackAt = [&](size_t index) {
    const Value& v = args[index];
    // A null callback argument is no callback; a number that toInt64 refuses, or any other type,
    // is logged and also gives none.
    if (v.isNull()) return Callback();
    std::optional<int64_t> id = v.isNumber() ? v.toInt64() : std::nullopt;
    if (!id) {
      complain(index, Arg::kCallback);
      return Callback();
    }
    return Callback(sink, *id);
  };
  // Each declared kind takes one argument, except a promise, which takes two: with kinds [string,
  // promise] and args ["x", 4, 5], the promise uses ids 4 and 5 and position ends at 3.
  for (Arg kind : method.args) {
    const Value& v = args[position];
    Value converted;
    Callback callback;
    bool wrong = false;
    switch (kind) {
      case Arg::kAny:
        converted = v;
        break;
      case Arg::kNumber:
        // Null, numbers and booleans are accepted for the numeric kinds; any other type is logged
        // and becomes 0.
        wrong = !v.isNull() && !v.isNumber() && !v.isBool();
        converted = wrong ? 0.0 : v.toDouble().value_or(0.0);
        break;
      case Arg::kInteger:
        wrong = !v.isNull() && !v.isNumber() && !v.isBool();
        converted = wrong ? int64_t{0} : v.toInt64().value_or(0);
        break;
      case Arg::kBoolean:
        wrong = !v.isNull() && !v.isNumber() && !v.isBool();
        converted = !wrong && v.toBool();
        break;
      case Arg::kString:
        wrong = !v.isNull() && !v.isString();
        if (!wrong) converted = v;
        break;
      case Arg::kArray:
        wrong = !v.isNull() && !v.isArray();
        if (!wrong) converted = v;
        break;
      case Arg::kDictionary:
        wrong = !v.isNull() && !v.isDictionary();
        if (!wrong) converted = v;
        break;
      case Arg::kCallback:
        callback = callbackAt(position);
        break;
      case Arg::kPromise:
        // The resolve and reject ids sit next to each other; the promise's own slot in values_ and
        // callbacks_ stays empty.
        out.promise_ = Promise(callbackAt(position), callbackAt(position + 1));
        ++position;
        break;
    }
    if (wrong) complain(position, kind);
    // One entry per declared kind in each of the three lists, so they stay the same length.
    out.givenNull_.push_back(v.isNull());
    out.values_.push_back(std::move(converted));
    out.callbacks_.push_back(std::move(callback));
    ++position;
  }
  return out;
}

bool Bridge::callMethod(std::string_view moduleName, std::string_view methodName, const Value& args,
                        std::string* error) {
  std::shared_ptr<Module> module;
  std::shared_ptr<Queue> queue;
  Arguments converted;
  std::function<void(const Arguments&)> handler;
  auto refuse = [&](LogLevel level, std::string reason) {
    Log(level, reason);
    if (error) *error = std::move(reason);
    return false;
  };
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) {
      static foundation::RepeatedLog dropped;
      std::string reason = "call of " + std::string(moduleName) + "." + std::string(methodName) +
                           " after invalidation; dropped";
      dropped.log(LogLevel::kInfo, reason);
      if (error) *error = std::move(reason);
      return false;
    }
    auto it = entries_.find(moduleName);
    if (it == entries_.end()) {
      return refuse(LogLevel::kError, "no native module " + std::string(moduleName));
    }
    module = it->second.module;
    queue = it->second.queue;
    const Method* method = module->findMethod(methodName);
    if (!method) {
      return refuse(LogLevel::kError, "no method " + std::string(methodName) +
                                          " in native module " + std::string(moduleName));
    }
    // A null argument list is silently treated as empty; any other non-array is logged and also
    // treated as empty.
    if (!args.isArray() && !args.isNull()) {
      Log(LogLevel::kError, "arguments of " + std::string(methodName) + " are not an array");
    }
    converted = convert(*method, args.isArray() ? args : Value::NewArray());
    // The handler is copied so the Method need not outlive the lock.
    handler = method->handler;
    // Marks the batch so the next batchDidComplete notifies observers.
    callsInBatch_ = true;
  }
  queue->async([module, method = std::string(methodName), handler = std::move(handler),
                converted = std::move(converted)] {
    // Checked when the task runs, because the module may have been invalidated after the call was
    // queued.
    if (!module->isValid()) {
      static foundation::RepeatedLog dropped;
      dropped.log(LogLevel::kInfo,
                  "call of " + module->moduleName() + "." + method + " after invalidation; dropped");
      return;
    }
    handler(converted);
  });
  // True means the call was queued, not that the handler ran.
  return true;
}

void Bridge::enqueueEvent(const std::string& module, std::string event, Value body) {
  std::shared_ptr<ScriptSink> sink;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) {
      static foundation::RepeatedLog dropped;
      dropped.log(LogLevel::kInfo,
                  "event \"" + event + "\" of " + module + " after invalidation; dropped");
      return;
    }
    sink = sink_.lock();
  }
  // Emitted outside the lock; with no live sink the event is dropped without a log.
  if (sink) sink->emitEvent(module, event, std::move(body));
}

}  // namespace bridge
