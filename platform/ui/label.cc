/*
 * Lays out and draws a label's text. Each setter stores its value and calls textDidChange, which
 * drops the filtered text copy and the layouts cached by width, marks the flexbox leaf dirty and
 * asks for display and layout. shownText builds, once per change, a copy of the text without the
 * kinds of attribute a label does not draw, and textLayout lays that copy out, keeping at most
 * four widths. sizeThatFits, draw and inkBelow all read layouts through textLayout, and draw and
 * inkBelow share textTop for vertical placement.
 */
#include "platform/ui/label.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/value.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/screen.h"
#include "platform/ui/text_measurement.h"

namespace ui {
namespace {

// A few widths are asked for in turn (fitting, then the frame's).
constexpr size_t kLayoutsKept = 4;

// NaN, infinite, zero and negative widths all become infinity, which means no limit and gives them
// one cache key: -1 and NaN share an entry.
double LayoutWidth(double width) {
  return std::isfinite(width) && width > 0 ? width : std::numeric_limits<double>::infinity();
}

// Rounds up to the next device pixel. The 1e-9 keeps a value already on a pixel from rising a
// whole pixel through float error. At scale 2, 10.3 points becomes ceil(20.6) = 21 pixels, which
// is 10.5 points.
double CeilToPixels(double points) {
  double scale = Screen::Main().scale();
  return std::ceil(points * scale - 1e-9) / scale;
}

}  // namespace

Label::Label() { setUserInteractionEnabled(false); }

std::string Label::text() const {
  UI_CHECK_MAIN_THREAD();
  return text_.utf8();
}

void Label::setText(std::string_view text) { setAttributedText(text::AttributedString(text)); }

void Label::setAttributedText(text::AttributedString text) {
  UI_CHECK_MAIN_THREAD();
  text_ = std::move(text);
  textDidChange();
}

void Label::setFont(graphics::Font font) {
  UI_CHECK_MAIN_THREAD();
  font_ = std::move(font);
  textDidChange();
}

void Label::setTextColor(graphics::Color color) {
  UI_CHECK_MAIN_THREAD();
  textColor_ = color;
  textDidChange();
}

void Label::setNumberOfLines(int lines) {
  UI_CHECK_MAIN_THREAD();
  // Negative counts become 0, meaning as many lines as the text needs.
  numberOfLines_ = lines > 0 ? lines : 0;
  textDidChange();
}

void Label::setTextAlignment(text::TextAlignment alignment) {
  UI_CHECK_MAIN_THREAD();
  alignment_ = alignment;
  textDidChange();
}

void Label::setLineBreakMode(text::LineBreakMode mode) {
  UI_CHECK_MAIN_THREAD();
  lineBreakMode_ = mode;
  textDidChange();
}

void Label::textDidChange() {
  // Both derived caches depend on every setter's value, so each change drops them; the next
  // shownText or textLayout call rebuilds them.
  shown_.reset();
  layouts_.clear();
  // A flexbox leaf is measured again only when marked.
  if (FlexLayout* layout = flexLayoutIfMade()) layout->markDirty();
  setNeedsDisplay();
  setNeedsLayout();
}

const std::shared_ptr<const text::AttributedString>& Label::shownText() const {
  if (!shown_) {
    auto shown = std::make_shared<text::AttributedString>(text_);
    // Unless a subclass keeps all attributes, the kinds a label does not draw are stripped from
    // the copy over its whole range, so they take no part in layout while text_ still holds them.
    if (!showsAllAttributes()) {
      using K = text::AttributeKey;
      for (K key : {K::kBackgroundBorder, K::kBlockBorder, K::kHighlight, K::kAttachment,
                    K::kRevealedAttributes}) {
        shown->removeAttribute(key, shown->wholeRange());
      }
    }
    shown_ = std::move(shown);
  }
  return shown_;
}

std::shared_ptr<const text::TextLayout> Label::textLayout(double width) const {
  UI_CHECK_MAIN_THREAD();
  // Layouts cached under another measurer generation were measured differently, so the whole cache
  // is dropped before any lookup.
  if (measurerGeneration_ != TextMeasurerGeneration()) {
    measurerGeneration_ = TextMeasurerGeneration();
    layouts_.clear();
  }
  width = LayoutWidth(width);
  // A hit returns the shared layout. Callers hold it by shared_ptr, so a later clear of the cache
  // does not free a layout still in use.
  if (auto it = layouts_.find(width); it != layouts_.end()) return it->second;
  text::TextLayoutOptions options;
  options.width = width;
  options.maximumLines = numberOfLines_;
  options.lineBreakMode = lineBreakMode_;
  options.alignment = alignment_;
  options.font = font_;
  options.color = textColor_;
  auto layout = std::make_shared<const text::TextLayout>(shownText(), options, TextMeasurerInUse());
  // When four widths are kept the whole map is cleared, not one entry, so a fifth width leaves
  // only itself cached.
  if (layouts_.size() >= kLayoutsKept) layouts_.clear();
  layouts_.emplace(width, layout);
  return layout;
}

graphics::Size Label::sizeThatFits(graphics::Size size) const {
  UI_CHECK_MAIN_THREAD();
  // Only the proposed width counts; the proposed height is ignored, and the used size is rounded
  // up to pixels on both axes.
  graphics::Size used = textLayout(size.width)->usedSize();
  return {CeilToPixels(used.width), CeilToPixels(used.height)};
}

void Label::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  // Text shorter than the bounds sits in their vertical middle, as the
  // platform's labels draw it (a label stretched by a layout keeps its
  // line centred).
  std::shared_ptr<const text::TextLayout> layout = currentLayout();
  canvas.drawText(*layout, {0, textTop(*layout)}, bounds());
}

double Label::textTop(const text::TextLayout& layout) const {
  // The spare height is split evenly above and below. With bounds 44 high and text 20 high, the
  // top is 12. When the layout is taller, spare is negative, the text starts at 0 and overflows at
  // the bottom.
  const double spare = bounds().size.height - layout.usedSize().height;
  return spare > 0 ? spare / 2 : 0;
}

double Label::inkBelow() const {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<const text::TextLayout> layout = currentLayout();
  // A layout with no lines has no ink below.
  if (layout->lines().empty()) return 0;
  const text::LineFragment& line = layout->lines().back();
  const text::AttributedString& shown = layout->text();
  const std::u16string& units = shown.string();
  text::TextMeasurer& measurer = TextMeasurerInUse();
  double below = 0, em = 0;
  // Walks the font runs of the last line, each using its own font or the layout's default. Runs
  // with an invalid font size or no characters are skipped. em keeps the largest font size and
  // below keeps the deepest ink descent.
  for (const text::AttributeRun& run : shown.runs(text::AttributeKey::kFont, line.range)) {
    const graphics::Font& font = run.attributes().font ? *run.attributes().font : layout->options().font;
    if (!std::isfinite(font.size) || font.size <= 0 || run.range.length == 0) continue;
    em = std::max(em, font.size);
    below = std::max(below, measurer.inkDescent(std::u16string_view(units).substr(run.range.location, run.range.length), font));
  }
  // Bounds 20 high, top 0, baseline 16 and descent 6 give a bottom of 22. That is 2 past the
  // bounds; the result is clamped to between 0 and the largest em, then rounded up to pixels.
  const double bottom = textTop(*layout) + line.baseline + below;
  return CeilToPixels(std::clamp(bottom - bounds().size.height, 0.0, em));
}

// Fills the view-dump entry: the text as UTF-8, the font's name and size, the colour and the line
// limit.
void Label::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  entry.set("text", text());
  entry.set("font", foundation::MakeDictionary({{"name", font_.name}, {"size", DumpNumber(font_.size)}}));
  entry.set("textColor", DumpColor(textColor_));
  entry.set("numberOfLines", numberOfLines_);
}

}  // namespace ui
