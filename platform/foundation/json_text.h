#pragma once

// JSON text to and from Value, in dictionary insertion order both ways, with
// bounds on size and nesting. The reader takes UTF-8 or UTF-16 (the script's
// strings); lone surrogates, escaped or raw, and invalid UTF-8 become U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace foundation {

struct JsonOptions {
  static constexpr size_t kDefaultMaxBytes = size_t{32} << 20;

  // Reading: every number is a double, as the script's are, written in its
  // shortest form (2^63 as 9223372036854776000); one with an integral value
  // reads as int64, or uint64 above that range. Otherwise integer text reads
  // exactly.
  bool scriptNumbers = false;

  // Text longer than this (in UTF-8 bytes) is refused, read or written; it
  // also bounds the writer's work on containers that share children.
  size_t maxBytes = kDefaultMaxBytes;
  // Containers may nest this many levels; one more is refused.
  int maxDepth = Value::kMaxDepth;
  // Writing only: a container nested deeper is written as null instead of
  // refusing the whole value (as deepCopy cuts it off). A cycle then ends
  // there too, instead of being refused.
  bool cutOffTooDeep = false;
};

// nullopt, with the reason in `error`, when the text is not JSON, is too
// long or nests too deeply. Numbers without a fraction or exponent read as
// int64 when they fit, then uint64, else double (but see scriptNumbers).
std::optional<Value> ReadJson(std::string_view text, const JsonOptions& options = {},
                              std::string* error = nullptr);
std::optional<Value> ReadJson(std::u16string_view text, const JsonOptions& options = {},
                              std::string* error = nullptr);

// UTF-16 (the script's strings) as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

// Appends the value's text to `out`. False, with the reason in `error` and
// `out` as it was, for a cycle, nesting too deep or text too long.
// Non-finite doubles are written as null; integral doubles keep a ".0" so
// they read back as doubles.
bool WriteJson(const Value& value, std::string* out, const JsonOptions& options = {},
               std::string* error = nullptr);

// The length of valid UTF-8 `text` written by WriteJson as a string, quotes
// included.
size_t JsonStringLength(std::string_view text);

}  // namespace foundation
