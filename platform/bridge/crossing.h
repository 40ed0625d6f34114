#pragma once

// How values cross between the script and native code, shared by the
// runtime and the test driver. Script to native: the text JSON.stringify
// writes (what it leaves out is absent, NaN and the infinities are null),
// read in order straight from its UTF-16. Native to script: our own text in
// insertion order, read by the script's JSON parser. Numbers are the
// script's doubles on the way back. Lone surrogates become
// U+FFFD; each crossing is bounded in size and nesting, and a value that
// cannot cross is refused with a reason, never cut short.

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/json_text.h"
#include "platform/foundation/value.h"

namespace bridge {

using foundation::Value;

// Bounds on one crossing: a call's arguments array, a callback's arguments
// array, an event body. The outermost array counts as a level.
struct CrossingLimits {
  size_t maxBytes = foundation::JsonOptions::kDefaultMaxBytes;  // of JSON text
  int maxDepth = Value::kMaxDepth;
};

// Codes of the errors the script gets for a call that was not made: its
// values cannot cross, or the bridge refuses it (no such module or method,
// the bridge is gone).
inline constexpr char kCannotCrossCode[] = "E_CANNOT_CROSS";
inline constexpr char kCallRefusedCode[] = "E_CALL_REFUSED";

// The script value as native code sees it. Script thread (or under the lock
// of the context's group).
// With `wipeText` (a call to a method that carries secrets) the crossing's
// JSON text is zeroed once read.
std::optional<Value> ValueFromScript(JSContextRef ctx, JSValueRef value,
                                     const CrossingLimits& limits, std::string* error,
                                     bool wipeText = false);

// Test hook: sees each script-to-native crossing's text once the crossing is
// done with it. nullptr removes it.
void SetCrossingTextObserverForTesting(std::function<void(std::u16string_view)> observer);

// The JSON text of a native value for the script. Any thread.
std::optional<std::string> ScriptTextOf(const Value& value, const CrossingLimits& limits,
                                        std::string* error);

// The script value of that text, or null when the script's parser refuses it.
JSValueRef ScriptValueOf(JSContextRef ctx, const std::string& text);

// {code, message}, the form a promise rejects with and a callback gets as
// its error.
Value CrossingError(const char* code, std::string message);

}  // namespace bridge
