/*
 * Styles a separator row in one of two modes and sends the button's tap back to the script.
 * setText chooses the mode. It hides the unused part and removes it from flexbox layout. In title
 * mode it colours the label and the two lines. In button mode it passes a copy of the button
 * dictionary, with the row's text added, to CVNSeparatorButton::setup. setup stores the "action"
 * that handleButtonPress later posts with "didTapSeparator".
 */
#include "chat/cells/separator_cell.h"

#include "app/theme/fonts.h"
#include "chat/views/label.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

namespace cvn {

using foundation::Value;

void CVNSeparatorButton::setup(const Value& dictionary, std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  // A reused button must not keep the previous row's border or fill.
  const Value& border = dictionary["borderColor"];
  // Whether the "borderColor" key is present decides the border, not what its value holds.
  const bool bordered = dictionary.isDictionary() && dictionary.dictionary()->contains("borderColor");
  layer().setBorderWidth(bordered ? 1 : 0);
  layer().setCornerRadius(bordered ? 2 : 0);
  layer().setBorderColor(bordered ? ui::script::ToColor(border) : std::nullopt);
  const bool filled = dictionary.isDictionary() && dictionary.dictionary()->contains("backgroundColor");
  // Resetting to clear on every call keeps a reused button from showing an earlier row's fill.
  setBackgroundColor(filled ? ui::script::ToColor(dictionary["backgroundColor"]) : graphics::Color::Clear());
  setTitleFont(primarySemiboldFontOfSize(12));
  // Replaced on every call, so a tap always reports the current row's action.
  action_ = dictionary["action"];
  setTitleColor(color, kStateNormal);
  // The pressed title is the normal colour at half alpha; with no colour, neither state gets a
  // title colour.
  setTitleColor(color ? std::optional(color->withAlpha(0.5f)) : std::nullopt, kStateHighlighted);
  setTitle(dictionary["text"].toString(), kStateNormal);
}

void CVNSeparatorTableViewCell::configureSubviews() {
  normalSeparatorContent_ = ui::Make<ui::View>();
  normalSeparatorContent_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setPadding(flex::Edge::kTop, 12);
    layout.setAlignItems(flex::Align::kCenter);
  });
  contentView().addSubview(normalSeparatorContent_);

  separatorLeft_ = newSeparator();
  normalSeparatorContent_->addSubview(separatorLeft_);
  titleLabel_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(12));
  // The label is a flexbox child, so it takes its measured width between the two growing lines.
  titleLabel_->flexLayout().setEnabled(true);
  normalSeparatorContent_->addSubview(titleLabel_);
  separatorRight_ = newSeparator();
  normalSeparatorContent_->addSubview(separatorRight_);

  button_ = CVNSeparatorButton::make();
  button_->configureLayout([](ui::FlexLayout& layout) {
    layout.setHeight(26);
    layout.setMargin(flex::Edge::kBottom, 12);
    layout.setMargin(flex::Edge::kLeft, 9);
    layout.setMargin(flex::Edge::kRight, 9);
  });
  // The cell owns the button and the button holds this closure, so a strong capture would keep the
  // cell alive forever.
  std::weak_ptr<CVNSeparatorTableViewCell> weak = std::static_pointer_cast<CVNSeparatorTableViewCell>(shared());
  button_->addAction([weak] {
    // A press that arrives after the cell is gone does nothing.
    if (auto cell = weak.lock()) cell->handleButtonPress(*cell->button_);
  });
  contentView().addSubview(button_);
}

std::shared_ptr<ui::View> CVNSeparatorTableViewCell::newSeparator() {
  auto line = ui::Make<ui::View>();
  line->setBackgroundColor(graphics::Color::Clear());
  line->configureLayout([](ui::FlexLayout& layout) {
    layout.setHeight(1);
    layout.setMargin(flex::Edge::kLeft, 9);
    layout.setMargin(flex::Edge::kRight, 9);
    // Both lines grow equally, splitting the width left over by the title.
    layout.setFlexGrow(1);
  });
  return line;
}

void CVNSeparatorTableViewCell::setText(const std::string& text, const Value& button,
                                        std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  // A non-dictionary or an empty dictionary means title mode.
  const bool buttonMode = button.isDictionary() && !button.dictionary()->empty();
  normalSeparatorContent_->setHidden(buttonMode);
  // A hidden view is also taken out of layout so it adds no height.
  normalSeparatorContent_->flexLayout().setIncludedInLayout(!buttonMode);
  button_->setHidden(!buttonMode);
  button_->flexLayout().setIncludedInLayout(buttonMode);
  if (buttonMode) {
    // Works on a copy, so setting "text" leaves the caller's dictionary untouched.
    Value styled = button.deepCopy();
    styled.dictionary()->set("text", text);
    button_->setup(styled, color);
    return;
  }
  titleLabel_->setText(text);
  titleLabel_->setTextColor(color.value_or(graphics::Color::Black()));
  // Marks the label dirty so flexbox measures the new text instead of the previous row's.
  titleLabel_->flexLayout().markDirty();
  // Each line is the title colour at alpha 0.2; with no colour the lines get no background.
  const std::optional<graphics::Color> line = color ? std::optional(color->withAlpha(kLineAlpha)) : std::nullopt;
  separatorLeft_->setBackgroundColor(line);
  separatorRight_->setBackgroundColor(line);
}

void CVNSeparatorTableViewCell::handleButtonPress(const CVNSeparatorButton& button) {
  UI_CHECK_MAIN_THREAD();
  foundation::NotificationCenter::Default().post(kDidTapSeparatorNotification, button.action());
}

}  // namespace cvn
