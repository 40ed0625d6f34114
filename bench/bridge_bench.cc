// The script bridge's crossings, each against a baseline in the same run:
// a call from the script with a 1 KB argument and an event to the script
// with a 1 KB body (against a bare JSObjectCallAsFunction round trip), and a
// 10,000-row update crossing into native Values (against jsoncpp parsing
// the same text). The update is also measured the other way the crossing
// could work, walking the script value through the C API, which is how the
// JSON text path was chosen.

#include <JavaScriptCore/JavaScript.h>
#include <json/json.h>

#include <cmath>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/bridge/crossing.h"
#include "platform/bridge/js_handles.h"

namespace {

using bridge::CrossingLimits;
using bridge::JsProtected;
using bridge::JsString;
using foundation::Value;

const char kScript[] = R"JS(
  function message(i, contentLength) {
    return {
      id: String(381234567890123456 + i), channel_id: '81384788765712384',
      author: {id: '53908232506183680', username: 'user' + i, discriminator: '0001',
               avatar: 'a_9f' + i},
      content: ('hello \ud83d\ude00 ' + i + ' ').repeat(contentLength),
      timestamp: '2017-07-11T17:27:07.299000+00:00', edited_timestamp: null,
      tts: false, pinned: false, type: 0, nonce: i * 7
    };
  }
  var listeners = {'Bench\u0000tick': [function (body) { last = body; }]};
  var last = null;
  function emit(module, event, body) {
    var list = listeners[module + '\u0000' + event];
    for (var i = 0; i < list.length; i++) list[i](body);
  }
  var argument = message(1, 54);
  var rows = [];
  for (var i = 0; i < 10000; i++) rows.push(message(i, 1));
  function callCrossing(arg) { native.cross('Bench', 'call', [arg]); }
  function callBare(arg) { native.bare('Bench', 'call', [arg]); }
)JS";

// The script side: one context with the bench's script loaded.
class Script {
 public:
  Script() : ctx_(JSGlobalContextCreate(nullptr)) {
    JSObjectRef native = JSObjectMake(ctx_, nullptr, nullptr);
    Define(native, "cross", &Cross);
    Define(native, "bare", &Bare);
    JsString name("native");
    JSObjectSetProperty(ctx_, JSContextGetGlobalObject(ctx_), name.get(), native,
                        kJSPropertyAttributeNone, nullptr);
    JsString source(kScript);
    JSValueRef exception = nullptr;
    JSEvaluateScript(ctx_, source.get(), nullptr, nullptr, 1, &exception);
    if (exception) std::abort();
  }
  ~Script() { JSGlobalContextRelease(ctx_); }

  JSGlobalContextRef ctx() const { return ctx_; }
  JSValueRef global(const char* name) const {
    JsString key(name);
    return JSObjectGetProperty(ctx_, JSContextGetGlobalObject(ctx_), key.get(), nullptr);
  }
  JSObjectRef function(const char* name) const {
    return JSValueToObject(ctx_, global(name), nullptr);
  }
  // JSON.stringify's text of a global, as UTF-8.
  std::string json(const char* name) const {
    JsString text(JSValueCreateJSONString(ctx_, global(name), 0, nullptr));
    return text.utf8();
  }

 private:
  void Define(JSObjectRef object, const char* name, JSObjectCallAsFunctionCallback cb) {
    JsString key(name);
    JSObjectSetProperty(ctx_, object, key.get(), JSObjectMakeFunctionWithCallback(ctx_, key.get(), cb),
                        kJSPropertyAttributeNone, nullptr);
  }

  // What the runtime's native call does before handing the call to the
  // bridge: the arguments cross into a Value.
  static JSValueRef Cross(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef*) {
    std::string error;
    std::optional<Value> args = bridge::ValueFromScript(ctx, argv[2], CrossingLimits{}, &error);
    benchmark::DoNotOptimize(args);
    return JSValueMakeUndefined(ctx);
  }
  static JSValueRef Bare(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef*) {
    benchmark::DoNotOptimize(argv[2]);
    return JSValueMakeUndefined(ctx);
  }

  JSGlobalContextRef ctx_;
};

Script& TheScript() {
  static auto* script = new Script();
  return *script;
}

// The alternative crossing: the script value walked through the C API,
// with the same outcome for this data (what JSON.stringify leaves out is
// left out, numbers as in crossing.h).
Value Walk(JSContextRef ctx, JSValueRef v) {
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeBoolean:
      return Value(JSValueToBoolean(ctx, v));
    case kJSTypeNumber: {
      double d = JSValueToNumber(ctx, v, nullptr);
      if (!std::isfinite(d)) return Value();
      if (d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
        return Value(static_cast<int64_t>(d));
      }
      return Value(d);
    }
    case kJSTypeString: {
      JsString s(JSValueToStringCopy(ctx, v, nullptr));
      return Value(s.utf8());
    }
    case kJSTypeObject: {
      JSObjectRef object = JSValueToObject(ctx, v, nullptr);
      if (JSValueIsArray(ctx, v)) {
        JsString lengthName("length");
        double length = JSValueToNumber(
            ctx, JSObjectGetProperty(ctx, object, lengthName.get(), nullptr), nullptr);
        Value out = Value::NewArray();
        for (unsigned i = 0; i < length; ++i) {
          out.array()->push_back(Walk(ctx, JSObjectGetPropertyAtIndex(ctx, object, i, nullptr)));
        }
        return out;
      }
      if (JSObjectIsFunction(ctx, object)) return Value();
      Value out = Value::NewDictionary();
      JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
      size_t count = JSPropertyNameArrayGetCount(names);
      for (size_t i = 0; i < count; ++i) {
        JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
        JSValueRef item = JSObjectGetProperty(ctx, object, name, nullptr);
        if (JSValueIsUndefined(ctx, item) ||
            (JSValueIsObject(ctx, item) &&
             JSObjectIsFunction(ctx, JSValueToObject(ctx, item, nullptr)))) {
          continue;
        }
        JsString key(JSStringRetain(name));
        out.dictionary()->set(key.utf8(), Walk(ctx, item));
      }
      JSPropertyNameArrayRelease(names);
      return out;
    }
    default:
      return Value();
  }
}

void CallWithCrossing(benchmark::State& state, const char* function) {
  Script& script = TheScript();
  JSObjectRef fn = script.function(function);
  JsProtected argument(script.ctx(), script.global("argument"));
  JSValueRef args[] = {argument.get()};
  for (auto _ : state) {
    JSObjectCallAsFunction(script.ctx(), fn, nullptr, 1, args, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.json("argument").size()));
}

void BM_CallFromScript(benchmark::State& state) { CallWithCrossing(state, "callCrossing"); }
void BM_CallFromScriptBare(benchmark::State& state) { CallWithCrossing(state, "callBare"); }

// An event as the runtime sends it: the body's text made on the sender's
// side, read by the script's parser, handed to the listeners.
void BM_EventToScript(benchmark::State& state) {
  Script& script = TheScript();
  JSContextRef ctx = script.ctx();
  JSObjectRef emit = script.function("emit");
  Value body = *Value::ParseJson(script.json("argument"));
  JsString module("Bench"), event("tick");
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::string> text = bridge::ScriptTextOf(body, CrossingLimits{}, nullptr);
    bytes = text->size();
    JsProtected held(ctx, bridge::ScriptValueOf(ctx, *text));
    JSValueRef args[] = {JSValueMakeString(ctx, module.get()), JSValueMakeString(ctx, event.get()),
                         held.get()};
    JSObjectCallAsFunction(ctx, emit, nullptr, 3, args, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EventToScriptBare(benchmark::State& state) {
  Script& script = TheScript();
  JSContextRef ctx = script.ctx();
  JSObjectRef emit = script.function("emit");
  JsProtected body(ctx, script.global("argument"));
  JsString module("Bench"), event("tick");
  for (auto _ : state) {
    JSValueRef args[] = {JSValueMakeString(ctx, module.get()), JSValueMakeString(ctx, event.get()),
                         body.get()};
    JSObjectCallAsFunction(ctx, emit, nullptr, 3, args, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.json("argument").size()));
}

void RowsCase(benchmark::State& state, int kind) {
  Script& script = TheScript();
  JSContextRef ctx = script.ctx();
  JsProtected rows(ctx, script.global("rows"));
  std::string text = script.json("rows");
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // The first pass pays for the script engine's warm-up; untimed.
  for (bool warm = true; auto _ : state) {
    if (warm) {
      state.PauseTiming();
      benchmark::DoNotOptimize(bridge::ValueFromScript(ctx, rows.get(), CrossingLimits{}, nullptr));
      benchmark::DoNotOptimize(Walk(ctx, rows.get()));
      state.ResumeTiming();
      warm = false;
    }
    switch (kind) {
      case 0: {  // JSON.stringify, then our reader over its UTF-16
        std::optional<Value> v = bridge::ValueFromScript(ctx, rows.get(), CrossingLimits{}, nullptr);
        benchmark::DoNotOptimize(v);
        break;
      }
      case 1: {  // the walk through the C API
        Value v = Walk(ctx, rows.get());
        benchmark::DoNotOptimize(v);
        break;
      }
      case 2: {  // our reader alone, over the UTF-8 text
        std::optional<Value> v = foundation::ReadJson(text);
        benchmark::DoNotOptimize(v);
        break;
      }
      case 3: {  // jsoncpp over the same text
        Json::Value v;
        reader->parse(text.data(), text.data() + text.size(), &v, nullptr);
        benchmark::DoNotOptimize(v);
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RowsJsonCrossing(benchmark::State& state) { RowsCase(state, 0); }
void BM_RowsWalkCrossing(benchmark::State& state) { RowsCase(state, 1); }
void BM_RowsOurReader(benchmark::State& state) { RowsCase(state, 2); }
void BM_RowsJsoncpp(benchmark::State& state) { RowsCase(state, 3); }

BENCHMARK(BM_CallFromScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallFromScriptBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventToScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventToScriptBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowsJsonCrossing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsWalkCrossing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsOurReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsJsoncpp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_CallFromScript", "BM_CallFromScriptBare"},
       {"BM_EventToScript", "BM_EventToScriptBare"},
       {"BM_RowsJsonCrossing", "BM_RowsJsoncpp"},
       {"BM_RowsWalkCrossing", "BM_RowsJsoncpp"},
       {"BM_RowsWalkCrossing", "BM_RowsJsonCrossing"},
       {"BM_RowsOurReader", "BM_RowsJsoncpp"}});
}
