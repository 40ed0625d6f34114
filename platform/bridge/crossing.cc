#include "platform/bridge/crossing.h"

#include "platform/bridge/js_handles.h"

namespace bridge {
namespace {

foundation::JsonOptions Options(const CrossingLimits& limits) {
  foundation::JsonOptions options;
  options.maxBytes = limits.maxBytes;
  options.maxDepth = limits.maxDepth;
  options.scriptNumbers = true;
  return options;
}

}  // namespace

std::optional<Value> ValueFromScript(JSContextRef ctx, JSValueRef value,
                                     const CrossingLimits& limits, std::string* error) {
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
  return foundation::ReadJson(std::u16string_view(units, JSStringGetLength(text.get())),
                              Options(limits), error);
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
