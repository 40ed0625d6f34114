#include "platform/bridge/crossing.h"

#include <string.h>

#include <mutex>

#include "platform/bridge/js_handles.h"

namespace bridge {
namespace {

std::mutex& ObserverMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<void(std::u16string_view)>& Observer() {
  static auto* f = new std::function<void(std::u16string_view)>();
  return *f;
}

foundation::JsonOptions Options(const CrossingLimits& limits) {
  foundation::JsonOptions options;
  options.maxBytes = limits.maxBytes;
  options.maxDepth = limits.maxDepth;
  options.scriptNumbers = true;
  return options;
}

}  // namespace

void SetCrossingTextObserverForTesting(std::function<void(std::u16string_view)> observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
}

std::optional<Value> ValueFromScript(JSContextRef ctx, JSValueRef value,
                                     const CrossingLimits& limits, std::string* error,
                                     bool wipeText) {
  JSValueRef exception = nullptr;
  JsString text(JSValueCreateJSONString(ctx, value, 0, &exception));
  if (exception) {
    // A cycle, a BigInt, or a toJSON that threw.
    JsString reason(JSValueToStringCopy(ctx, exception, nullptr));
    if (error) *error = reason.utf8();
    return std::nullopt;
  }
  if (!text.get()) return Value();  // undefined or a function: nothing to send
  const auto* units = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(text.get()));
  const std::u16string_view json(units, JSStringGetLength(text.get()));
  std::optional<Value> read = foundation::ReadJson(json, Options(limits), error);
  // The text is this crossing's own string, released right after: zeroing
  // it leaves no copy of the secret behind in freed memory.
  if (wipeText) explicit_bzero(const_cast<char16_t*>(units), json.size() * sizeof(char16_t));
  {
    std::lock_guard<std::mutex> lock(ObserverMutex());
    if (Observer()) Observer()(json);
  }
  return read;
}

std::optional<std::string> ScriptTextOf(const Value& value, const CrossingLimits& limits,
                                        std::string* error) {
  std::string text;
  if (!foundation::WriteJson(value, &text, Options(limits), error)) return std::nullopt;
  return text;
}

JSValueRef ScriptValueOf(JSContextRef ctx, const std::string& text) {
  // Our own text: valid UTF-8 without a NUL (the writer escapes it), so it
  // needs no cleaning on the way.
  JsString string(JSStringCreateWithUTF8CString(text.c_str()));
  return JSValueMakeFromJSONString(ctx, string.get());
}

Value CrossingError(const char* code, std::string message) {
  return foundation::MakeDictionary({{"code", code}, {"message", std::move(message)}});
}

}  // namespace bridge
