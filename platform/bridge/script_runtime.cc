#include "platform/bridge/script_runtime.h"

#include <JavaScriptCore/JavaScript.h>

#include <future>

#include "platform/bridge/js_handles.h"
#include "platform/bridge/jsc_private.h"
#include "platform/bridge/prelude.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"

namespace bridge {

using foundation::Log;
using foundation::LogLevel;

namespace {

constexpr auto kForever = std::chrono::hours(24);

std::string ToString(JSContextRef ctx, JSValueRef value) {
  if (!value) return {};
  JsString s(JSValueToStringCopy(ctx, value, nullptr));
  return s.utf8();
}

std::string Property(JSContextRef ctx, JSValueRef value, const char* name) {
  if (!value || !JSValueIsObject(ctx, value)) return {};
  JSObjectRef object = JSValueToObject(ctx, value, nullptr);
  JsString key(name);
  JSValueRef v = JSObjectGetProperty(ctx, object, key.get(), nullptr);
  if (!v || JSValueIsUndefined(ctx, v)) return {};
  return ToString(ctx, v);
}

thread_local ScriptRuntime* tRuntime = nullptr;

}  // namespace

struct ScriptRuntime::Context {
  JSGlobalContextRef ctx = nullptr;
  JsProtected rejectionHandler;
  // Set by the time-limit callback during the current entry.
  bool stopped = false;
};

// Native functions the prelude calls; they find their runtime through the
// script thread.
struct RuntimeAccess {
  static void Report(ScriptRuntime* runtime, JSContextRef ctx, JSValueRef exception,
                     std::string_view prefix = {}) {
    ScriptException e;
    e.message = Property(ctx, exception, "message");
    if (e.message.empty()) e.message = ToString(ctx, exception);
    e.message.insert(0, prefix);
    e.stack = Property(ctx, exception, "stack");
    runtime->report(std::move(e));
  }

  // Every entry into the script goes through here: arms the time limit,
  // reports what the entry threw or that it was stopped, and ends the
  // bridge's batch. Promise reactions run before `call` returns.
  static void Enter(ScriptRuntime* runtime, const std::function<void(JSValueRef*)>& call) {
    ScriptRuntime::Context& c = *runtime->context_;
    // Re-armed on every entry, so a stop in one entry never leaves the next
    // unguarded.
    c.stopped = false;
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(c.ctx), LimitSeconds(runtime),
                                        &ShouldTerminate, &c);
    JSValueRef exception = nullptr;
    call(&exception);
    if (c.stopped) {
      // A stop inside a promise reaction returns no exception here and
      // leaves the termination pending, to be thrown at the next entry: an
      // empty evaluation takes it.
      JsString empty("");
      JSValueRef pending = nullptr;
      JSEvaluateScript(c.ctx, empty.get(), nullptr, nullptr, 1, &pending);
      runtime->report({"script stopped after " + std::to_string(LimitMilliseconds(runtime)) +
                           " ms",
                       ""});
    } else if (exception) {
      Report(runtime, c.ctx, exception);
    }
    if (auto b = runtime->bridge_.lock()) b->batchDidComplete();
  }

  // True: a callback that returns false is not asked again within the same
  // entry on this JavaScriptCore, so the script would run on unchecked.
  static bool ShouldTerminate(JSContextRef, void* context) {
    static_cast<ScriptRuntime::Context*>(context)->stopped = true;
    return true;
  }

  static double LimitSeconds(const ScriptRuntime* runtime) {
    return foundation::DurationToSeconds(runtime->options_.executionTimeLimit);
  }
  static int64_t LimitMilliseconds(const ScriptRuntime* runtime) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               runtime->options_.executionTimeLimit)
        .count();
  }

  // unhandledRejection(promise, reason): an error thrown in a reaction, or a
  // rejection no handler took.
  static JSValueRef UnhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                       const JSValueRef argv[], JSValueRef*) {
    if (tRuntime) {
      Report(tRuntime, ctx, argc >= 2 ? argv[1] : JSValueMakeUndefined(ctx),
             "Unhandled promise rejection: ");
    }
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef Call(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef*) {
    if (!tRuntime || argc < 3 || !JSValueIsString(ctx, argv[0]) ||
        !JSValueIsString(ctx, argv[1]) || !JSValueIsString(ctx, argv[2])) {
      Log(LogLevel::kError, "malformed native call from the script");
      return JSValueMakeUndefined(ctx);
    }
    std::string module = ToString(ctx, argv[0]);
    std::string method = ToString(ctx, argv[1]);
    std::optional<Value> args = Value::ParseJson(ToString(ctx, argv[2]));
    if (!args) {
      Log(LogLevel::kError, "arguments of " + module + "." + method + " are not JSON");
      return JSValueMakeUndefined(ctx);
    }
    if (auto b = tRuntime->bridge_.lock()) b->callMethod(module, method, *args);
    return JSValueMakeUndefined(ctx);
  }

  // createTimer(id, milliseconds, repeats) and deleteTimer(id).
  static JSValueRef CreateTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef*) {
    if (tRuntime && tRuntime->timers_ && argc >= 3 && JSValueIsNumber(ctx, argv[0])) {
      double id = JSValueToNumber(ctx, argv[0], nullptr);
      double ms = JSValueIsNumber(ctx, argv[1]) ? JSValueToNumber(ctx, argv[1], nullptr) : 0;
      tRuntime->timers_->create(Value(id).toInt64().value_or(0), ms,
                                JSValueToBoolean(ctx, argv[2]));
    }
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef DeleteTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef*) {
    if (tRuntime && tRuntime->timers_ && argc >= 1 && JSValueIsNumber(ctx, argv[0])) {
      tRuntime->timers_->remove(Value(JSValueToNumber(ctx, argv[0], nullptr)).toInt64().value_or(0));
    }
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef LogLine(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                            const JSValueRef argv[], JSValueRef*) {
    if (argc >= 2) {
      // Any number may come (NaN, huge): compare, never convert.
      double level = JSValueToNumber(ctx, argv[0], nullptr);
      LogLevel l = level >= 3 ? LogLevel::kError : level >= 2 ? LogLevel::kWarning : LogLevel::kInfo;
      Log(l, "script: " + ToString(ctx, argv[1]));
    }
    return JSValueMakeUndefined(ctx);
  }
};

ScriptRuntime::ScriptRuntime(std::shared_ptr<Bridge> bridge, ScriptRuntimeOptions options)
    : bridge_(bridge), options_(std::move(options)), context_(std::make_unique<Context>()) {
  FOUNDATION_CHECK(options_.executionTimeLimit > foundation::Duration::zero());
}

std::shared_ptr<ScriptRuntime> ScriptRuntime::Start(const std::shared_ptr<Bridge>& bridge,
                                                    ScriptRuntimeOptions options) {
  // The script thread cannot end itself from inside one of its tasks: when it
  // lets go of the last reference, another thread destroys the runtime.
  std::shared_ptr<ScriptRuntime> runtime(
      new ScriptRuntime(bridge, std::move(options)),
      [](ScriptRuntime* r) {
        if (r->isScriptThread()) {
          foundation::Queue::Global()->async([r] { delete r; });
        } else {
          delete r;
        }
      });
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> started = ready->get_future();
  runtime->thread_ = std::thread([raw = runtime.get(), ready] { raw->run(ready); });
  started.wait();
  bridge->setScriptSink(runtime);
  return runtime;
}

ScriptRuntime::~ScriptRuntime() {
  invalidate();
  // Also when the stop came from the script thread itself.
  if (thread_.joinable()) thread_.join();
}

void ScriptRuntime::run(std::shared_ptr<std::promise<void>> ready) {
  tRuntime = this;
  loop_ = foundation::RunLoop::Current();
  frameDriver_ = std::make_unique<FrameUpdateDriver>(loop_, options_.frameClockFactory);
  timers_ = std::make_shared<ScriptTimers>(frameDriver_.get(), [this](int64_t id) {
    callGlobalNow("callTimer", {Value(id).toJsonText()});
  });
  frameDriver_->addObserver(timers_);
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  context_->ctx = ctx;
  // Before the first evaluation: the watchdog is reliable only when set then.
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx), RuntimeAccess::LimitSeconds(this),
                                      &RuntimeAccess::ShouldTerminate, context_.get());
  context_->rejectionHandler = JsProtected(
      ctx, JSObjectMakeFunctionWithCallback(ctx, nullptr, &RuntimeAccess::UnhandledRejection));
  JSValueRef rejectionError = nullptr;
  JSGlobalContextSetUnhandledRejectionCallback(
      ctx, JSValueToObject(ctx, context_->rejectionHandler.get(), nullptr), &rejectionError);
  if (rejectionError) Log(LogLevel::kError, "cannot watch for unhandled promise rejections");
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef native = JSObjectMake(ctx, nullptr, nullptr);
  auto define = [&](JSObjectRef object, const char* name, JSValueRef value) {
    JsString key(name);
    JSObjectSetProperty(ctx, object, key.get(), value, kJSPropertyAttributeReadOnly, nullptr);
  };
  auto function = [&](const char* name, JSObjectCallAsFunctionCallback cb) {
    JsString key(name);
    define(native, name, JSObjectMakeFunctionWithCallback(ctx, key.get(), cb));
  };
  function("call", &RuntimeAccess::Call);
  function("log", &RuntimeAccess::LogLine);
  function("createTimer", &RuntimeAccess::CreateTimer);
  function("deleteTimer", &RuntimeAccess::DeleteTimer);
  std::string config = "[]";
  if (auto b = bridge_.lock()) config = b->moduleConfig().toJsonText();
  JsString configText(config);
  define(native, "config", JSValueMakeString(ctx, configText.get()));
  define(global, "__corvaneNative", native);
  ready->set_value();
  evaluate(kPrelude, "corvane-prelude.js");
  // Sleeps until a task, a timer or the stop; stop() wakes the loop.
  while (!stopping_) loop_->runFor(kForever);
  // Run what was handed over before the stop, then drop the context.
  loop_->runPending();
  frameDriver_->invalidate();
  frameDriver_.reset();
  timers_.reset();
  context_->rejectionHandler.reset();
  JSGlobalContextRelease(ctx);
  context_->ctx = nullptr;
  tRuntime = nullptr;
}

bool ScriptRuntime::isScriptThread() const { return tRuntime == this; }

void ScriptRuntime::perform(std::function<void()> task) {
  if (stopping_ || !loop_) return;
  loop_->perform(std::move(task));
}

void ScriptRuntime::evaluate(std::string source, std::string sourceURL) {
  auto run = [this, source = std::move(source), sourceURL = std::move(sourceURL)] {
    JSContextRef ctx = context_->ctx;
    if (!ctx) return;
    JsString script(source);
    JsString url(sourceURL);
    RuntimeAccess::Enter(this, [&](JSValueRef* exception) {
      JSEvaluateScript(ctx, script.get(), nullptr, url.get(), 1, exception);
    });
  };
  if (isScriptThread()) {
    run();
  } else {
    perform(std::move(run));
  }
}

void ScriptRuntime::loadBundle(const std::string& url, std::function<void(bool)> done) {
  std::string path = url.rfind("file://", 0) == 0 ? url.substr(7) : url;
  std::string error;
  std::optional<std::string> source = foundation::ReadFile(path, &error);
  if (!source) {
    Log(LogLevel::kError, "cannot load the bundle: " + error);
    if (done) done(false);
    return;
  }
  evaluate(std::move(*source), url);
  if (done) perform([done] { done(true); });
}

void ScriptRuntime::runApplication(const std::string& component, Value initialProps,
                                   int64_t rootTag) {
  Value params = foundation::MakeDictionary(
      {{"initialProps", initialProps.isNull() ? Value::NewDictionary() : initialProps},
       {"rootTag", rootTag}});
  callGlobal("runApplication", {Value(component).toJsonText(), params.toJsonText()});
}

void ScriptRuntime::invokeCallback(int64_t id, Value args) {
  callGlobal("invokeCallback", {Value(id).toJsonText(), args.toJsonText()});
}

void ScriptRuntime::emitEvent(const std::string& module, const std::string& event, Value body) {
  callGlobal("emitEvent",
             {Value(module).toJsonText(), Value(event).toJsonText(), body.toJsonText()});
}

void ScriptRuntime::dispatchViewEvent(int64_t tag, const std::string& name, Value body) {
  callGlobal("dispatchViewEvent",
             {Value(tag).toJsonText(), Value(name).toJsonText(), body.toJsonText()});
}

// Calls __corvane.<function> with JSON-encoded arguments on the script thread.
void ScriptRuntime::callGlobal(const char* function, std::vector<std::string> jsonArgs) {
  perform([this, function, jsonArgs = std::move(jsonArgs)] { callGlobalNow(function, jsonArgs); });
}

void ScriptRuntime::callGlobalNow(const char* function, const std::vector<std::string>& jsonArgs) {
  JSContextRef ctx = context_->ctx;
  if (!ctx) return;
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JsString corvaneName("__corvane");
  JSValueRef corvane = JSObjectGetProperty(ctx, global, corvaneName.get(), nullptr);
  if (!corvane || !JSValueIsObject(ctx, corvane)) return;
  JSObjectRef object = JSValueToObject(ctx, corvane, nullptr);
  JsString name(function);
  JSValueRef fn = JSObjectGetProperty(ctx, object, name.get(), nullptr);
  if (!fn || !JSValueIsObject(ctx, fn)) return;
  // Making one argument may collect the ones made before it: each stays
  // protected until the call has returned.
  std::vector<JsProtected> held;
  std::vector<JSValueRef> args;
  held.reserve(jsonArgs.size());
  for (const std::string& json : jsonArgs) {
    JsString text(json);
    JSValueRef v = JSValueMakeFromJSONString(ctx, text.get());
    held.emplace_back(ctx, v ? v : JSValueMakeNull(ctx));
    args.push_back(held.back().get());
  }
  RuntimeAccess::Enter(this, [&](JSValueRef* exception) {
    JSObjectCallAsFunction(ctx, JSValueToObject(ctx, fn, nullptr), object, args.size(),
                           args.data(), exception);
  });
}

void ScriptRuntime::invalidate() {
  if (stopping_.exchange(true)) return;
  if (auto b = bridge_.lock(); b && b->scriptSink().get() == this) b->setScriptSink({});
  if (loop_) loop_->stop();
  // The script thread cannot wait for itself; the destructor joins it then.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScriptRuntime::report(ScriptException exception) {
  Log(LogLevel::kError, "script exception: " + exception.message + "\n" + exception.stack);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++exceptionCount_;
    exceptions_.push_back(exception);
    if (exceptions_.size() > kKeptExceptions) exceptions_.pop_front();
  }
  if (options_.onException) options_.onException(exception);
}

std::vector<ScriptException> ScriptRuntime::exceptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {exceptions_.begin(), exceptions_.end()};
}

size_t ScriptRuntime::exceptionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exceptionCount_;
}

}  // namespace bridge
