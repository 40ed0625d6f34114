#pragma once

#include <cairo.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/text/attributes.h"

namespace text {
class TextLayout;
}

namespace ui {

// What a view's draw hook paints with: a Cairo context whose user space is
// the view's bounds (points), at `scale` pixels per point. The helpers
// cover what the views need; anything else may use cairo() directly, saved
// and restored around it. Main thread only.
class Canvas {
 public:
  Canvas(cairo_t* cairo, double scale) : cairo_(cairo), scale_(scale) {}
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  cairo_t* cairo() const { return cairo_; }
  double scale() const { return scale_; }

  // A corner radius above half the shorter side is cut to it.
  void fillRect(const graphics::Rect& rect, const graphics::Color& color,
                double cornerRadius = 0);
  // The line is centred on the rectangle's edge.
  void strokeRect(const graphics::Rect& rect, const graphics::Color& color, double lineWidth,
                  double cornerRadius = 0);
  void fillOval(const graphics::Rect& rect, const graphics::Color& color);
  // Stretched to `destination`; an empty image or destination draws nothing.
  void drawImage(const graphics::Image& image, const graphics::Rect& destination);
  // A background shown behind some text for now (a pressed highlight).
  struct TextBackground {
    std::vector<graphics::Rect> rects;  // in the layout
    text::BackgroundBorder border;
  };
  // The layout with its top left at `origin`, its ink within an em (of the
  // text's largest font) around `bounds` (the view's) and inside the row it
  // is drawn in, if any: ordinary ink stands out of the line box (marks
  // over capitals and below descenders, a colour emoji wider than its
  // label), a pile of stacked marks never reaches far or another row. Block
  // borders, background borders, then `extra` backgrounds, glyphs,
  // underlines and strikethroughs. Each character is drawn where the layout
  // measured it. Only the lines at the clip are drawn, each at a cost of
  // its own, so a long text costs what it shows.
  void drawText(const text::TextLayout& layout, graphics::Point origin, const graphics::Rect& bounds,
                const std::vector<TextBackground>& extra = {});
  // Lines of text drawn on this canvas so far.
  size_t textLinesDrawn() const { return textLinesDrawn_; }
  // Direction runs looked at to draw those lines' pieces.
  size_t textDirectionRunsVisited() const { return textDirectionRunsVisited_; }

  // The row (a table's cell) being drawn, in device pixels: text drawn
  // meanwhile stays inside it. Set by the renderer; none outside rows.
  void setTextRow(std::optional<graphics::Rect> row) { textRow_ = row; }
  const std::optional<graphics::Rect>& textRow() const { return textRow_; }

  // Blurs what is already drawn inside the (rounded) rectangle, in place:
  // three box passes each way, close to a Gaussian of `radius` points.
  // False when the target's pixels cannot be read (not an image surface).
  bool blurRect(const graphics::Rect& rect, double radius, double cornerRadius = 0);

  // Adds the (rounded) rectangle as the current path.
  void addRectPath(const graphics::Rect& rect, double cornerRadius);
  void setColor(const graphics::Color& color);

 private:
  cairo_t* const cairo_;  // owned by the caller
  const double scale_;
  std::optional<graphics::Rect> textRow_;
  size_t textLinesDrawn_ = 0;
  size_t textDirectionRunsVisited_ = 0;
};

}  // namespace ui
