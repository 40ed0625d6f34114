/*
 * Implements the native side of script modules: one-shot callbacks and promises that forward
 * replies to a ScriptSink, argument readers that default past the arity, method export and lookup,
 * listener counting for event emitters, and a process-wide registry. Copies of a Callback or
 * Promise share one state whose atomic flag lets only the first call through. A Promise settles by
 * calling exactly one of its two Callbacks. EventEmitter starts observing when the listener count
 * goes from 0 to 1 and stops when it returns to 0.
 */
#include "platform/bridge/module.h"

#include <algorithm>
#include <map>

#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"

namespace bridge {

using foundation::Log;
using foundation::LogLevel;

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ModuleRegistration> modules;
};

Registry& GetRegistry() {
  // Never deleted. It is built on first use, even from a CORVANE_REGISTER_MODULE static
  // initializer in another file, and no destructor runs at exit.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

Callback::Callback(std::weak_ptr<ScriptSink> sink, int64_t id) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->id = id;
}

void Callback::operator()(std::vector<Value> args) const {
  if (!state_) return;
  // exchange returns the old value, so only one of several racing calls sees false. The flag is
  // set even when the sink is already gone, so that call still counts as the one call.
  if (state_->called.exchange(true)) {
    Log(LogLevel::kWarning, "callback " + std::to_string(state_->id) + " called more than once");
    return;
  }
  if (auto sink = state_->sink.lock()) {
    // The arguments cross as one array Value, which the script spreads over the function's
    // parameters.
    sink->invokeCallback(state_->id, Value(std::make_shared<foundation::Array>(std::move(args))));
  }
}

bool Callback::called() const { return state_ && state_->called.load(); }

Promise::Promise(Callback resolve, Callback reject) : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->reject = std::move(reject);
}

void Promise::resolve(Value value) const {
  if (!state_) return;
  if (state_->settled.exchange(true)) {
    Log(LogLevel::kWarning, "promise settled more than once");
    return;
  }
  state_->resolve({std::move(value)});
}

void Promise::reject(std::string_view code, std::string_view message) const {
  if (!state_) return;
  if (state_->settled.exchange(true)) {
    Log(LogLevel::kWarning, "promise settled more than once");
    return;
  }
  // The single rejection argument is a {code, message} dictionary, the shape the prelude turns
  // into an Error.
  state_->reject({foundation::MakeDictionary({{"code", code}, {"message", message}})});
}

bool Promise::settled() const { return state_ && state_->settled.load(); }

const Value& Arguments::operator[](size_t i) const {
  // A leaked static, so the returned reference outlives any call. With two values, operator[](5)
  // returns this null.
  static const Value* null = new Value();
  return i < values_.size() ? values_[i] : *null;
}

const Callback& Arguments::callback(size_t i) const {
  static const Callback* none = new Callback();
  return i < callbacks_.size() ? callbacks_[i] : *none;
}

// An absent or unconvertible value reads as 0, not as an error.
double Arguments::number(size_t i) const { return (*this)[i].toDouble().value_or(0); }
int64_t Arguments::integer(size_t i) const { return (*this)[i].toInt64().value_or(0); }
bool Arguments::boolean(size_t i) const { return (*this)[i].toBool(); }
std::optional<std::string> Arguments::string(size_t i) const { return (*this)[i].toString(); }

bool Module::isValid() const {
  auto b = bridge();
  return b && b->isValid();
}

const Method* Module::findMethod(std::string_view name) const {
  for (const Method& m : methods_) {
    // The first match wins; exportMethod does not reject duplicate names.
    if (m.name == name) return &m;
  }
  return nullptr;
}

void Module::exportMethod(std::string name, std::vector<Arg> args,
                          std::function<void(const Arguments&)> handler) {
  // A promise can only be the last argument.
  for (size_t i = 0; i + 1 < args.size(); ++i) FOUNDATION_CHECK(args[i] != Arg::kPromise);
  methods_.push_back({std::move(name), std::move(args), std::move(handler)});
}

void Module::markCarriesSecrets(std::string_view name) {
  for (Method& m : methods_) {
    // Flags every method with that name. It does nothing unless exportMethod already ran for that
    // name.
    if (m.name == name) m.carriesSecrets = true;
  }
}

EventEmitter::EventEmitter() {
  // The event name argument is ignored: listeners are counted per module, not per event.
  exportMethod("addListener", {Arg::kString}, [this](const Arguments&) { addListener(); });
  exportMethod("removeListeners", {Arg::kInteger},
               [this](const Arguments& a) { removeListeners(a.integer(0)); });
}

void EventEmitter::sendEvent(std::string_view name, Value body) {
  // supportedEvents is virtual, so it is read lazily on the first send and not in this base
  // constructor. call_once keeps racing first sends from filling events_ twice.
  std::call_once(eventsOnce_, [this] { events_ = supportedEvents(); });
  if (std::find(events_.begin(), events_.end(), name) == events_.end()) {
    Log(LogLevel::kError, "event \"" + std::string(name) + "\" is not supported by " + moduleName());
    return;
  }
  auto b = bridge();
  if (!b || !b->isValid()) {
    static foundation::RepeatedLog dropped;
    dropped.log(LogLevel::kInfo, "event \"" + std::string(name) + "\" of " + moduleName() +
                                     " after invalidation; dropped");
    return;
  }
  b->enqueueEvent(moduleName(), std::string(name), std::move(body));
}

void EventEmitter::addListener() {
  // fetch_add returns the old count, so only the 0 to 1 step starts observing.
  if (listeners_.fetch_add(1) == 0) startObserving();
}

void EventEmitter::removeListeners(int64_t count) {
  if (count <= 0) return;
  int before = listeners_.load();
  int after;
  // On failure, compare_exchange_weak reloads before and the clamp is recomputed. With 2
  // listeners, removeListeners(5) stores 0 and stops once; at 0 nothing stops.
  do {
    after = static_cast<int>(std::max<int64_t>(0, before - count));
  } while (!listeners_.compare_exchange_weak(before, after));
  if (before > 0 && after == 0) stopObserving();
}

void EventEmitter::stopIfListening() {
  // Zeroes the count unconditionally but stops only if someone was listening.
  if (listeners_.exchange(0) > 0) stopObserving();
}

std::vector<ModuleRegistration> RegisteredModules() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Returns a copy so callers iterate without the lock.
  return r.modules;
}

bool RegisterModule(std::string name, std::function<std::shared_ptr<Module>()> factory) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Erase then append: a replaced name moves to the end of the order. The return value exists so
  // the macro can initialise a static bool.
  std::erase_if(r.modules, [&](const ModuleRegistration& m) { return m.name == name; });
  r.modules.push_back({std::move(name), std::move(factory)});
  return true;
}

}  // namespace bridge
