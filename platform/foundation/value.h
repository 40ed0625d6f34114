#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Json {
class Value;
}

namespace foundation {

class Array;
class Dictionary;
using ArrayPtr = std::shared_ptr<Array>;
using DictionaryPtr = std::shared_ptr<Dictionary>;

// A native object carried inside a Value (the message list keeps rendered
// text in its row dictionaries). It never crosses to the script: JSON gives
// null and every typed reader reads it as absent.
class NativeObject {
 public:
  virtual ~NativeObject() = default;
  // Called only for two different objects; by default they are unequal.
  virtual bool equals(const NativeObject& other) const { return false; }
};
using NativeObjectPtr = std::shared_ptr<const NativeObject>;

// The one value type for everything that crosses to or from the script.
// Scalars are held by value; arrays and dictionaries are shared and mutable,
// so copying a Value that holds one copies the reference (compare identity
// with `identical`, contents with ==).
//
// Readers follow the platform's rules: booleans are numbers, a wrong kind
// reads as absent (nullopt), never a crash. Doubles convert to integers by
// truncation toward zero, saturating at the 64-bit limits; NaN reads as
// absent. The narrower integer readers keep the low bits of that 64-bit
// value, so a negative number read as unsigned wraps as it does in C.
class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUInt, kDouble, kString, kArray, kDictionary, kNativeObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::signed_integral T>
  Value(T v) : data_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : data_(static_cast<uint64_t>(v)) {}
  Value(double d) : data_(d) {}
  Value(float f) : data_(static_cast<double>(f)) {}
  // Text is UTF-8; invalid byte sequences are replaced by U+FFFD.
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string&& s);
  // Text the caller found whole with ValidUtf8Length (not checked again).
  static Value FromValidUtf8(std::string&& s);
  Value(const char* s) : Value(std::string_view(s ? s : "")) {}
  // A null pointer makes a null value.
  Value(ArrayPtr a);
  Value(DictionaryPtr d);
  Value(NativeObjectPtr object);
  template <class T>
    requires std::derived_from<std::remove_cv_t<T>, NativeObject>
  Value(std::shared_ptr<T> object) : Value(NativeObjectPtr(std::move(object))) {}

  // Out of line: GCC 12 reports false "maybe uninitialized" warnings when
  // the variant's moves are inlined into callers.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // New, empty containers.
  static Value NewArray();
  static Value NewDictionary();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const;  // int, uint or double (not bool)
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isDictionary() const { return type() == Type::kDictionary; }
  bool isNativeObject() const { return type() == Type::kNativeObject; }

  // The containers themselves (null when the value holds another kind).
  Array* array() const;
  Dictionary* dictionary() const;
  ArrayPtr arrayPtr() const;
  DictionaryPtr dictionaryPtr() const;
  // The text, or null for another kind.
  const std::string* string() const;
  // The native object, or null for another kind.
  NativeObjectPtr nativeObject() const;
  // The native object when it is a T, else null.
  template <class T>
  std::shared_ptr<const T> nativeObjectAs() const {
    return std::dynamic_pointer_cast<const T>(nativeObject());
  }

  // Typed readers.
  bool toBool() const;  // absent and wrong kinds read false
  std::optional<double> toDouble() const;
  std::optional<float> toFloat() const;
  std::optional<int64_t> toInt64() const;
  std::optional<uint64_t> toUInt64() const;
  std::optional<int32_t> toInt32() const;
  std::optional<uint32_t> toUInt32() const;
  std::optional<uint16_t> toUInt16() const;
  std::optional<uint8_t> toUInt8() const;
  std::optional<std::string> toString() const;  // strings only

  // Dictionary member, or a shared null value when absent or not a
  // dictionary (use Dictionary::find to tell absent from null).
  const Value& operator[](std::string_view key) const;
  // Array element, or a shared null value when out of range.
  const Value& operator[](size_t index) const;

  // Same container or native object; for scalars, equal.
  bool identical(const Value& other) const;
  // Deep equality: numbers compare by value across int, uint and double;
  // booleans equal only booleans; native objects are the same object or
  // `equals` says so. Each pair of containers is compared once, so shared
  // subtrees cost their size; two cycles of the same shape are equal.
  friend bool operator==(const Value& a, const Value& b);

  // A copy whose arrays and dictionaries are all new (native objects are
  // kept: they are the caller's to copy). Each container is copied once:
  // what is shared stays shared in the copy, and a cycle is copied as a
  // cycle (which the caller breaks, as the original's).
  Value deepCopy() const;

  // JSON. Non-finite doubles and native objects become null. Json::Value
  // sorts object keys; the text forms keep insertion order (json_text.h has
  // the bounded, error-reporting forms).
  static Value FromJson(const Json::Value& json);
  Json::Value toJson() const;
  // nullopt when the text is not JSON (or nests too deeply, or is too long).
  static std::optional<Value> ParseJson(std::string_view text);
  // "null" when the text would be too long.
  std::string toJsonText() const;

  // Containers deeper than this are cut off (null) by copies and JSON
  // conversion, and compare unequal, which bounds the recursion; a reference
  // cycle ends earlier in copies and comparisons (each container is visited
  // once) and at this depth in JSON.
  static constexpr int kMaxDepth = 256;

 private:
  friend class Dictionary;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ArrayPtr,
               DictionaryPtr, NativeObjectPtr>
      data_;
};

// Replaces every invalid UTF-8 sequence (overlong forms, surrogates, code
// points above U+10FFFF, truncated sequences) by U+FFFD.
std::string SanitizeUtf8(std::string_view text);
// The length of SanitizeUtf8(text), found without making it: three bytes
// for each byte outside a valid sequence.
size_t SanitizedUtf8Length(std::string_view text);
// The length of the longest prefix of `text` made of whole valid UTF-8
// sequences (text.size() when all of it is valid). A sequence cut off by the
// end stops it too: text checked in pieces goes on from there.
size_t ValidUtf8Length(std::string_view text);

class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> items) : items_(items) {}
  explicit Array(std::vector<Value> items) : items_(std::move(items)) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Value& operator[](size_t i) { return items_[i]; }
  const Value& operator[](size_t i) const { return items_[i]; }
  // Null value when out of range.
  const Value& at(size_t i) const;
  void push_back(Value v) { items_.push_back(std::move(v)); }
  void insert(size_t index, Value v);
  bool erase(size_t index);
  void clear() { items_.clear(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<Value>& items() const { return items_; }

 private:
  std::vector<Value> items_;
};

// Keys in insertion order; setting an existing key keeps its place.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Null pointer when absent (a present null is a pointer to a null value).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Shared null value when absent.
  const Value& get(std::string_view key) const;
  void set(std::string_view key, Value value);
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }

 private:
  // Most dictionaries are small (message nodes, payloads): those are
  // searched in order, which beats hashing and allocates nothing. From
  // kIndexedSize entries on, `index_` holds every key; below, it is empty.
  static constexpr size_t kIndexedSize = 9;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  size_t indexOf(std::string_view key) const;
  void reindex();
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

// Shorthand for building values in code: MakeDictionary({{"a", 1}}).
Value MakeDictionary(std::initializer_list<Dictionary::Entry> entries);
Value MakeArray(std::initializer_list<Value> items);

}  // namespace foundation
