/*
 * Creates and configures the chat's plain labels and sets their text from script values. Every
 * newWithFont overload funnels into the five-argument one, filling in defaults in stages: left
 * alignment, word wrapping, 0 lines and a clear colour. setText treats a string as plain text and
 * renders any other value as message content. CVNLabelColor turns a script colour into a label
 * colour, falling back to black.
 */
#include "chat/views/label.h"

#include "chat/content/content_renderer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

namespace cvn {

std::shared_ptr<CVNLabel> CVNLabel::newWithFont(graphics::Font font, graphics::Color color, int numberOfLines,
                                                text::TextAlignment alignment, text::LineBreakMode lineBreakMode) {
  auto label = ui::Make<CVNLabel>();
  label->setFont(std::move(font));
  label->setTextColor(color);
  label->setNumberOfLines(numberOfLines);
  label->setTextAlignment(alignment);
  label->setLineBreakMode(lineBreakMode);
  label->setBackgroundColor(graphics::Color::Clear());
  // Labels ignore touches, so taps reach the cell or view beneath them.
  label->setUserInteractionEnabled(false);
  return label;
}

std::shared_ptr<CVNLabel> CVNLabel::newWithFont(graphics::Font font, graphics::Color color, int numberOfLines,
                                                text::TextAlignment alignment) {
  return newWithFont(std::move(font), color, numberOfLines, alignment, text::LineBreakMode::kWordWrap);
}

std::shared_ptr<CVNLabel> CVNLabel::newWithFont(graphics::Font font, graphics::Color color, int numberOfLines,
                                                text::LineBreakMode lineBreakMode) {
  return newWithFont(std::move(font), color, numberOfLines, text::TextAlignment::kLeft, lineBreakMode);
}

std::shared_ptr<CVNLabel> CVNLabel::newWithFont(graphics::Font font, graphics::Color color, int numberOfLines) {
  return newWithFont(std::move(font), color, numberOfLines, text::TextAlignment::kLeft,
                     text::LineBreakMode::kWordWrap);
}

std::shared_ptr<CVNLabel> CVNLabel::newWithFont(graphics::Font font, graphics::Color color) {
  // The 0 lines passed here mean unlimited lines.
  return newWithFont(std::move(font), color, 0);
}

std::shared_ptr<CVNLabel> CVNLabel::newWithFont(graphics::Font font) {
  // A clear text colour hides any plain text. Only attributed text with its own colours shows.
  return newWithFont(std::move(font), graphics::Color::Clear());
}

void CVNLabel::setText(const foundation::Value& text) {
  UI_CHECK_MAIN_THREAD();
  // Label's setters mark the flexbox node dirty (once) themselves.
  if (const std::string* s = text.string()) {
    Label::setText(*s);
  } else {
    // ContentOptions{} renders with default options whatever the surrounding message's settings
    // are.
    Label::setAttributedText(content::attributedStringWithContent(text, ContentOptions{}));
  }
}

void CVNLabel::setAttributedText(text::AttributedString text) { Label::setAttributedText(std::move(text)); }

graphics::Color CVNLabelColor(const foundation::Value& color) {
  return ui::script::ToColor(color).value_or(graphics::Color::Black());
}

}  // namespace cvn
