#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>

#include "platform/foundation/log.h"
#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
#include "platform/text/text_layout.h"
#include "platform/text/utf16.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/text_measurement.h"

namespace ui {
namespace {

constexpr char16_t kAttachmentCharacter = 0xFFFC;
constexpr char16_t kEllipsis[] = u"\u2026";
constexpr char16_t kHyphen[] = u"\u2010";

// Where glyph shapes come from. With Pango measuring, the measurer itself
// draws, so a run's glyphs land exactly where it was measured. Other
// measurers (fixed metrics in tests) only place characters: Pango over the
// default faces then draws them a grapheme cluster at a time at those places.
struct GlyphSource {
  text::PangoMeasurer* pango = nullptr;
  bool measuredByIt = false;
};

GlyphSource Glyphs() {
  if (auto* pango = dynamic_cast<text::PangoMeasurer*>(&TextMeasurerInUse())) return {pango, true};
  // Made once, kept for the process (main thread only, as every view).
  static auto* own = new std::unique_ptr<text::PangoMeasurer>();
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::string error;
    if (std::optional<text::FaceTable> table = text::FaceTable::LoadDefault(&error)) {
      *own = text::PangoMeasurer::Create(*table, &error);
    }
    if (!*own) foundation::Log(foundation::LogLevel::kError, "renderer: no faces to draw text: " + error);
  }
  return {own->get(), false};
}

// How far ordinary ink may stand out of the lines: an em of the largest font.
double LargestFontSize(const text::TextLayout& layout) {
  auto size = [](double s) { return std::isfinite(s) && s > 0 ? s : 0; };
  double largest = size(layout.options().font.size);
  const text::AttributedString& text = layout.text();
  for (const text::AttributeRun& run : text.runs(text::AttributeKey::kFont, text.wholeRange())) {
    if (run.attributes().font) largest = std::max(largest, size(run.attributes().font->size));
  }
  return largest;
}

class TextPainter {
 public:
  TextPainter(Canvas& canvas, const text::TextLayout& layout)
      : canvas_(canvas), layout_(layout), s_(layout.text().string()), glyphs_(Glyphs()) {}

  void blockBorders() {
    const text::AttributedString& text = layout_.text();
    double width = layout_.options().width;
    if (!std::isfinite(width) || width <= 0) width = layout_.usedSize().width;
    for (const text::AttributeRun& run : text.runs(text::AttributeKey::kBlockBorder, text.wholeRange())) {
      const auto& border = run.attributes().blockBorder;
      if (!border) continue;
      std::vector<graphics::Rect> rects = layout_.rectsForRange(run.range);
      if (rects.empty()) continue;
      double top = rects.front().minY(), bottom = rects.front().maxY();
      for (const graphics::Rect& r : rects) {
        top = std::min(top, r.minY());
        bottom = std::max(bottom, r.maxY());
      }
      // The whole width, as a block; positive insets move the edges in.
      const graphics::EdgeInsets& in = border->insets;
      graphics::Rect block(in.left, top + in.top, width - in.left - in.right,
                           bottom - top - in.top - in.bottom);
      canvas_.fillRect(block, border->fill, border->cornerRadius);
      canvas_.strokeRect(block, border->strokeColor, border->strokeWidth, border->cornerRadius);
    }
  }

  void backgroundBorders() {
    const text::AttributedString& text = layout_.text();
    for (const text::AttributeRun& run :
         text.runs(text::AttributeKey::kBackgroundBorder, text.wholeRange())) {
      const auto& border = run.attributes().backgroundBorder;
      if (!border) continue;
      for (const graphics::Rect& r : layout_.rectsForRange(run.range)) {
        canvas_.fillRect(r, border->fill, border->cornerRadius);
      }
    }
  }

  size_t runsVisited() const { return runsVisited_; }

  // The number of lines drawn.
  size_t lines() {
    const text::AttributedString& text = layout_.text();
    double clipTop, clipBottom, unused;
    cairo_clip_extents(canvas_.cairo(), &unused, &clipTop, &unused, &clipBottom);
    const std::vector<text::LineFragment>& all = layout_.lines();
    // Ink may stand out of its line by about a line (tall glyphs, a clamped
    // line height): lines further from the clip are not drawn.
    auto slack = [&](const text::LineFragment& line) {
      return std::max(line.rect.height(), layout_.options().font.size);
    };
    // Lines are stacked: from the first reaching the clip's top (and the
    // ones just above whose ink may), down to the first past its bottom.
    size_t l = static_cast<size_t>(
        std::partition_point(all.begin(), all.end(),
                             [&](const text::LineFragment& line) { return line.rect.maxY() < clipTop; }) -
        all.begin());
    while (l > 0 && all[l - 1].rect.maxY() + slack(all[l - 1]) >= clipTop) --l;
    size_t drawn = 0;
    for (; l < all.size(); ++l) {
      const text::LineFragment& line = all[l];
      if (line.rect.minY() - slack(line) > clipBottom) break;
      line_ = l;
      ++drawn;
      for (const text::AttributeRun& run : text.runs(line.range)) {
        const text::Attributes& a = run.attributes();
        const graphics::Font& font = a.font ? *a.font : layout_.options().font;
        const graphics::Color color = a.foregroundColor ? *a.foregroundColor : layout_.options().color;
        // Line breaks, controls, tabs and attachments (their views are
        // drawn) are not glyphs.
        size_t start = run.range.location;
        for (size_t i = start; i <= run.range.end(); ++i) {
          if (i < run.range.end() && !text::ShowsNoGlyph(s_[i]) && s_[i] != kAttachmentCharacter) continue;
          if (i > start) glyphRange({start, i - start}, font, color, line.baseline);
          start = i + 1;
        }
        decorate(run.range, a, font, color, line.baseline);
      }
      if (line.truncated && line.ellipsisWidth > 0) endMark(line, kEllipsis, line.ellipsisWidth);
      if (line.hyphenWidth > 0) endMark(line, kHyphen, line.hyphenWidth);
    }
    return drawn;
  }

 private:
  using Direction = text::PangoMeasurer::Direction;

  void glyphRange(text::Range range, const graphics::Font& font, const graphics::Color& color,
                  double baseline) {
    if (!glyphs_.pango || color.alpha <= 0) return;
    canvas_.setColor(color);
    std::span<const text::DirectionRun> runs = layout_.directionRuns(line_);
    if (runs.empty()) return glyphPiece(range, font, baseline, Direction::kNatural);
    // A piece with no width shows nothing in any run.
    if (!layout_.rectOnLine(line_, range)) return;
    // The part in each direction run it meets, where that run shows.
    layout_.directionRunsOver(line_, range, runsOver_);
    runsVisited_ += runsOver_.size();
    for (size_t r : runsOver_) {
      const text::DirectionRun& run = runs[r];
      size_t from = std::max(range.location, run.range.location);
      size_t to = std::min(range.end(), run.range.end());
      if (from < to) {
        glyphPiece({from, to - from}, font, baseline,
                   run.rightToLeft ? Direction::kRightToLeft : Direction::kLeftToRight);
      }
    }
  }

  void glyphPiece(text::Range range, const graphics::Font& font, double baseline, Direction direction) {
    std::u16string_view s(s_);
    if (glyphs_.measuredByIt) {
      std::optional<graphics::Rect> rect = layout_.rectOnLine(line_, range);
      if (!rect) return;
      cairo_move_to(canvas_.cairo(), rect->minX(), baseline);
      glyphs_.pango->drawGlyphs(canvas_.cairo(), s.substr(range.location, range.length), font, direction);
      return;
    }
    // One cluster at a time, shaped whole (an emoji sequence is one
    // glyph), with the widthless characters after it.
    for (size_t i = range.location; i < range.end();) {
      size_t j = layout_.clusterEnd(i, range.end());
      std::optional<graphics::Rect> rect = layout_.rectOnLine(line_, {i, j - i});
      while (j < range.end()) {
        size_t more;
        text::CodePointAt(s, j, &more);
        if (layout_.rectOnLine(line_, {j, more})) break;
        j += more;
      }
      if (rect) {
        cairo_move_to(canvas_.cairo(), rect->minX(), baseline);
        glyphs_.pango->drawGlyphs(canvas_.cairo(), s.substr(i, j - i), font, direction);
      }
      i = j;
    }
  }

  void decorate(text::Range range, const text::Attributes& a, const graphics::Font& font,
                const graphics::Color& color, double baseline) {
    if (!a.underline && !a.strikethrough) return;
    // Line breaks carry no decoration.
    while (range.length > 0 && text::IsLineBreak(s_[range.end() - 1])) --range.length;
    std::optional<graphics::Rect> rect = layout_.rectOnLine(line_, range);
    if (!rect) return;
    const graphics::Rect& r = *rect;
    auto line = [&](const text::Decoration& d, double y) {
      double width = d.width && *d.width > 0 ? *d.width : std::max(font.size / 17, 1 / canvas_.scale());
      canvas_.fillRect(graphics::Rect(r.minX(), y - width / 2, r.width(), width), d.color.value_or(color));
    };
    if (a.underline) line(*a.underline, baseline + font.size * 0.12);
    if (a.strikethrough) line(*a.strikethrough, baseline - font.size * 0.3);
  }

  // "…" on a truncated line, or the hyphen a soft hyphen shows at a break:
  // in the style of the last character shown, as the layout measured it,
  // at the end the line reads towards.
  void endMark(const text::LineFragment& line, std::u16string_view mark, double width) {
    if (!glyphs_.pango) return;
    size_t end = line.range.end();
    size_t index = end > line.range.location ? text::CodePointStart(s_, end - 1) : line.range.location;
    const text::Attributes& a = layout_.text().attributesAt(index);
    const graphics::Color color = a.foregroundColor ? *a.foregroundColor : layout_.options().color;
    if (color.alpha <= 0) return;
    canvas_.setColor(color);
    cairo_move_to(canvas_.cairo(), line.rightToLeft ? line.rect.minX() : line.rect.maxX() - width, line.baseline);
    glyphs_.pango->drawGlyphs(canvas_.cairo(), mark, a.font ? *a.font : layout_.options().font);
  }

  Canvas& canvas_;
  const text::TextLayout& layout_;
  const std::u16string& s_;
  GlyphSource glyphs_;
  size_t line_ = 0;  // the line being drawn
  std::vector<size_t> runsOver_;  // reused from piece to piece
  size_t runsVisited_ = 0;
};

}  // namespace

void Canvas::drawText(const text::TextLayout& layout, graphics::Point origin, const graphics::Rect& bounds,
                      const std::vector<TextBackground>& extra) {
  if (!std::isfinite(origin.x) || !std::isfinite(origin.y)) return;
  cairo_save(cairo_);
  cairo_new_path(cairo_);
  if (textRow_) {
    cairo_matrix_t matrix;
    cairo_get_matrix(cairo_, &matrix);
    cairo_identity_matrix(cairo_);
    cairo_rectangle(cairo_, textRow_->minX(), textRow_->minY(), textRow_->width(), textRow_->height());
    cairo_clip(cairo_);
    cairo_set_matrix(cairo_, &matrix);
  }
  const double em = LargestFontSize(layout);
  addRectPath(graphics::Rect(bounds.minX() - em, bounds.minY() - em, bounds.width() + 2 * em, bounds.height() + 2 * em), 0);
  cairo_clip(cairo_);
  cairo_translate(cairo_, origin.x, origin.y);
  TextPainter painter(*this, layout);
  painter.blockBorders();
  painter.backgroundBorders();
  for (const TextBackground& background : extra) {
    for (const graphics::Rect& r : background.rects) {
      fillRect(r, background.border.fill, background.border.cornerRadius);
    }
  }
  textLinesDrawn_ += painter.lines();
  textDirectionRunsVisited_ += painter.runsVisited();
  cairo_restore(cairo_);
}

}  // namespace ui
