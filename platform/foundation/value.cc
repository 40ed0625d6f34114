/*
 * Implements Value, a tagged value that is null, a bool, a signed or unsigned 64-bit integer, a
 * double, a UTF-8 string, a shared array or dictionary, or a native object, together with its
 * Array and Dictionary containers. Text that enters a string or a dictionary key is checked, and
 * each invalid byte becomes U+FFFD. Equality (Comparison) and deep copy (Copy) walk the containers
 * down to kMaxDepth and remember only containers with more than one owner, so shared subtrees and
 * cycles are handled without an unbounded walk. JSON goes in and out through jsoncpp trees and the
 * json_text helpers. Dictionaries keep insertion order in a vector and add a hash index from
 * kIndexedSize entries on.
 */
#include "platform/foundation/value.h"

#include <json/json.h>

#include "platform/foundation/json_text.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace foundation {
namespace {

// Never deleted, so the references that operator[], Array::at and Dictionary::get return for a
// miss stay valid for the whole process.
const Value& NullValue() {
  static const Value* null = new Value();
  return *null;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // The lead byte picks the length; C0, C1 and F5..FF are refused outright, which already rules
  // out overlong two-byte forms. For example, E2 82 AC gives cp = 2, then 0x82, then 0x20AC, which
  // is at least 0x800, so the result is 3.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. Callers must pass i < s.size().
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // This catches E0 followed by 80..9F and F0 followed by 80..8F. The next checks refuse
  // surrogates and anything past U+10FFFF, such as F4 90.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                          // surrogate
  if (cp > 0x10FFFF) return 0;
  return n;
}

// The length of the run of ASCII bytes at the start of [p, end).
size_t AsciiRun(const char* p, const char* end) {
  const char* q = p;
#ifdef __SSE2__
  // 64 bytes a step: inflated network text is mostly ASCII and long.
  while (end - q >= 64) {
    // These are unaligned loads. OR-ing the four 16-byte blocks sets a byte's top bit if any block
    // has it, and a hit leaves q at the block's start so the 8-byte loop finds the exact byte.
    const auto* v = reinterpret_cast<const __m128i*>(q);
    __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                               _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    q += 64;
  }
#endif
  while (end - q >= 8) {
    uint64_t word;
    std::memcpy(&word, q, 8);
    // This tests the top bit of each of the eight bytes at once.
    if (word & 0x8080808080808080ull) break;
    q += 8;
  }
  while (q < end && static_cast<unsigned char>(*q) < 0x80) ++q;
  return static_cast<size_t>(q - p);
}

bool IsValidUtf8(std::string_view s) { return ValidUtf8Length(s) == s.size(); }

// Truncates toward zero and saturates at the 64-bit limits; NaN is absent.
// The result carries the bit pattern of the integer value (as uint64).
std::optional<uint64_t> DoubleBits(double d, bool* negative) {
  // NaN returns before *negative is written. Examples: -1.5 truncates to -1 and gives
  // 0xFFFFFFFFFFFFFFFF; 1e20 saturates to UINT64_MAX; values in [2^63, 2^64) fit only an unsigned
  // cast.
  if (std::isnan(d)) return std::nullopt;
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  *negative = d < 0;
  if (d >= kTwo64) return std::numeric_limits<uint64_t>::max();
  if (d >= kTwo63) return static_cast<uint64_t>(d);
  if (d < -kTwo63) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
  return static_cast<uint64_t>(static_cast<int64_t>(d));
}

// If either side is a double, both compare as doubles, so int 1 equals 1.0. Same-type integers
// compare by bits.
bool NumbersEqual(const Value& a, const Value& b) {
  using T = Value::Type;
  if (a.type() == T::kDouble || b.type() == T::kDouble) {
    return *a.toDouble() == *b.toDouble();
  }
  if (a.type() == b.type()) return *a.toUInt64() == *b.toUInt64();
  // One signed, one unsigned: equal only when the signed one is not negative.
  const Value& s = a.type() == T::kInt ? a : b;
  const Value& u = a.type() == T::kInt ? b : a;
  // Without the sign check, int -1 and uint 0xFFFFFFFFFFFFFFFF would match, since both have the
  // same 64 bits.
  return *s.toInt64() >= 0 && *s.toUInt64() == *u.toUInt64();
}

struct PairHash {
  size_t operator()(const std::pair<const void*, const void*>& p) const {
    return std::hash<const void*>{}(p.first) * 31 + std::hash<const void*>{}(p.second);
  }
};

// Whether the container `v` holds has more than one owner (a shared subtree
// or a cycle), so that a walk may meet it again. One with a single owner is
// met only as often as that owner: only the shared ones need remembering.
bool MayMeetAgain(const Value& v) {
  // The copy made here is one more owner.
  return v.isArray() ? v.arrayPtr().use_count() > 2 : v.dictionaryPtr().use_count() > 2;
}

// Compares each pair of containers once: a pair met again is either still
// being compared (a cycle: equal unless something else differs) or was found
// equal, since the first difference ends the whole comparison. Shared
// subtrees thus cost their size, not their number of paths.
class Comparison {
 public:
  // Past kMaxDepth the values read as unequal. Numbers are tested before types, so different
  // number types can still be equal.
  bool equal(const Value& a, const Value& b, int depth) {
    if (depth > Value::kMaxDepth) return false;
    if (a.isNumber() && b.isNumber()) return NumbersEqual(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case Value::Type::kNull:
        return true;
      case Value::Type::kBool:
        return a.toBool() == b.toBool();
      case Value::Type::kString:
        return *a.string() == *b.string();
      case Value::Type::kArray: {
        const Array& x = *a.array();
        const Array& y = *b.array();
        // The same container is equal to itself, with no walk and no bookkeeping.
        if (&x == &y) return true;
        if (x.size() != y.size()) return false;
        // Empty containers of equal size are already equal and are never recorded. A pair seen
        // before returns true, because the walk in progress decides it.
        if (!x.empty() && !firstMeeting(a, b)) return true;
        for (size_t i = 0; i < x.size(); ++i) {
          if (!equal(x[i], y[i], depth + 1)) return false;
        }
        return true;
      }
      case Value::Type::kDictionary: {
        const Dictionary& x = *a.dictionary();
        const Dictionary& y = *b.dictionary();
        if (&x == &y) return true;
        if (x.size() != y.size()) return false;
        if (!x.empty() && !firstMeeting(a, b)) return true;
        for (const auto& [key, value] : x) {
          const Value* other = y.find(key);
          if (!other || !equal(value, *other, depth + 1)) return false;
        }
        return true;
      }
      case Value::Type::kNativeObject: {
        NativeObjectPtr x = a.nativeObject(), y = b.nativeObject();
        return x == y || x->equals(*y);
      }
      default:
        return false;
    }
  }

 private:
  // A pair is met again only through a container met again.
  bool firstMeeting(const Value& a, const Value& b) {
    if (!MayMeetAgain(a) && !MayMeetAgain(b)) return true;
    const void* x = a.isArray() ? static_cast<const void*>(a.array()) : a.dictionary();
    const void* y = b.isArray() ? static_cast<const void*>(b.array()) : b.dictionary();
    // The key is the pair of container addresses; emplace reports false when the pair is already
    // recorded.
    return met_.emplace(x, y).second;
  }
  std::unordered_set<std::pair<const void*, const void*>, PairHash> met_;
};

// Copies each container once, however many times it is reached: shared
// subtrees stay shared in the copy and a cycle is copied as a cycle. Only
// the containers that may be met again are remembered.
class Copy {
 public:
  // Past kMaxDepth the copy gets null. Scalars, strings and native objects come back through
  // Value's own copy, not as new objects.
  Value of(const Value& v, int depth) {
    if (depth > Value::kMaxDepth) return Value();
    if (!v.isArray() && !v.isDictionary()) return v;
    bool again = MayMeetAgain(v);
    if (const Array* a = v.array()) {
      if (again) {
        if (auto it = copies_.find(a); it != copies_.end()) return it->second;
      }
      auto copy = std::make_shared<Array>();
      // The copy is registered before its children are copied, so a path that leads back to `a`
      // finds the copy in progress and links to it instead of recursing without end.
      if (again) copies_.emplace(a, Value(copy));
      for (const Value& item : *a) copy->push_back(of(item, depth + 1));
      return Value(copy);
    }
    if (const Dictionary* d = v.dictionary()) {
      if (again) {
        if (auto it = copies_.find(d); it != copies_.end()) return it->second;
      }
      auto copy = std::make_shared<Dictionary>();
      if (again) copies_.emplace(d, Value(copy));
      for (const auto& [key, value] : *d) copy->set(key, of(value, depth + 1));
      return Value(copy);
    }
    return v;
  }

 private:
  // Keyed by the source container's address. The stored Values keep the copies alive until the
  // walk ends.
  std::unordered_map<const void*, Value> copies_;
};

// Past kMaxDepth, and for native objects, the result is JSON null.
Json::Value ToJson(const Value& v, int depth) {
  if (depth > Value::kMaxDepth) return Json::Value();
  switch (v.type()) {
    case Value::Type::kNull:
      return Json::Value();
    case Value::Type::kBool:
      return Json::Value(v.toBool());
    case Value::Type::kInt:
      return Json::Value(static_cast<Json::Int64>(*v.toInt64()));
    case Value::Type::kUInt:
      return Json::Value(static_cast<Json::UInt64>(*v.toUInt64()));
    case Value::Type::kDouble: {
      double d = *v.toDouble();
      // JSON has no NaN or infinity, so non-finite doubles are written as null.
      return std::isfinite(d) ? Json::Value(d) : Json::Value();
    }
    case Value::Type::kString:
      return Json::Value(*v.string());
    case Value::Type::kArray: {
      Json::Value out(Json::arrayValue);
      for (const Value& item : *v.array()) out.append(ToJson(item, depth + 1));
      return out;
    }
    case Value::Type::kDictionary: {
      Json::Value out(Json::objectValue);
      for (const auto& [key, value] : *v.dictionary()) out[key] = ToJson(value, depth + 1);
      return out;
    }
    case Value::Type::kNativeObject:
      return Json::Value();
  }
  return Json::Value();
}

// Levels past kMaxDepth read as null, so deep input cannot recurse without bound.
Value FromJsonAt(const Json::Value& j, int depth) {
  if (depth > Value::kMaxDepth) return Value();
  switch (j.type()) {
    case Json::nullValue:
      return Value();
    case Json::booleanValue:
      return Value(j.asBool());
    case Json::intValue:
      return Value(static_cast<int64_t>(j.asInt64()));
    case Json::uintValue:
      // Small unsigned literals read as signed, as the script's numbers do.
      if (j.isInt64()) return Value(static_cast<int64_t>(j.asInt64()));
      return Value(static_cast<uint64_t>(j.asUInt64()));
    case Json::realValue:
      return Value(j.asDouble());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      j.getString(&begin, &end);
      // The text is read with its explicit length, so embedded NULs survive. It passes through
      // Value(string_view), which replaces invalid UTF-8; object names are cleaned the same way by
      // Dictionary::set.
      return Value(std::string_view(begin, static_cast<size_t>(end - begin)));
    }
    case Json::arrayValue: {
      auto a = std::make_shared<Array>();
      for (const Json::Value& item : j) a->push_back(FromJsonAt(item, depth + 1));
      return Value(a);
    }
    case Json::objectValue: {
      auto d = std::make_shared<Dictionary>();
      for (auto it = j.begin(); it != j.end(); ++it) d->set(it.name(), FromJsonAt(*it, depth + 1));
      return Value(d);
    }
  }
  return Value();
}

}  // namespace

// Alternates ASCII runs with multibyte sequences and returns the offset of the first invalid byte.
// For example, "ab\xFFc" stops at 2.
size_t ValidUtf8Length(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i += AsciiRun(s.data() + i, s.data() + s.size());
    if (i == s.size()) break;
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Each invalid byte costs three output bytes. For example, "a\xFF" gives 1 + 3 = 4, the exact size
// SanitizeUtf8 produces.
size_t SanitizedUtf8Length(std::string_view s) {
  size_t length = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t run = AsciiRun(s.data() + i, s.data() + s.size());
    length += run;
    i += run;
    if (i == s.size()) break;
    const size_t n = ValidSequenceLength(s, i);
    length += n == 0 ? 3 : n;
    i += n == 0 ? 1 : n;
  }
  return length;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  // Sized exactly: grown by doubling, text of many replacements would take
  // up to four times its own length.
  out.reserve(SanitizedUtf8Length(s));
  // This goes byte by byte: each invalid byte, even one inside a broken sequence, becomes its own
  // replacement.
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
// Through a copy: `other` may live inside the container this value holds,
// which the assignment can free before it reads `other`.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    data_ = std::move(copy.data_);
  }
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The same reasoning as copy assignment applies: `taken` holds what `other` held before data_
    // is replaced, in case `other` sits inside this value's container.
    Value taken(std::move(other));
    data_ = std::move(taken.data_);
  }
  return *this;
}
Value::~Value() = default;

// Invalid input is stored sanitized, not refused, so a string read back can differ from the bytes
// passed in.
Value::Value(std::string_view s)
    : data_(IsValidUtf8(s) ? std::string(s) : SanitizeUtf8(s)) {}

// The caller must pass valid UTF-8; only the assert checks it, and only in builds where assert is
// active.
Value Value::FromValidUtf8(std::string&& s) {
  assert(IsValidUtf8(s));
  Value value;
  value.data_ = std::move(s);
  return value;
}

Value::Value(std::string&& s) {
  if (IsValidUtf8(s)) {
    data_ = std::move(s);
  } else {
    data_ = SanitizeUtf8(s);
  }
}

// A null pointer leaves data_ default-constructed, as in Value(), instead of holding an empty
// pointer. The dictionary and native-object constructors below do the same.
Value::Value(ArrayPtr a) {
  if (a) data_ = std::move(a);
}

Value::Value(DictionaryPtr d) {
  if (d) data_ = std::move(d);
}

Value::Value(NativeObjectPtr object) {
  if (object) data_ = std::move(object);
}

Value Value::NewArray() { return Value(std::make_shared<Array>()); }
Value Value::NewDictionary() { return Value(std::make_shared<Dictionary>()); }

bool Value::isNumber() const {
  Type t = type();
  return t == Type::kInt || t == Type::kUInt || t == Type::kDouble;
}

Array* Value::array() const {
  const ArrayPtr* p = std::get_if<ArrayPtr>(&data_);
  return p ? p->get() : nullptr;
}

Dictionary* Value::dictionary() const {
  const DictionaryPtr* p = std::get_if<DictionaryPtr>(&data_);
  return p ? p->get() : nullptr;
}

ArrayPtr Value::arrayPtr() const {
  const ArrayPtr* p = std::get_if<ArrayPtr>(&data_);
  return p ? *p : nullptr;
}

DictionaryPtr Value::dictionaryPtr() const {
  const DictionaryPtr* p = std::get_if<DictionaryPtr>(&data_);
  return p ? *p : nullptr;
}

const std::string* Value::string() const { return std::get_if<std::string>(&data_); }

NativeObjectPtr Value::nativeObject() const {
  const NativeObjectPtr* p = std::get_if<NativeObjectPtr>(&data_);
  return p ? *p : nullptr;
}

bool Value::toBool() const {
  switch (type()) {
    case Type::kBool:
      return std::get<bool>(data_);
    case Type::kInt:
      return std::get<int64_t>(data_) != 0;
    case Type::kUInt:
      return std::get<uint64_t>(data_) != 0;
    case Type::kDouble:
      return std::get<double>(data_) != 0.0;  // NaN counts as true, as in C
    default:
      return false;
  }
}

std::optional<double> Value::toDouble() const {
  switch (type()) {
    case Type::kBool:
      return std::get<bool>(data_) ? 1.0 : 0.0;
    case Type::kInt:
      return static_cast<double>(std::get<int64_t>(data_));
    case Type::kUInt:
      return static_cast<double>(std::get<uint64_t>(data_));
    case Type::kDouble:
      return std::get<double>(data_);
    default:
      return std::nullopt;
  }
}

std::optional<float> Value::toFloat() const {
  std::optional<double> d = toDouble();
  if (!d) return std::nullopt;
  constexpr double kMax = std::numeric_limits<float>::max();
  // Out of float range is undefined in C++; give the infinities instead.
  if (*d > kMax) return std::numeric_limits<float>::infinity();
  if (*d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(*d);
}

// Signed values keep their bits (int -1 gives UINT64_MAX), bools give 0 or 1, and doubles go
// through DoubleBits. Strings, containers and null give nullopt.
std::optional<uint64_t> Value::toUInt64() const {
  switch (type()) {
    case Type::kBool:
      return std::get<bool>(data_) ? 1u : 0u;
    case Type::kInt:
      return static_cast<uint64_t>(std::get<int64_t>(data_));
    case Type::kUInt:
      return std::get<uint64_t>(data_);
    case Type::kDouble: {
      bool negative = false;
      return DoubleBits(std::get<double>(data_), &negative);
    }
    default:
      return std::nullopt;
  }
}

// Unsigned values and doubles at or above 2^63 saturate to INT64_MAX; without this, 1e19 would
// come back negative through DoubleBits' bits. Doubles below -2^63 give INT64_MIN there.
std::optional<int64_t> Value::toInt64() const {
  if (type() == Type::kUInt) {
    uint64_t u = std::get<uint64_t>(data_);
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(u > kMax ? kMax : u);
  }
  if (type() == Type::kDouble) {
    double d = std::get<double>(data_);
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  }
  std::optional<uint64_t> bits = toUInt64();
  if (!bits) return std::nullopt;
  return static_cast<int64_t>(*bits);
}

// Takes the low 32 bits, wrapping: 4294967297 gives 1, -1 stays -1, and 3.9 gives 3. The narrower
// conversions below wrap the same way.
std::optional<int32_t> Value::toInt32() const {
  std::optional<uint64_t> bits = toUInt64();
  if (!bits) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(*bits));
}

std::optional<uint32_t> Value::toUInt32() const {
  std::optional<uint64_t> bits = toUInt64();
  if (!bits) return std::nullopt;
  return static_cast<uint32_t>(*bits);
}

std::optional<uint16_t> Value::toUInt16() const {
  std::optional<uint64_t> bits = toUInt64();
  if (!bits) return std::nullopt;
  return static_cast<uint16_t>(*bits);
}

std::optional<uint8_t> Value::toUInt8() const {
  std::optional<uint64_t> bits = toUInt64();
  if (!bits) return std::nullopt;
  return static_cast<uint8_t>(*bits);
}

std::optional<std::string> Value::toString() const {
  if (const std::string* s = string()) return *s;
  return std::nullopt;
}

// A missing key, or a value that is not a dictionary, gives the shared null.
const Value& Value::operator[](std::string_view key) const {
  if (const Dictionary* d = dictionary()) return d->get(key);
  return NullValue();
}

const Value& Value::operator[](size_t index) const {
  if (const Array* a = array()) return a->at(index);
  return NullValue();
}

// Containers and native objects compare by identity, and a null native pointer matches only
// another null. Scalars and strings compare by value, through operator==.
bool Value::identical(const Value& other) const {
  if (isNativeObject() || other.isNativeObject()) return nativeObject() == other.nativeObject();
  if (isArray() || isDictionary() || other.isArray() || other.isDictionary()) {
    return type() == other.type() &&
           (isArray() ? array() == other.array() : dictionary() == other.dictionary());
  }
  return *this == other;
}

// Each call uses a fresh Comparison, so the recorded pairs last for one comparison only.
bool operator==(const Value& a, const Value& b) { return Comparison().equal(a, b, 0); }

Value Value::deepCopy() const { return Copy().of(*this, 0); }

Value Value::FromJson(const Json::Value& json) { return FromJsonAt(json, 0); }

Json::Value Value::toJson() const { return ToJson(*this, 0); }

std::optional<Value> Value::ParseJson(std::string_view text) { return ReadJson(text); }

std::string Value::toJsonText() const {
  JsonOptions options;
  options.cutOffTooDeep = true;
  std::string out;
  // When WriteJson fails, the text is the JSON literal null.
  if (!WriteJson(*this, &out, options)) return "null";
  return out;
}

const Value& Array::at(size_t i) const { return i < items_.size() ? items_[i] : NullValue(); }

// An index past the end is clamped, so the value is appended.
void Array::insert(size_t index, Value v) {
  if (index > items_.size()) index = items_.size();
  items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), std::move(v));
}

bool Array::erase(size_t index) {
  if (index >= items_.size()) return false;
  items_.erase(items_.begin() + static_cast<ptrdiff_t>(index));
  return true;
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}

namespace {

// Keys are a few bytes long and most differ in length or first byte:
// comparing in line beats calling memcmp for every entry.
bool SameKey(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// Below kIndexedSize the entries are scanned; from there on the hash index is used. The invariant
// is that index_ is non-empty exactly when the size is at least kIndexedSize, which set, remove,
// clear and reindex keep.
size_t Dictionary::indexOf(std::string_view key) const {
  // The size says whether there is an index (see kIndexedSize) without
  // reading the index itself, often another cache line.
  if (entries_.size() < kIndexedSize) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (SameKey(entries_[i].first, key)) return i;
    }
    return kAbsent;
  }
  auto it = index_.find(key);
  return it == index_.end() ? kAbsent : it->second;
}

const Value* Dictionary::find(std::string_view key) const {
  size_t i = indexOf(key);
  return i == kAbsent ? nullptr : &entries_[i].second;
}

Value* Dictionary::find(std::string_view key) {
  size_t i = indexOf(key);
  return i == kAbsent ? nullptr : &entries_[i].second;
}

const Value& Dictionary::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : NullValue();
}

// A replaced key keeps its position; a new key is appended. The index is extended if it exists, or
// built once the size first reaches kIndexedSize.
void Dictionary::set(std::string_view key, Value value) {
  std::string sanitized;
  if (!IsValidUtf8(key)) {
    sanitized = SanitizeUtf8(key);
    key = sanitized;
  }
  if (size_t i = indexOf(key); i != kAbsent) {
    entries_[i].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::string(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() >= kIndexedSize) {
    reindex();
  }
}

bool Dictionary::remove(std::string_view key) {
  size_t i = indexOf(key);
  if (i == kAbsent) return false;
  // Erasing shifts every later entry down by one, so all stored positions change and the index is
  // rebuilt. That makes each removal linear, and dropping below kIndexedSize discards the index.
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
  reindex();
  return true;
}

void Dictionary::clear() {
  entries_.clear();
  index_.clear();
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void Dictionary::reindex() {
  index_.clear();
  if (entries_.size() < kIndexedSize) return;
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

// This goes through Dictionary::set, so a key listed twice keeps the later value at the first
// one's position.
Value MakeDictionary(std::initializer_list<Dictionary::Entry> entries) {
  return Value(std::make_shared<Dictionary>(entries));
}

Value MakeArray(std::initializer_list<Value> items) { return Value(std::make_shared<Array>(items)); }

}  // namespace foundation
