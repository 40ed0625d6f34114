#include "platform/text/attributes.h"

#include <type_traits>
#include <utility>

namespace text {
namespace {

// Calls `f` with the member that holds `key` (const or not, as `a` is).
template <class A, class F>
decltype(auto) WithMember(A& a, AttributeKey key, F&& f) {
  switch (key) {
    case AttributeKey::kFont: return f(a.font);
    case AttributeKey::kForegroundColor: return f(a.foregroundColor);
    case AttributeKey::kUnderline: return f(a.underline);
    case AttributeKey::kStrikethrough: return f(a.strikethrough);
    case AttributeKey::kBackgroundBorder: return f(a.backgroundBorder);
    case AttributeKey::kBlockBorder: return f(a.blockBorder);
    case AttributeKey::kHighlight: return f(a.highlight);
    case AttributeKey::kAttachment: return f(a.attachment);
    case AttributeKey::kParagraphStyle: return f(a.paragraphStyle);
    case AttributeKey::kRevealedAttributes: break;
  }
  return f(a.revealed);
}

// Calls `f` with each member of `a` and the same one of `b`, in key order,
// while it returns true; inlined, so whole-set operations (equality,
// emptiness, adding) cost no dispatch per kind. Keep in step with
// WithMember.
template <class A, class B, class F>
bool EveryMember(A& a, B& b, F&& f) {
  return f(a.font, b.font) && f(a.foregroundColor, b.foregroundColor) && f(a.underline, b.underline) &&
         f(a.strikethrough, b.strikethrough) && f(a.backgroundBorder, b.backgroundBorder) &&
         f(a.blockBorder, b.blockBorder) && f(a.highlight, b.highlight) && f(a.attachment, b.attachment) &&
         f(a.paragraphStyle, b.paragraphStyle) && f(a.revealed, b.revealed);
}

// Marks the source of a copy as shared. Stores only the first time: a set
// copied on many threads keeps its cache line clean after that.
void MarkShared(std::atomic<bool>& shared) {
  if (!shared.load(std::memory_order_relaxed)) shared.store(true, std::memory_order_relaxed);
}

}  // namespace

NestedAttributes::NestedAttributes() = default;
NestedAttributes::NestedAttributes(const Attributes& attributes) : value_(std::make_shared<Attributes>(attributes)) {}
NestedAttributes::NestedAttributes(Attributes&& attributes)
    : value_(std::make_shared<Attributes>(std::move(attributes))) {}
NestedAttributes::NestedAttributes(const NestedAttributes& other) : value_(other.value_) {
  if (value_) {
    shared_.store(true, std::memory_order_relaxed);
    MarkShared(other.shared_);
  }
}
NestedAttributes::NestedAttributes(NestedAttributes&& other) noexcept
    : value_(std::move(other.value_)), shared_(other.shared_.load(std::memory_order_relaxed)) {
  other.shared_.store(false, std::memory_order_relaxed);
}
NestedAttributes& NestedAttributes::operator=(const NestedAttributes& other) {
  if (this != &other) {
    value_ = other.value_;
    shared_.store(value_ != nullptr, std::memory_order_relaxed);
    if (value_) MarkShared(other.shared_);
  }
  return *this;
}
NestedAttributes& NestedAttributes::operator=(NestedAttributes&& other) noexcept {
  if (this != &other) {
    value_ = std::move(other.value_);
    shared_.store(other.shared_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.shared_.store(false, std::memory_order_relaxed);
  }
  return *this;
}
NestedAttributes::~NestedAttributes() = default;

void NestedAttributes::reset() {
  value_.reset();
  shared_.store(false, std::memory_order_relaxed);
}

Attributes& NestedAttributes::mutableValue() {
  // Whoever copied this set did so in order with this change (a copy reads
  // this very object), so the mark is seen here.
  if (shared_.load(std::memory_order_relaxed)) {
    value_ = std::make_shared<Attributes>(*value_);
    shared_.store(false, std::memory_order_relaxed);
  }
  return *value_;
}

// By value, as before sets were shared (a colour that is not a number
// differs from itself).
bool operator==(const NestedAttributes& a, const NestedAttributes& b) {
  if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
  return *a.value_ == *b.value_;
}

bool Attributes::has(AttributeKey key) const {
  return WithMember(*this, key, [](const auto& m) { return static_cast<bool>(m); });
}

bool Attributes::empty() const {
  return EveryMember(*this, *this, [](const auto& mine, const auto&) { return !mine; });
}

void Attributes::remove(AttributeKey key) {
  WithMember(*this, key, [](auto& m) { m = std::remove_reference_t<decltype(m)>(); });
}

void Attributes::add(const Attributes& other) {
  if (&other == this) return;
  EveryMember(*this, other, [](auto& mine, const auto& theirs) {
    if (theirs) mine = theirs;
    return true;
  });
}

Attributes Attributes::only(AttributeKey key) const {
  Attributes out;
  WithMember(*this, key, [&](const auto& mine) {
    WithMember(out, key, [&](auto& theirs) {
      if constexpr (std::is_same_v<std::decay_t<decltype(mine)>, std::decay_t<decltype(theirs)>>)
        theirs = mine;
    });
  });
  return out;
}

bool Attributes::sameValue(AttributeKey key, const Attributes& other) const {
  return WithMember(*this, key, [&](const auto& mine) {
    return WithMember(other, key, [&](const auto& theirs) {
      if constexpr (std::is_same_v<std::decay_t<decltype(mine)>, std::decay_t<decltype(theirs)>>)
        return mine == theirs;
      else
        return false;
    });
  });
}

bool operator==(const Attributes& a, const Attributes& b) {
  return EveryMember(a, b, [](const auto& mine, const auto& theirs) { return mine == theirs; });
}

}  // namespace text
