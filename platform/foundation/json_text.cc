#include "platform/foundation/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace foundation {
namespace {

// Appended by UnitSink in place of a surrogate half that has no partner.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Picks 1 to 4 bytes by the code point's size, e.g. 0xE9 (below 0x800) gives 0xC0|3 = 0xC3 then
// 0x80|0x29 = 0xA9. Its only callers pass a single unit up to 0xFFFF or a joined pair of at most
// 0x10FFFF, so the four-byte branch never sees more.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 code units to UTF-8, pairing surrogates; a surrogate without its
// partner becomes U+FFFD.
class UnitSink {
 public:
  explicit UnitSink(std::string* out) : out_(out) {}
  // A high half is held back until the next unit decides it. A low half joins it. Anything else
  // first flushes it as a replacement and is then handled on its own.
  void unit(uint32_t u) {
    if (high_) {
      if (IsLowSurrogate(u)) {
        // For example, 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
        // as four bytes.
        AppendUtf8(out_, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      flush();
    }
    if (IsHighSurrogate(u)) {
      high_ = u;
    } else if (IsLowSurrogate(u)) {
      out_->append(kReplacement);
    } else {
      AppendUtf8(out_, u);
    }
  }
  // Must run before text reaches out_ by any other route, or a pending high half would be written
  // after text that followed it. readString and Utf8FromUtf16 call it before each such append and
  // at the end.
  void flush() {
    if (high_) out_->append(kReplacement);
    high_ = 0;
  }

 private:
  std::string* out_;
  // Zero means none pending; a real high half is never zero.
  uint32_t high_ = 0;
};

// Unit is the unsigned form of CharT, so that bytes of 0x80 and above compare as large values even
// where char is signed.
template <typename CharT>
class Reader {
 public:
  using Unit = std::make_unsigned_t<CharT>;

  Reader(const CharT* text, size_t size, const JsonOptions& options)
      : begin_(text), p_(text), end_(text + size), options_(options) {}

  // Only JSON white space may follow the one value. For UTF-16 input the reported offset counts
  // units, not bytes.
  std::optional<Value> read(std::string* error) {
    Value v;
    skipSpace();
    if (readValue(&v, 0)) {
      skipSpace();
      if (p_ == end_) return v;
      fail("unexpected text after the value");
    }
    if (error) *error = error_ + " at offset " + std::to_string(p_ - begin_);
    return std::nullopt;
  }

 private:
  Unit peek() const { return static_cast<Unit>(*p_); }

  // Keeps the first reason, so failures returned while the recursion unwinds do not overwrite it.
  bool fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }

  void skipSpace() {
    while (p_ < end_) {
      Unit c = peek();
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  // On a mismatch p_ is left at the mismatching unit, which puts the reported offset there.
  // readValue has already stored the value by then, but the false result makes the caller drop it.
  bool literal(const char* word) {
    for (const char* w = word; *w; ++w, ++p_) {
      if (p_ == end_ || peek() != static_cast<Unit>(*w)) return fail("not JSON");
    }
    return true;
  }

  // Any other first unit is tried as a number. A stray character therefore fails there with "not
  // JSON".
  bool readValue(Value* out, int depth) {
    if (p_ == end_) return fail("unexpected end of text");
    switch (peek()) {
      case '{':
        return readObject(out, depth);
      case '[':
        return readArray(out, depth);
      case '"': {
        std::string s;
        if (!readString(&s)) return false;
        *out = Value(std::move(s));
        return true;
      }
      case 't':
        *out = Value(true);
        return literal("true");
      case 'f':
        *out = Value(false);
        return literal("false");
      case 'n':
        *out = Value();
        return literal("null");
      default:
        return readNumber(out);
    }
  }

  // The depth is the number of containers already open. With maxDepth 2, "[[1]]" opens at depths 0
  // and 1 and reads, while "[[[1]]]" fails at the third bracket. Scalars never come here, so they
  // do not count.
  bool enter(int depth) {
    if (depth >= options_.maxDepth) {
      error_ = "nested deeper than " + std::to_string(options_.maxDepth) + " levels";
      return false;
    }
    ++p_;
    skipSpace();
    return true;
  }

  bool readArray(Value* out, int depth) {
    if (!enter(depth)) return false;
    auto array = std::make_shared<Array>();
    // The empty container is taken here so the loop can insist on a value after every comma.
    // "[1,]" fails when ']' is tried as a number.
    if (p_ < end_ && peek() == ']') {
      ++p_;
      *out = Value(std::move(array));
      return true;
    }
    for (;;) {
      Value item;
      if (!readValue(&item, depth + 1)) return false;
      array->push_back(std::move(item));
      skipSpace();
      if (p_ == end_) return fail("unexpected end of text");
      Unit c = peek();
      // The separator is consumed before it is checked, so a wrong one is reported one unit past
      // itself.
      ++p_;
      if (c == ']') break;
      if (c != ',') return fail("expected ',' or ']'");
      skipSpace();
    }
    *out = Value(std::move(array));
    return true;
  }

  bool readObject(Value* out, int depth) {
    if (!enter(depth)) return false;
    auto dictionary = std::make_shared<Dictionary>();
    if (p_ < end_ && peek() == '}') {
      ++p_;
      *out = Value(std::move(dictionary));
      return true;
    }
    // One buffer is reused for every key of this object.
    std::string key;
    for (;;) {
      if (p_ == end_ || peek() != '"') return fail("expected a key");
      key.clear();
      if (!readString(&key)) return false;
      skipSpace();
      if (p_ == end_ || peek() != ':') return fail("expected ':'");
      ++p_;
      skipSpace();
      Value item;
      if (!readValue(&item, depth + 1)) return false;
      // A repeated key keeps its first place and takes the last value, as
      // the script's JSON.parse does.
      dictionary->set(key, std::move(item));
      skipSpace();
      if (p_ == end_) return fail("unexpected end of text");
      Unit c = peek();
      ++p_;
      if (c == '}') break;
      if (c != ',') return fail("expected ',' or '}'");
      skipSpace();
    }
    *out = Value(std::move(dictionary));
    return true;
  }

  static int HexDigit(Unit c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A run of plain characters, copied without looking at them one by one
  // more than once.
  void appendRun(std::string* out, const CharT* from, const CharT* to, bool nonAscii) {
    // A byte run with any byte of 0x80 or above goes through SanitizeUtf8; a pure ASCII run is
    // appended as it is. A UTF-16 run only ever holds units below 0x80, because readString stops
    // at larger ones, so each unit narrows to one byte.
    if constexpr (sizeof(CharT) == 1) {
      std::string_view run(from, static_cast<size_t>(to - from));
      if (nonAscii) {
        out->append(SanitizeUtf8(run));
      } else {
        out->append(run);
      }
    } else {
      size_t at = out->size();
      out->resize(at + static_cast<size_t>(to - from));
      for (const CharT* c = from; c < to; ++c) (*out)[at++] = static_cast<char>(*c);
    }
  }

  bool readString(std::string* out) {
    ++p_;  // the opening quote
    UnitSink units(out);
    for (;;) {
      const CharT* run = p_;
      bool nonAscii = false;
      while (p_ < end_) {
        Unit c = peek();
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          if constexpr (sizeof(CharT) == 1) {
            nonAscii = true;
          } else {
            break;
          }
        }
        ++p_;
      }
      if (p_ > run) {
        units.flush();
        appendRun(out, run, p_, nonAscii);
      }
      if (p_ == end_) return fail("unterminated string");
      Unit c = peek();
      if (c == '"') {
        ++p_;
        units.flush();
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      // Reached only for char16_t input, since for bytes a unit of 0x80 or above does not end the
      // run.
      if (c != '\\') {  // UTF-16 only: a character outside ASCII
        units.unit(c);
        ++p_;
        continue;
      }
      ++p_;
      if (p_ == end_) return fail("unterminated string");
      Unit e = peek();
      ++p_;
      uint32_t unit;
      switch (e) {
        case '"': unit = '"'; break;
        case '\\': unit = '\\'; break;
        case '/': unit = '/'; break;
        case 'b': unit = '\b'; break;
        case 'f': unit = '\f'; break;
        case 'n': unit = '\n'; break;
        case 'r': unit = '\r'; break;
        case 't': unit = '\t'; break;
        case 'u': {
          // All four hex digits must be present before any is read.
          if (end_ - p_ < 4) return fail("bad \\u escape");
          unit = 0;
          for (int i = 0; i < 4; ++i) {
            int h = HexDigit(peek());
            if (h < 0) return fail("bad \\u escape");
            unit = unit << 4 | static_cast<uint32_t>(h);
            ++p_;
          }
          break;
        }
        default:
          // Steps back so the reported offset points at the escape letter, not past it.
          --p_;
          return fail("bad escape");
      }
      units.unit(unit);
    }
  }

  // First checks the grammar: an optional '-', then "0" or digits, then an optional fraction and
  // exponent, each needing at least one digit. A leading zero stops the digits, so in "01" the '1'
  // is left over and fails as unexpected text. A leading '+' fails as "not JSON".
  bool readNumber(Value* out) {
    const CharT* start = p_;
    bool negative = false;
    if (p_ < end_ && peek() == '-') {
      negative = true;
      ++p_;
    }
    const CharT* digits = p_;
    if (p_ == end_ || peek() < '0' || peek() > '9') return fail("not JSON");
    if (peek() == '0') {
      ++p_;
    } else {
      while (p_ < end_ && peek() >= '0' && peek() <= '9') ++p_;
    }
    const CharT* digitsEnd = p_;
    bool integral = true;
    if (p_ < end_ && peek() == '.') {
      integral = false;
      ++p_;
      const CharT* fraction = p_;
      while (p_ < end_ && peek() >= '0' && peek() <= '9') ++p_;
      if (p_ == fraction) return fail("bad number");
    }
    bool negativeExponent = false;
    if (p_ < end_ && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (peek() == '+' || peek() == '-')) {
        negativeExponent = peek() == '-';
        ++p_;
      }
      const CharT* exponent = p_;
      while (p_ < end_ && peek() >= '0' && peek() <= '9') ++p_;
      if (p_ == exponent) return fail("bad number");
    }
    // Up to 15 digits, integer text is exact in a double too.
    if (integral && (!options_.scriptNumbers || digitsEnd - digits <= 15)) {
      // Accumulates the digits exactly, stopping before the value could wrap; e.g.
      // 18446744073709551616 (2^64) sets overflow. A positive value up to INT64_MAX becomes int64,
      // and a larger one up to UINT64_MAX becomes uint64. On overflow the text is read as a double
      // below.
      uint64_t magnitude = 0;
      bool overflow = false;
      for (const CharT* d = digits; d < digitsEnd; ++d) {
        uint64_t digit = static_cast<Unit>(*d) - '0';
        if (magnitude > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);
      if (!overflow && !negative) {
        *out = magnitude <= kInt64Max ? Value(static_cast<int64_t>(magnitude)) : Value(magnitude);
        return true;
      }
      // A negative value is allowed down to 2^63 in magnitude. "-9223372036854775808" gives ~2^63
      // + 1 = 2^63 as a bit pattern, which is INT64_MIN. Anything further below is read as a
      // double.
      if (!overflow && magnitude <= kInt64Max + 1) {
        // -(2^63) included: negate in unsigned arithmetic.
        *out = Value(static_cast<int64_t>(~magnitude + 1));
        return true;
      }
    }
    // Copied out: from_chars reads only chars.
    char small[64];
    // Used only when the number text is longer than 64 units, e.g. one with a hundred digits.
    std::string large;
    size_t n = static_cast<size_t>(p_ - start);
    char* buffer = small;
    if (n > sizeof(small)) {
      large.resize(n);
      buffer = large.data();
    }
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(start[i]);
    double d = 0;
    auto [ptr, ec] = std::from_chars(buffer, buffer + n, d);
    // from_chars leaves d unchanged here and does not say which way the number went out of range,
    // so the exponent's sign decides. "1e400" gives infinity, "-1e400" gives minus infinity and
    // "1e-400" gives 0.
    if (ec == std::errc::result_out_of_range) {
      d = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
      if (negative) d = -d;
    } else if (ec != std::errc()) {
      return fail("bad number");
    }
    *out = options_.scriptNumbers ? ScriptNumber(d) : Value(d);
    return true;
  }

  // A whole-valued double becomes an integer Value. 1e3 gives int64 1000, 2^63 exactly gives
  // uint64, while fractions, 2^64 and above, and infinities stay doubles.
  static Value ScriptNumber(double d) {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    if (d != std::trunc(d) || d < -kTwo63 || d >= kTwo64) return Value(d);  // NaN too
    if (d < kTwo63) return Value(static_cast<int64_t>(d));
    return Value(static_cast<uint64_t>(d));
  }

  const CharT* begin_;
  const CharT* p_;
  const CharT* end_;
  const JsonOptions& options_;
  std::string error_;
};

// UTF-8 length of UTF-16 text, stopping once it passes `limit`. A pair is
// 3 + 1; a lone surrogate of either half becomes U+FFFD, 3.
size_t Utf8Length(std::u16string_view text, size_t limit) {
  size_t n = 0;
  bool afterHigh = false;
  for (char16_t c : text) {
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : IsLowSurrogate(c) && afterHigh ? 1 : 3;
    afterHigh = IsHighSurrogate(c);
    if (n > limit) break;
  }
  return n;
}

std::string TooLong(size_t limit) {
  return "longer than " + std::to_string(limit) + " bytes";
}

// start_ marks where this call's output begins in *out_, so maxBytes limits only what this call
// adds and a failure removes only that.
class Writer {
 public:
  Writer(std::string* out, const JsonOptions& options) : out_(out), options_(options) {}

  bool write(const Value& v, std::string* error) {
    size_t start = out_->size();
    start_ = start;
    if (writeValue(v, 0)) return true;
    out_->resize(start);
    if (error) *error = error_;
    return false;
  }

 private:
  // Checked after each scalar and after each container closes. Output may run past maxBytes by one
  // value before this notices, and write then cuts it back.
  bool tooLong() { return out_->size() - start_ > options_.maxBytes; }

  bool failTooLong() {
    error_ = TooLong(options_.maxBytes);
    return false;
  }

  bool writeValue(const Value& v, int depth) {
    switch (v.type()) {
      case Value::Type::kNull:
      case Value::Type::kNativeObject:  // native objects do not cross
        out_->append("null");
        break;
      case Value::Type::kBool:
        out_->append(v.toBool() ? "true" : "false");
        break;
      case Value::Type::kInt:
        appendNumber(*v.toInt64());
        break;
      case Value::Type::kUInt:
        appendNumber(*v.toUInt64());
        break;
      case Value::Type::kDouble:
        appendDouble(*v.toDouble());
        break;
      case Value::Type::kString:
        appendString(*v.string());
        break;
      case Value::Type::kArray:
      case Value::Type::kDictionary:
        return writeContainer(v, depth);
    }
    // Evaluates to true within the limit, or records the reason and evaluates to false.
    return !tooLong() || failTooLong();
  }

  template <typename T>
  void appendNumber(T n) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), n);
    out_->append(buffer, end);
  }

  // Non-finite values become null. to_chars writes the shortest form that reads back to the same
  // double. When that form has no '.' or 'e', ".0" is added, so 3.0 is written as "3.0" and reads
  // back as a double rather than an integer.
  void appendDouble(double d) {
    if (!std::isfinite(d)) {
      out_->append("null");
      return;
    }
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), d);
    out_->append(buffer, end);
    if (std::find_if(buffer, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
      out_->append(".0");
    }
  }

  void appendString(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_->push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_->append(s.data() + run, i - run);
      run = i + 1;
      out_->push_back('\\');
      switch (c) {
        case '"': out_->push_back('"'); break;
        case '\\': out_->push_back('\\'); break;
        case '\n': out_->push_back('n'); break;
        case '\r': out_->push_back('r'); break;
        case '\t': out_->push_back('t'); break;
        case '\b': out_->push_back('b'); break;
        case '\f': out_->push_back('f'); break;
        default:
          out_->append("u00");
          out_->push_back(kHex[c >> 4]);
          out_->push_back(kHex[c & 0xF]);
      }
    }
    out_->append(s.data() + run, s.size() - run);
    out_->push_back('"');
  }

  // path_ holds the identities of the open ancestor containers. A cycle would recurse until
  // maxDepth, and there the sorted copy holds the same identity twice.
  bool writeContainer(const Value& v, int depth) {
    const void* identity = v.isArray() ? static_cast<const void*>(v.array())
                                       : static_cast<const void*>(v.dictionary());
    if (depth >= options_.maxDepth) {
      // Writes null in place of the too-deep container and carries on, rather than failing.
      if (options_.cutOffTooDeep) {
        out_->append("null");
        return !tooLong() || failTooLong();
      }
      // Only a value this deep can hold a cycle that has not ended yet:
      // look for one here instead of on every container.
      std::vector<const void*> path = path_;
      path.push_back(identity);
      std::sort(path.begin(), path.end());
      bool cycle = std::adjacent_find(path.begin(), path.end()) != path.end();
      error_ = cycle ? "contains a cycle"
                     : "nested deeper than " + std::to_string(options_.maxDepth) + " levels";
      return false;
    }
    path_.push_back(identity);
    bool first = true;
    if (const Array* a = v.array()) {
      out_->push_back('[');
      for (const Value& item : *a) {
        if (!first) out_->push_back(',');
        first = false;
        if (!writeValue(item, depth + 1)) return false;
      }
      out_->push_back(']');
    } else {
      out_->push_back('{');
      for (const auto& [key, item] : *v.dictionary()) {
        if (!first) out_->push_back(',');
        first = false;
        appendString(key);
        out_->push_back(':');
        if (!writeValue(item, depth + 1)) return false;
      }
      out_->push_back('}');
    }
    path_.pop_back();
    return !tooLong() || failTooLong();
  }

  std::string* out_;
  const JsonOptions& options_;
  size_t start_ = 0;
  std::vector<const void*> path_;
  std::string error_;
};

}  // namespace

// The limit is applied to the bytes as given, before the byte-order mark is removed.
std::optional<Value> ReadJson(std::string_view text, const JsonOptions& options,
                              std::string* error) {
  if (text.size() > options.maxBytes) {
    if (error) *error = TooLong(options.maxBytes);
    return std::nullopt;
  }
  // A file saved with a byte-order mark still reads.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Reader<char>(text.data(), text.size(), options).read(error);
}

// With maxBytes 300, 50 units are accepted without counting, 301 units are refused without
// counting, and only 101 to 300 units are measured with Utf8Length.
std::optional<Value> ReadJson(std::u16string_view text, const JsonOptions& options,
                              std::string* error) {
  // Each unit is at least one byte and at most three.
  if (text.size() > options.maxBytes ||
      (text.size() > options.maxBytes / 3 && Utf8Length(text, options.maxBytes) > options.maxBytes)) {
    if (error) *error = TooLong(options.maxBytes);
    return std::nullopt;
  }
  return Reader<char16_t>(text.data(), text.size(), options).read(error);
}

// Characters below 0x80 are appended directly, after flushing so a pending high half comes out
// before them.
std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  UnitSink units(&out);
  for (char16_t c : text) {
    if (c < 0x80) {
      units.flush();
      out.push_back(static_cast<char>(c));
    } else {
      units.unit(c);
    }
  }
  units.flush();
  return out;
}

// Appends to *out. On failure *out is cut back to its earlier size, and the reason goes to *error.
bool WriteJson(const Value& value, std::string* out, const JsonOptions& options,
               std::string* error) {
  return Writer(out, options).write(value, error);
}

size_t JsonStringLength(std::string_view text) {
  size_t length = text.size() + 2;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    bool shortForm = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' ||
                     c == '\f';
    length += shortForm ? 1 : 5;  // "\n" or "\u0001" in place of one byte
  }
  return length;
}

}  // namespace foundation
