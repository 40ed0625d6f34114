// foundation::ReadJson over arbitrary text, through both entries: the bytes
// as UTF-8, and the same bytes as UTF-16 code units (pairs, little end
// first, lone surrogates and all). What reads stays inside the bounds it was
// read with, writes back to text that reads to an equal value, and the two
// entries agree on the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/json_text.h"
#include "platform/foundation/value.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using foundation::JsonOptions;
using foundation::Value;

// Containers nested in `v`: 0 for a scalar, 1 for a flat container.
int Depth(const Value& v) {
  int inner = 0;
  if (const foundation::Array* a = v.array()) {
    for (const Value& item : *a) inner = std::max(inner, Depth(item));
  } else if (const foundation::Dictionary* d = v.dictionary()) {
    for (const auto& [key, item] : *d) inner = std::max(inner, Depth(item));
  } else {
    return 0;
  }
  return inner + 1;
}

// The deepest nesting of brackets in JSON text (a value can be shallower:
// a repeated key's later value replaces a deeper one).
template <typename Text>
int TextDepth(Text text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

bool WholeUtf8(std::string_view s) { return foundation::ValidUtf8Length(s) == s.size(); }

bool StringsAreUtf8(const Value& v) {
  if (const std::string* s = v.string()) return WholeUtf8(*s);
  if (const foundation::Array* a = v.array()) {
    return std::all_of(a->begin(), a->end(), StringsAreUtf8);
  }
  if (const foundation::Dictionary* d = v.dictionary()) {
    for (const auto& [key, item] : *d) {
      if (!WholeUtf8(key) || !StringsAreUtf8(item)) return false;
    }
  }
  return true;
}

// What JSON can carry of `v`: a non-finite double (an overflowing number
// reads as infinity) is written as null.
Value Representable(const Value& v) {
  if (v.type() == Value::Type::kDouble && !std::isfinite(*v.toDouble())) return Value();
  if (const foundation::Array* a = v.array()) {
    Value out = Value::NewArray();
    for (const Value& item : *a) out.array()->push_back(Representable(item));
    return out;
  }
  if (const foundation::Dictionary* d = v.dictionary()) {
    Value out = Value::NewDictionary();
    for (const auto& [key, item] : *d) out.dictionary()->set(key, Representable(item));
    return out;
  }
  return v;
}

// Well-formed UTF-16 of valid UTF-8.
std::u16string Utf16Of(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return out;
}

bool WellFormed(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Bounds near this input's own size and depth, so both sides of each are
// reached.
JsonOptions Tight(const JsonOptions& base, size_t utf8Length, size_t size) {
  JsonOptions tight = base;
  tight.maxBytes = utf8Length - std::min<size_t>(utf8Length, size % 3);
  tight.maxDepth = static_cast<int>(size % 7);
  return tight;
}

// `read` is what the text read to with `base` (nullopt when it did not),
// `utf8Length` the text's length in UTF-8.
template <typename Text>
void CheckRead(Text text, const JsonOptions& base, const std::optional<Value>& read,
               size_t utf8Length, size_t size) {
  if (!read) return;
  FUZZ_CHECK(StringsAreUtf8(*read));
  FUZZ_CHECK(TextDepth(text) <= base.maxDepth);

  // Other bounds refuse exactly what passes them.
  JsonOptions tight = Tight(base, utf8Length, size);
  std::optional<Value> bounded = foundation::ReadJson(text, tight);
  FUZZ_CHECK(Depth(*read) <= TextDepth(text));
  bool within = utf8Length <= tight.maxBytes && TextDepth(text) <= tight.maxDepth;
  FUZZ_CHECK(bounded.has_value() == within);
  if (bounded) FUZZ_CHECK(*bounded == *read);

  // Written back, it reads to the same value, and writes to the same text.
  std::string written;
  std::string error;
  FUZZ_CHECK(foundation::WriteJson(*read, &written, {}, &error));
  FUZZ_CHECK(WholeUtf8(written));
  std::optional<Value> again = foundation::ReadJson(written, base);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == Representable(*read));
  std::string rewritten;
  FUZZ_CHECK(foundation::WriteJson(*again, &rewritten));
  FUZZ_CHECK(rewritten == written);

  // The writer's bounds: refused exactly when the value passes one.
  std::string limited;
  bool wrote = foundation::WriteJson(*read, &limited, tight);
  FUZZ_CHECK(wrote == (written.size() <= tight.maxBytes && Depth(*read) <= tight.maxDepth));
  FUZZ_CHECK(wrote ? limited == written : limited.empty());
  JsonOptions cut = tight;
  cut.cutOffTooDeep = true;
  limited.clear();
  if (foundation::WriteJson(*read, &limited, cut)) {
    FUZZ_CHECK(limited.size() <= cut.maxBytes);
    std::optional<Value> shallow = foundation::ReadJson(limited);
    FUZZ_CHECK(shallow && Depth(*shallow) <= cut.maxDepth);
  }
}

}  // namespace

CORVANE_FUZZ_TARGET(json_text) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<Value> utf8 = foundation::ReadJson(text, {}, &error);
  FUZZ_CHECK(utf8.has_value() == error.empty());
  CheckRead(text, {}, utf8, text.size(), size);
  JsonOptions script;
  script.scriptNumbers = true;
  std::optional<Value> scriptRead = foundation::ReadJson(text, script);
  FUZZ_CHECK(scriptRead.has_value() == utf8.has_value());
  CheckRead(text, script, scriptRead, text.size(), size);

  // The same text as UTF-16 reads alike. A byte-order mark is a UTF-8
  // file's, not the script's: the UTF-8 entry alone passes over one.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (WholeUtf8(text)) {
    bool marked = text.substr(0, 3) == kByteOrderMark;
    std::optional<Value> fromWide = foundation::ReadJson(Utf16Of(text.substr(marked ? 3 : 0)));
    FUZZ_CHECK(fromWide.has_value() == utf8.has_value());
    if (fromWide) FUZZ_CHECK(*fromWide == *utf8);
  }

  // The bytes as UTF-16 code units.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  std::string narrow = foundation::Utf8FromUtf16(units);
  FUZZ_CHECK(WholeUtf8(narrow));
  error.clear();
  std::optional<Value> wide = foundation::ReadJson(std::u16string_view(units), {}, &error);
  FUZZ_CHECK(wide.has_value() == error.empty());
  CheckRead(std::u16string_view(units), {}, wide, narrow.size(), size);
  if (WellFormed(units) && narrow.substr(0, 3) != kByteOrderMark) {
    std::optional<Value> fromNarrow = foundation::ReadJson(narrow);
    FUZZ_CHECK(fromNarrow.has_value() == wide.has_value());
    if (wide) FUZZ_CHECK(*wide == *fromNarrow);
  }
}
