/*
 * Holds UTF-16 text with a vector of runs, each a start offset and a shared, immutable attribute
 * set; a run ends where the next one starts or at the end of the text. Edits first make runs begin
 * at the range edges with splitAt. They then rewrite the runs in between and call coalesce to drop
 * empty runs and merge equal neighbours. Stored sets are replaced, never written, so copies of the
 * string can share them safely. Lookups find the run holding an index by binary search on the
 * start offsets.
 */
#include "platform/text/attributed_string.h"

#include <algorithm>
#include <utility>

#include "platform/text/utf16.h"

namespace text {
namespace {

// The heap object is never destroyed, so returned references stay valid even during static
// destruction. Every run without attributes shares this one pointer, which lets SameAttributes
// take its pointer shortcut.
const std::shared_ptr<const Attributes>& NoAttributes() {
  static const auto* none = new std::shared_ptr<const Attributes>(std::make_shared<Attributes>());
  return *none;
}

bool SameAttributes(const std::shared_ptr<const Attributes>& a,
                    const std::shared_ptr<const Attributes>& b) {
  // The pointer test first skips the member-wise comparison when runs share one set.
  return a == b || *a == *b;
}

}  // namespace

AttributedString::AttributedString(std::string_view utf8, const Attributes& attributes)
    : AttributedString(ToUtf16(utf8), attributes) {}

AttributedString::AttributedString(std::u16string text, const Attributes& attributes)
    : text_(std::move(text)) {
  if (!text_.empty()) {
    // Empty text gets no run, keeping runs_ empty whenever text_ is.
    runs_.push_back({0, attributes.empty() ? NoAttributes() : std::make_shared<Attributes>(attributes)});
  }
}

std::string AttributedString::utf8() const { return ToUtf8(text_); }

std::string AttributedString::utf8(Range range) const {
  Range r = clamp(range);
  return ToUtf8(std::u16string_view(text_).substr(r.location, r.length));
}

Range AttributedString::clamp(Range range) const {
  size_t location = std::min(range.location, text_.size());
  // Example with length 5: {3,10} becomes {3,2}, and {9,1} becomes {5,0}.
  return {location, std::min(range.length, text_.size() - location)};
}

size_t AttributedString::runIndexAt(size_t index) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](size_t i, const Run& run) { return i < run.start; });
  // upper_bound finds the first run starting after index, and the run before it holds index.
  // Callers pass an index inside non-empty text, where the first run starts at or before it.
  return static_cast<size_t>(it - runs_.begin()) - 1;
}

size_t AttributedString::runEnd(size_t i) const {
  return i + 1 < runs_.size() ? runs_[i + 1].start : text_.size();
}

size_t AttributedString::splitAt(size_t index) {
  // At or past the end there is nothing to split. Returning runs_.size() lets the result serve as
  // the end position for erase and loops.
  if (index >= text_.size()) return runs_.size();
  size_t i = runIndexAt(index);
  if (runs_[i].start == index) return i;
  // The new run shares the old run's attributes pointer instead of copying the set.
  runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(i + 1), Run{index, runs_[i].attributes});
  return i + 1;
}

void AttributedString::coalesce() {
  std::vector<Run> out;
  out.reserve(runs_.size());
  for (size_t i = 0; i < runs_.size(); ++i) {
    // A run is empty when replace erased everything up to the next run's start.
    if (runs_[i].start >= runEnd(i)) continue;  // empty
    // Skipping the later run merges it, since the kept run's end is derived from the next kept
    // start.
    if (!out.empty() && SameAttributes(out.back().attributes, runs_[i].attributes)) continue;
    out.push_back(std::move(runs_[i]));
  }
  runs_ = std::move(out);
}

void AttributedString::replace(Range range, const AttributedString& with) {
  Range r = clamp(range);
  // `with` may be this very string.
  const std::u16string insertedText = with.text_;
  const std::vector<Run> insertedRuns = with.runs_;
  size_t first = splitAt(r.location);
  // Splitting at the end only inserts at or after `first`, so `first` stays valid.
  size_t last = splitAt(r.end());
  runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(first),
              runs_.begin() + static_cast<ptrdiff_t>(last));
  // Example: in "abcdef", replacing {1,2} with 4 units moves a run that started at 3 to 3 - 2 + 4
  // = 5. start is at least r.end(), so the unsigned subtraction never wraps.
  for (size_t i = first; i < runs_.size(); ++i) runs_[i].start = runs_[i].start - r.length + insertedText.size();
  std::vector<Run> shifted = insertedRuns;
  for (Run& run : shifted) run.start += r.location;
  runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(first), shifted.begin(), shifted.end());
  text_.replace(r.location, r.length, insertedText);
  // Coalescing merges across both new junctions and drops runs the erase or split left empty.
  coalesce();
}

void AttributedString::replace(Range range, std::string_view utf8) {
  Range r = clamp(range);
  const Attributes& attributes =
      r.length > 0 ? attributesAt(r.location)
                   : (r.location > 0 ? attributesAt(r.location - 1) : *NoAttributes());
  replace(r, AttributedString(utf8, attributes));
}

void AttributedString::append(const AttributedString& other) {
  // Self-append works on a copy, since pushing into runs_ while reading other.runs_ could
  // reallocate the very vector being read.
  if (&other == this) {
    const AttributedString copy = other;
    append(copy);
    return;
  }
  // Only the junction can merge: going through replace would coalesce the
  // whole string on every append, quadratic for a string built run by run.
  const size_t offset = text_.size();
  text_ += other.text_;
  for (size_t i = 0; i < other.runs_.size(); ++i) {
    const Run& run = other.runs_[i];
    if (run.start >= other.runEnd(i)) continue;  // empty
    // A matching run is skipped, which extends the previous run because its end comes from the
    // next start.
    if (!runs_.empty() && SameAttributes(runs_.back().attributes, run.attributes)) continue;
    runs_.push_back({run.start + offset, run.attributes});
  }
}

void AttributedString::append(std::string_view utf8, const Attributes& attributes) {
  append(AttributedString(utf8, attributes));
}

void AttributedString::append(std::string_view utf8, std::shared_ptr<const Attributes> attributes) {
  const size_t offset = text_.size();
  text_ += ToUtf16(utf8);
  // Empty input adds no run, so no empty run is ever created.
  if (text_.size() == offset) return;
  // Empty sets map to the shared empty pointer, as in the constructor.
  if (!attributes || attributes->empty()) attributes = NoAttributes();
  if (!runs_.empty() && SameAttributes(runs_.back().attributes, attributes)) return;
  runs_.push_back({offset, std::move(attributes)});
}

void AttributedString::insert(size_t index, const AttributedString& other) {
  replace({index, 0}, other);
}

AttributedString AttributedString::substring(Range range) const {
  Range r = clamp(range);
  AttributedString out;
  out.text_ = text_.substr(r.location, r.length);
  for (const AttributeRun& run : runs(r)) {
    // runs(r) already cuts each run to r, so the first start becomes 0.
    out.runs_.push_back({run.range.location - r.location, run.attributesPtr});
  }
  return out;
}

const Attributes& AttributedString::attributesAt(size_t index, Range* effectiveRange) const {
  // Past the end, the shared empty set is returned with an empty range at the end of the text.
  if (index >= text_.size()) {
    if (effectiveRange) *effectiveRange = {text_.size(), 0};
    return *NoAttributes();
  }
  size_t i = runIndexAt(index);
  if (effectiveRange) *effectiveRange = {runs_[i].start, runEnd(i) - runs_[i].start};
  return *runs_[i].attributes;
}

Attributes AttributedString::attributeAt(AttributeKey key, size_t index,
                                         Range* effectiveRange) const {
  if (index >= text_.size()) {
    if (effectiveRange) *effectiveRange = {text_.size(), 0};
    return {};
  }
  size_t i = runIndexAt(index);
  const Attributes& here = *runs_[i].attributes;
  size_t first = i, last = i;
  while (first > 0 && runs_[first - 1].attributes->sameValue(key, here)) --first;
  while (last + 1 < runs_.size() && runs_[last + 1].attributes->sameValue(key, here)) ++last;
  if (effectiveRange) *effectiveRange = {runs_[first].start, runEnd(last) - runs_[first].start};
  return here.only(key);
}

std::vector<AttributeRun> AttributedString::runs(Range range, Direction direction) const {
  Range r = clamp(range);
  std::vector<AttributeRun> out;
  if (r.empty()) return out;
  // Stops at the first run starting at or after the range's end.
  for (size_t i = runIndexAt(r.location); i < runs_.size() && runs_[i].start < r.end(); ++i) {
    size_t start = std::max(runs_[i].start, r.location);
    size_t end = std::min(runEnd(i), r.end());
    out.push_back({{start, end - start}, runs_[i].attributes});
  }
  if (direction == Direction::kReverse) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<AttributeRun> AttributedString::runs(AttributeKey key, Range range,
                                                 Direction direction) const {
  std::vector<AttributeRun> out;
  for (const AttributeRun& run : runs(range)) {
    // Neighbours equal in this key are merged by lengthening the last entry. Each entry holds a
    // new set with only that key, so the caller sees nothing else.
    if (!out.empty() && out.back().attributes().sameValue(key, run.attributes())) {
      out.back().range.length += run.range.length;
      continue;
    }
    out.push_back({run.range, std::make_shared<Attributes>(run.attributes().only(key))});
  }
  if (direction == Direction::kReverse) std::reverse(out.begin(), out.end());
  return out;
}

template <class Edit>
void AttributedString::editRuns(Range range, Edit edit) {
  Range r = clamp(range);
  if (r.empty()) return;
  size_t first = splitAt(r.location);
  size_t last = splitAt(r.end());
  for (size_t i = first; i < last; ++i) {
    // The set is copied and then edited, so other runs or strings sharing the old pointer keep
    // their values.
    auto attributes = std::make_shared<Attributes>(*runs_[i].attributes);
    edit(*attributes);
    runs_[i].attributes = std::move(attributes);
  }
  // Runs that the edit made equal to their neighbours merge here.
  coalesce();
}

void AttributedString::addAttributes(const Attributes& attributes, Range range) {
  editRuns(range, [&](Attributes& a) { a.add(attributes); });
}

void AttributedString::setAttributes(const Attributes& attributes, Range range) {
  editRuns(range, [&](Attributes& a) { a = attributes; });
}

void AttributedString::removeAttribute(AttributeKey key, Range range) {
  editRuns(range, [&](Attributes& a) { a.remove(key); });
}

bool AttributedString::equals(const foundation::NativeObject& other) const {
  auto* text = dynamic_cast<const AttributedString*>(&other);
  return text && *this == *text;
}

bool operator==(const AttributedString& a, const AttributedString& b) {
  // Text and run count are compared first. Then each run's start and its attributes are compared
  // by SameAttributes, so equal sets held in separate objects still match.
  if (a.text_ != b.text_ || a.runs_.size() != b.runs_.size()) return false;
  for (size_t i = 0; i < a.runs_.size(); ++i) {
    if (a.runs_[i].start != b.runs_[i].start ||
        !SameAttributes(a.runs_[i].attributes, b.runs_[i].attributes)) {
      return false;
    }
  }
  return true;
}

}  // namespace text
