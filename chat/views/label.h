#pragma once

#include <memory>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/graphics/font.h"
#include "platform/ui/label.h"

namespace cvn {

// The plain text label of the chat views. Factories fix its look in one
// call (clear background, no touches); every text change marks its flexbox
// node dirty once, so self-sizing cells measure it again. Like any label it
// draws fonts, colours, decorations and paragraph styles only: borders,
// highlights and attachments need the rich label. Main thread.
class CVNLabel : public ui::Label {
 public:
  std::string className() const override { return "CVNLabel"; }

  static std::shared_ptr<CVNLabel> newWithFont(graphics::Font font, graphics::Color color, int numberOfLines,
                                               text::TextAlignment alignment, text::LineBreakMode lineBreakMode);
  // Word wrapping.
  static std::shared_ptr<CVNLabel> newWithFont(graphics::Font font, graphics::Color color, int numberOfLines,
                                               text::TextAlignment alignment);
  // Left aligned.
  static std::shared_ptr<CVNLabel> newWithFont(graphics::Font font, graphics::Color color, int numberOfLines,
                                               text::LineBreakMode lineBreakMode);
  static std::shared_ptr<CVNLabel> newWithFont(graphics::Font font, graphics::Color color, int numberOfLines);
  // Unlimited lines.
  static std::shared_ptr<CVNLabel> newWithFont(graphics::Font font, graphics::Color color);
  // Clear text colour: for labels that get attributed text.
  static std::shared_ptr<CVNLabel> newWithFont(graphics::Font font);

  // A string is plain text; anything else (node arrays, null) is message
  // content, rendered without options.
  void setText(const foundation::Value& text);
  void setAttributedText(text::AttributedString text) override;
};

// The text colour of a label from the script: its colour, or black (the
// platform label's default) when there is none.
graphics::Color CVNLabelColor(const foundation::Value& color);

}  // namespace cvn
