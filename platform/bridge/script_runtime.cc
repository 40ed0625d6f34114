#include "platform/bridge/script_runtime.h"

#include <JavaScriptCore/JavaScript.h>

#include <cstdlib>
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

// How often a running entry is asked whether to stop (in the script
// thread's CPU time): bounds how long invalidation waits for the script.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

// JavaScriptCore's time limit interrupts the script by a signal, which does
// not reach a loop once the optimizing tier has compiled it: a function
// stuck more than a few times would run on for ever, and invalidation would
// wait for it. Polling traps are checked in compiled loops too. The setting
// is read from the environment once, when JavaScriptCore starts, and setenv
// is safe only while no other thread runs: so here, at program start, and a
// value already set is left alone.
[[maybe_unused]] const int kUsePollingTraps = setenv("JSC_usePollingTraps", "1", 0);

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
  explicit Context(const ScriptRuntime* r) : runtime(r) {}
  const ScriptRuntime* const runtime;
  JSGlobalContextRef ctx = nullptr;
  JsProtected rejectionHandler;
  // The script thread's CPU time when the current entry began.
  foundation::Duration entryStart{};
  // Set by the time-limit callback during the current entry.
  bool stopped = false;
  bool stoppedByInvalidation = false;
  // Entries refused once the runtime was stopping.
  size_t dropped = 0;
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
    // A syntax error is thrown before any of its code runs, so it has no
    // stack: its place is in its own "sourceURL", "line" and "column".
    if (e.stack.empty()) {
      std::string line = Property(ctx, exception, "line");
      if (!line.empty()) {
        std::string column = Property(ctx, exception, "column");
        e.stack = Property(ctx, exception, "sourceURL") + ":" + line + (column.empty() ? "" : ":" + column);
      }
    }
    runtime->report(std::move(e));
  }

  // Every entry into the script goes through here: arms the time limit,
  // reports what the entry threw or that it was stopped, and ends the
  // bridge's batch. Promise reactions run before `call` returns.
  static void Enter(ScriptRuntime* runtime, const std::function<void(JSValueRef*)>& call) {
    ScriptRuntime::Context& c = *runtime->context_;
    if (Dropped(runtime)) return;
    // Re-armed on every entry, so a stop in one entry never leaves the next
    // unguarded.
    c.stopped = false;
    c.stoppedByInvalidation = false;
    c.entryStart = foundation::ThreadCpuTime();
    Arm(c, runtime->options_.executionTimeLimit);
    JSValueRef exception = nullptr;
    call(&exception);
    if (c.stopped) {
      // A stop inside a promise reaction returns no exception here and
      // leaves the termination pending, to be thrown at the next entry: an
      // empty evaluation takes it.
      JsString empty("");
      JSValueRef pending = nullptr;
      JSEvaluateScript(c.ctx, empty.get(), nullptr, nullptr, 1, &pending);
      if (c.stoppedByInvalidation) {
        Log(LogLevel::kInfo, "script stopped by invalidation");
      } else {
        runtime->report({"script stopped after " + std::to_string(LimitMilliseconds(runtime)) +
                             " ms",
                         ""});
      }
    } else if (exception) {
      Report(runtime, c.ctx, exception);
    }
    if (auto b = runtime->bridge_.lock()) b->batchDidComplete();
  }

  // Once the runtime is stopping, nothing enters the script again; counted
  // for the one log line at the end.
  static bool Dropped(ScriptRuntime* runtime) {
    if (!runtime->stopping_) return false;
    ++runtime->context_->dropped;
    return true;
  }

  // Asks again after kStopPoll, or when the limit is reached if sooner.
  static void Arm(ScriptRuntime::Context& c, foundation::Duration left) {
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(c.ctx),
                                        foundation::DurationToSeconds(std::min<foundation::Duration>(
                                            left, kStopPoll)),
                                        &ShouldTerminate, &c);
  }

  // Called on the script thread while an entry runs, each time the armed
  // time has passed. A callback that returns false without arming again is
  // not asked again within the entry on this JavaScriptCore: it arms again.
  static bool ShouldTerminate(JSContextRef, void* context) {
    auto& c = *static_cast<ScriptRuntime::Context*>(context);
    if (c.runtime->stopping_) {
      c.stopped = c.stoppedByInvalidation = true;
      return true;
    }
    foundation::Duration left =
        c.runtime->options_.executionTimeLimit - (foundation::ThreadCpuTime() - c.entryStart);
    if (left <= foundation::Duration::zero()) {
      c.stopped = true;
      return true;
    }
    Arm(c, left);
    return false;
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

  // call(module, method, args): undefined once the call is on its way, else
  // the error {code, message} for the script to settle the call with.
  static JSValueRef Call(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef*) {
    if (!tRuntime || argc < 3 || !JSValueIsString(ctx, argv[0]) ||
        !JSValueIsString(ctx, argv[1])) {
      Log(LogLevel::kError, "malformed native call from the script");
      return MakeError(ctx, kCallRefusedCode, "malformed native call");
    }
    std::string module = ToString(ctx, argv[0]);
    std::string method = ToString(ctx, argv[1]);
    std::string error;
    auto b = tRuntime->bridge_.lock();
    const bool secret = b && b->methodCarriesSecrets(module, method);
    std::optional<Value> args =
        ValueFromScript(ctx, argv[2], tRuntime->options_.crossingLimits, &error, secret);
    if (!args) {
      // The reason, never the values.
      std::string message = "arguments of " + module + "." + method + " cannot cross: " + error;
      Log(LogLevel::kError, message);
      return MakeError(ctx, kCannotCrossCode, message);
    }
    if (!b) return MakeError(ctx, kCallRefusedCode, "the bridge is gone");
    if (!b->callMethod(module, method, *args, &error)) {
      return MakeError(ctx, kCallRefusedCode, error);
    }
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef MakeError(JSContextRef ctx, const char* code, const std::string& message) {
    JSObjectRef error = JSObjectMake(ctx, nullptr, nullptr);
    for (auto [name, text] : {std::pair<const char*, std::string_view>{"code", code},
                              {"message", message}}) {
      JsString key(name), value(text);
      JSObjectSetProperty(ctx, error, key.get(), JSValueMakeString(ctx, value.get()),
                          kJSPropertyAttributeNone, nullptr);
    }
    return error;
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

  // reportException(error): one a prelude loop caught so the loop goes on.
  static JSValueRef ReportException(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                    const JSValueRef argv[], JSValueRef*) {
    if (tRuntime) Report(tRuntime, ctx, argc >= 1 ? argv[0] : JSValueMakeUndefined(ctx));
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
    : bridge_(bridge), options_(std::move(options)), context_(std::make_unique<Context>(this)) {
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
  RuntimeAccess::Arm(*context_, options_.executionTimeLimit);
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
  function("reportException", &RuntimeAccess::ReportException);
  std::string config = "[]";
  if (auto b = bridge_.lock()) config = b->moduleConfig().toJsonText();
  JsString configText(config);
  define(native, "config", JSValueMakeString(ctx, configText.get()));
  define(global, "__corvaneNative", native);
  ready->set_value();
  evaluate(kPrelude, "corvane-prelude.js");
  // Sleeps until a task, a timer or the stop; stop() wakes the loop.
  while (!stopping_) loop_->runFor(kForever);
  // What was handed over but not run yet is dropped, not run: each entry
  // could run up to the limit while invalidation waits.
  size_t dropped = context_->dropped + loop_->discardTasks();
  if (dropped || timers_->count()) {
    Log(LogLevel::kInfo, "script runtime invalidated: dropped " + std::to_string(dropped) +
                             " queued calls and " + std::to_string(timers_->count()) + " timers");
  }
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
  std::string error;
  std::optional<std::string> text = ScriptTextOf(params, options_.crossingLimits, &error);
  if (!text) {
    Log(LogLevel::kError, "initial properties of " + component + " cannot cross: " + error);
    return;
  }
  callGlobal("runApplication", {Value(component).toJsonText(), std::move(*text)});
}

// Converted on the caller's thread, so a large reply or event costs the
// script thread only the parse.
void ScriptRuntime::invokeCallback(int64_t id, Value args) {
  std::string error;
  std::optional<std::string> text = ScriptTextOf(args, options_.crossingLimits, &error);
  if (!text) {
    failCallback(id, "reply cannot cross: " + error);
    return;
  }
  callGlobal("invokeCallback", {Value(id).toJsonText(), std::move(*text)});
}

void ScriptRuntime::failCallback(int64_t id, const std::string& message) {
  Log(LogLevel::kError, "callback " + std::to_string(id) + ": " + message);
  callGlobal("failCallback",
             {Value(id).toJsonText(), CrossingError(kCannotCrossCode, message).toJsonText()});
}

void ScriptRuntime::emitEvent(const std::string& module, const std::string& event, Value body) {
  std::string error;
  std::optional<std::string> text = ScriptTextOf(body, options_.crossingLimits, &error);
  if (!text) {
    Log(LogLevel::kError,
        "event \"" + event + "\" of " + module + " cannot cross: " + error + "; dropped");
    return;
  }
  callGlobal("emitEvent", {Value(module).toJsonText(), Value(event).toJsonText(), std::move(*text)});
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
  if (!ctx || RuntimeAccess::Dropped(this)) return;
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
    JSValueRef v = ScriptValueOf(ctx, json);
    if (!v) {
      // Our writer's text always parses; should the script's parser still
      // refuse it, a callback must hear of it.
      if (std::string_view(function) == "invokeCallback") {
        Value error = CrossingError(kCannotCrossCode, "reply cannot cross: unreadable");
        callGlobalNow("failCallback", {jsonArgs[0], error.toJsonText()});
      } else {
        Log(LogLevel::kError, std::string("the script cannot read the values of ") + function);
      }
      return;
    }
    held.emplace_back(ctx, v);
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
  // A script that throws on every frame or event must not fill the log.
  exceptionLog_.log(LogLevel::kError,
                    "script exception: " + exception.message + "\n" + exception.stack);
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
