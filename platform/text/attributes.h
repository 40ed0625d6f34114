#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>

#include "platform/graphics/color.h"
#include "platform/graphics/font.h"
#include "platform/graphics/geometry.h"

namespace text {

class AttributedString;
class TextHost;

// A span of text in UTF-16 units.
struct Range {
  size_t location = 0;
  size_t length = 0;

  size_t end() const { return location + length; }
  bool empty() const { return length == 0; }
  friend bool operator==(const Range&, const Range&) = default;
};

// The platform's numbers.
enum class TextAlignment : int { kLeft = 0, kCenter = 1, kRight = 2, kJustified = 3, kNatural = 4 };
enum class LineBreakMode : int {
  kWordWrap = 0,
  kCharWrap = 1,
  kClip = 2,
  kTruncateHead = 3,
  kTruncateTail = 4,
  kTruncateMiddle = 5,
};

// A line under (underline) or through (strikethrough) a run.
struct Decoration {
  int style = 1;                         // 1: a single line
  std::optional<double> width;           // none: the label's default
  std::optional<graphics::Color> color;  // none: the run's text colour
  friend bool operator==(const Decoration&, const Decoration&) = default;
};

// A filled shape behind each line fragment of a run.
struct BackgroundBorder {
  graphics::Color fill;
  double cornerRadius = 0;
  friend bool operator==(const BackgroundBorder&, const BackgroundBorder&) = default;
};

// One frame around all the lines of a run, as a block.
struct BlockBorder {
  graphics::EdgeInsets insets;
  double strokeWidth = 0;
  graphics::Color strokeColor;
  graphics::Color fill;
  double cornerRadius = 0;
  friend bool operator==(const BlockBorder&, const BlockBorder&) = default;
};

// A tappable run. The label shows `touchBackground` while the run is
// pressed and calls the actions with itself (as the host of its text), its
// current text, the run's range and the run's rectangle in the label.
// Shared between copies of a text; compared by identity.
class Highlight {
 public:
  using Action = std::function<void(TextHost& host, const AttributedString& text, Range range,
                                    graphics::Rect rect)>;
  virtual ~Highlight() = default;

  std::optional<BackgroundBorder> touchBackground;
  Action tapAction;
  Action longPressAction;
};

// A view laid out inline as one character (U+FFFC). The text layer knows no
// views: the content is a handle that platform/ui fills and reads back with
// the same type.
struct Attachment {
  std::shared_ptr<void> content;
  const std::type_info* contentType = nullptr;
  int contentMode = 0;  // ui::ContentMode's numbers (4: centre)
  graphics::Size size;
  // The font whose line the attachment sits on; none: the run's font.
  std::optional<graphics::Font> alignmentFont;
  // Centred on that font's line; otherwise it stands on the baseline.
  bool centeredVertically = false;

  template <class T>
  void setContent(std::shared_ptr<T> object) {
    contentType = object ? &typeid(T) : nullptr;
    content = std::move(object);
  }
  // The content when it was set as a T, else null.
  template <class T>
  std::shared_ptr<T> contentAs() const {
    if (!content || !contentType || *contentType != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(content);
  }
  friend bool operator==(const Attachment& a, const Attachment& b) {
    return a.content == b.content && a.contentMode == b.contentMode && a.size == b.size &&
           a.alignmentFont == b.alignmentFont && a.centeredVertically == b.centeredVertically;
  }
};

// Taken from a paragraph's first character. Zero line heights mean none;
// absent alignment and break mode leave the label's.
struct ParagraphStyle {
  double firstLineHeadIndent = 0;
  double headIndent = 0;
  double minimumLineHeight = 0;
  double maximumLineHeight = 0;
  std::optional<TextAlignment> alignment;
  std::optional<LineBreakMode> lineBreakMode;
  friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

enum class AttributeKey {
  kFont,
  kForegroundColor,
  kUnderline,
  kStrikethrough,
  kBackgroundBorder,
  kBlockBorder,
  kHighlight,
  kAttachment,
  kParagraphStyle,
  kRevealedAttributes,
};

struct Attributes;

// "RevealedAttributes": a nested attribute set with the value semantics of
// std::optional<Attributes>. Copies share one set (sets below a spoiler
// mostly carry the same one); a change through a non-const access copies a
// shared set first, so it never shows in another copy. A reference taken
// before such a change keeps seeing the set it had. A reference taken through
// non-const access before a copy and written after it shows in the copy, so
// do not keep such references across copies.
class NestedAttributes {
 public:
  NestedAttributes();
  NestedAttributes(const Attributes& attributes);
  NestedAttributes(Attributes&& attributes);
  NestedAttributes(const NestedAttributes& other);
  NestedAttributes(NestedAttributes&& other) noexcept;
  NestedAttributes& operator=(const NestedAttributes& other);
  NestedAttributes& operator=(NestedAttributes&& other) noexcept;
  ~NestedAttributes();

  explicit operator bool() const { return value_ != nullptr; }
  bool has_value() const { return value_ != nullptr; }
  Attributes& operator*() { return mutableValue(); }
  const Attributes& operator*() const { return *value_; }
  Attributes* operator->() { return &mutableValue(); }
  const Attributes* operator->() const { return value_.get(); }
  void reset();

  friend bool operator==(const NestedAttributes& a, const NestedAttributes& b);

 private:
  // The set, copied first when another copy may share it.
  Attributes& mutableValue();

  std::shared_ptr<Attributes> value_;
  // Set once another copy took the set. Copying marks the source too, which
  // may be const and copied on several threads at once: hence mutable and
  // atomic. (Not the pointer's use count: it would not order another
  // thread's last reads of the set before a change made in place.)
  mutable std::atomic<bool> shared_{false};
};

// The attributes of a run; each kind is absent unless set.
struct Attributes {
  std::optional<graphics::Font> font;
  std::optional<graphics::Color> foregroundColor;
  std::optional<Decoration> underline;
  std::optional<Decoration> strikethrough;
  std::optional<BackgroundBorder> backgroundBorder;
  std::optional<BlockBorder> blockBorder;
  std::shared_ptr<const Highlight> highlight;
  std::optional<Attachment> attachment;
  std::optional<ParagraphStyle> paragraphStyle;
  NestedAttributes revealed;  // "RevealedAttributes"

  bool empty() const;
  bool has(AttributeKey key) const;
  void remove(AttributeKey key);
  // Every kind present in `other` replaces this one's.
  void add(const Attributes& other);
  // Just the one kind.
  Attributes only(AttributeKey key) const;
  bool sameValue(AttributeKey key, const Attributes& other) const;

  friend bool operator==(const Attributes& a, const Attributes& b);
};

}  // namespace text
