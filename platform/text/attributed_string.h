#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/text/attributes.h"

namespace text {

// Attributes over a range; for a run of one kind, only that kind (possibly
// absent).
struct AttributeRun {
  Range range;
  std::shared_ptr<const Attributes> attributesPtr;
  const Attributes& attributes() const { return *attributesPtr; }
};

enum class Direction { kForward, kReverse };

// Text in UTF-16 units with attribute runs. A value type: a copy shares
// nothing mutable (runs hold immutable attribute sets; highlights and
// attachment views are shared objects, as the platform's are), so restyling
// a copy never changes the original. Ranges past the end are clamped.
// A NativeObject, so a row dictionary can hold one.
class AttributedString : public foundation::NativeObject {
 public:
  AttributedString() = default;
  // UTF-8 (invalid input becomes U+FFFD).
  explicit AttributedString(std::string_view utf8, const Attributes& attributes = {});
  explicit AttributedString(std::u16string text, const Attributes& attributes = {});

  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const std::u16string& string() const { return text_; }
  // Lone surrogates become U+FFFD.
  std::string utf8() const;
  std::string utf8(Range range) const;
  Range wholeRange() const { return {0, text_.size()}; }
  Range clamp(Range range) const;

  void append(const AttributedString& other);
  void append(std::string_view utf8, const Attributes& attributes = {});
  // The new run holds `attributes` itself (null: none) instead of a copy,
  // so runs made with one set share it.
  void append(std::string_view utf8, std::shared_ptr<const Attributes> attributes);
  void insert(size_t index, const AttributedString& other);
  void replace(Range range, const AttributedString& with);
  // The new text takes the attributes of the first replaced unit (of the
  // one before it when the range is empty).
  void replace(Range range, std::string_view utf8);
  AttributedString substring(Range range) const;

  // The attributes at `index` and the run they cover; past the end: none.
  const Attributes& attributesAt(size_t index, Range* effectiveRange = nullptr) const;
  // One kind at `index`, with the longest range around it where it is the
  // same.
  Attributes attributeAt(AttributeKey key, size_t index, Range* effectiveRange = nullptr) const;
  // The runs that meet `range`, cut to it. Returned as a list, so the
  // caller may edit the string while going through it.
  std::vector<AttributeRun> runs(Range range, Direction direction = Direction::kForward) const;
  // Runs of one kind: neighbours with the same value (or both without it)
  // form one run.
  std::vector<AttributeRun> runs(AttributeKey key, Range range,
                                 Direction direction = Direction::kForward) const;

  // Adds the kinds present in `attributes`, keeping the others.
  void addAttributes(const Attributes& attributes, Range range);
  // Replaces all attributes.
  void setAttributes(const Attributes& attributes, Range range);
  void removeAttribute(AttributeKey key, Range range);

  bool equals(const foundation::NativeObject& other) const override;
  friend bool operator==(const AttributedString& a, const AttributedString& b);

 private:
  friend class TextLayout;  // reads the runs in place
  struct Run {
    size_t start;
    std::shared_ptr<const Attributes> attributes;
  };

  size_t runIndexAt(size_t index) const;
  size_t runEnd(size_t i) const;
  // Makes a run start at `index` and returns its position in runs_.
  size_t splitAt(size_t index);
  // Merges neighbours with equal attributes and drops empty runs.
  void coalesce();
  template <class Edit>
  void editRuns(Range range, Edit edit);

  std::u16string text_;
  std::vector<Run> runs_;  // cover text_ in order; none when it is empty
};

}  // namespace text
