#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/color.h"
#include "platform/graphics/font.h"
#include "platform/text/attributed_string.h"
#include "platform/text/text_layout.h"
#include "platform/ui/view.h"

namespace ui {

// A read-only text. Plain text takes the label's font and colour; attributed
// text takes them where its runs set none. A label draws only fonts,
// colours, underlines, strikethroughs and paragraph styles: the other kinds
// (borders, highlights, attachments) are left out of its layout, and it
// takes no touches (user interaction is off). Its size comes from a text
// layout kept per width until anything changes; a change also marks its
// flexbox layout for measuring again.
class Label : public View {
 public:
  Label();
  std::string className() const override { return "UILabel"; }

  // The characters shown, as UTF-8.
  std::string text() const;
  void setText(std::string_view text);
  const text::AttributedString& attributedText() const { return text_; }
  virtual void setAttributedText(text::AttributedString text);

  const graphics::Font& font() const { return font_; }
  void setFont(graphics::Font font);
  graphics::Color textColor() const { return textColor_; }
  void setTextColor(graphics::Color color);
  // 0: as many as the text needs.
  int numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(int lines);
  text::TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(text::TextAlignment alignment);
  text::LineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(text::LineBreakMode mode);

  // The text's size within `size.width` (not positive, NaN or infinite: no
  // limit), rounded up to the screen's pixels.
  graphics::Size sizeThatFits(graphics::Size size) const override;

  // The layout at a width (the same rules), kept until anything changes.
  std::shared_ptr<const text::TextLayout> textLayout(double width) const;
  // The layout at the bounds' width, as the label draws it.
  std::shared_ptr<const text::TextLayout> currentLayout() const { return textLayout(bounds().size.width); }

  // The current layout from the bounds' left edge, centred vertically (from
  // the top when it is taller); the dump has the text, font, colour and
  // line limit.
  void draw(Canvas& canvas) override;
  // How far the ink of the last line, drawn as draw() draws it, reaches
  // below the bounds (marks under descenders, which the renderer draws up
  // to an em of the text's largest font out of a view); 0 when it stays
  // inside; rounded up to the screen's pixels.
  double inkBelow() const;
  void describe(foundation::Dictionary& entry) override;

 protected:
  // The attribute kinds this label lays out; a rich label keeps all.
  virtual bool showsAllAttributes() const { return false; }
  // Where draw() puts the top of `layout` in the bounds.
  virtual double textTop(const text::TextLayout& layout) const;
  // Drops the layouts and asks for display and layout again.
  void textDidChange();

 private:
  const std::shared_ptr<const text::AttributedString>& shownText() const;

  text::AttributedString text_;
  graphics::Font font_{"System", 17};
  graphics::Color textColor_ = graphics::Color::Black();
  int numberOfLines_ = 1;
  text::TextAlignment alignment_ = text::TextAlignment::kNatural;
  text::LineBreakMode lineBreakMode_ = text::LineBreakMode::kTruncateTail;

  // Derived, dropped on every change.
  mutable std::shared_ptr<const text::AttributedString> shown_;
  mutable std::map<double, std::shared_ptr<const text::TextLayout>> layouts_;  // by width
  mutable uint64_t measurerGeneration_ = 0;
};

}  // namespace ui
