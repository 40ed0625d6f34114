/*
 * Builds and fills the folded box for messages from blocked users. configureSubviews lays out a
 * bordered body that holds the pill button above a column for revealed messages. setModel styles
 * both from the row value and, when the row is revealed, adds one cell per content element through
 * addInlineMessage. The content views of those cells go into the column, the cells themselves are
 * kept in inlineCells_, and prepareForReuse tears both down. The button's action and each inline
 * long press post notifications through the default center, and setModel, prepareForReuse and both
 * handlers check they run on the main thread.
 */
#include "chat/cells/blocked_message_cell.h"

#include "chat/cells/message_cell.h"
#include "chat/cells/system_message_cell.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

namespace cvn {

using foundation::Value;

void CVNBlockedMessageTableViewCell::configureSubviews() {
  body_ = ui::Make<ui::View>();
  body_->layer().setCornerRadius(3);
  body_->layer().setBorderWidth(1);
  body_->configureLayout([](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kLeft, kBodyMarginSide);
    layout.setMargin(flex::Edge::kRight, kBodyMarginSide);
    layout.setMargin(flex::Edge::kTop, kBodyMarginTop);
  });
  contentView().addSubview(body_);

  button_ = CVNSeparatorButton::make();
  button_->configureLayout([](ui::FlexLayout& layout) { layout.setHeight(kButtonHeight); });
  // The action holds the cell weakly, so a press after the cell is gone does nothing.
  std::weak_ptr<CVNBlockedMessageTableViewCell> weak =
      std::static_pointer_cast<CVNBlockedMessageTableViewCell>(shared());
  button_->addAction([weak] {
    if (auto cell = weak.lock()) cell->handleButtonPress(*cell->button_);
  });
  body_->addSubview(button_);

  messages_ = ui::Make<ui::View>();
  messages_->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, kMessagesMarginBottom); });
  body_->addSubview(messages_);
}

void CVNBlockedMessageTableViewCell::setModel(const Value& row) {
  UI_CHECK_MAIN_THREAD();
  const bool revealed = row["revealed"].toBool();

  // An absent (or malformed) "button" is an empty one, so the pill still
  // gets the row's title and colour.
  const foundation::Dictionary* given = row["button"].dictionary();
  // Copying the dictionary lets the text be set or removed below without touching the row's own
  // value.
  auto button = given ? std::make_shared<foundation::Dictionary>(*given) : std::make_shared<foundation::Dictionary>();
  if (auto text = ui::script::ToString(row["text"])) {
    button->set("text", *text);
  } else {
    // A "text" that is absent or not a string drops any "text" the given button dictionary
    // carried.
    button->remove("text");
  }
  button_->setup(Value(button), ui::script::ToColor(row["color"]));

  body_->layer().setBorderColor(ui::script::ToColor(row["borderColor"]));
  body_->setBackgroundColor(ui::script::ToColor(row["backgroundColor"]));

  // Hidden and left out of layout together, so a folded box collapses to the button instead of
  // keeping the column's height.
  messages_->setHidden(!revealed);
  messages_->flexLayout().setIncludedInLayout(revealed);
  if (revealed) {
    if (const foundation::Array* content = row["content"].array()) {
      // Elements are added in content order, so the column and inlineCells_ follow the array.
      for (const Value& element : *content) addInlineMessage(element);
    }
  }
}

void CVNBlockedMessageTableViewCell::addInlineMessage(const Value& element) {
  const Value& message = element["message"];
  // Nothing to draw for an element that is not a message.
  if (!message.isDictionary()) return;
  // A missing or non-numeric "type" reads as 0, an ordinary message. Any other value, such as 3,
  // takes the system-message cell, which gets no context and no long press.
  if (message["type"].toUInt64().value_or(0) != 0) {
    auto cell = CVNTableViewCell::init<CVNSystemMessageTableViewCell>();
    cell->setMessage(message);
    messages_->addSubview(cell->contentView().shared());
    inlineCells_.push_back(std::move(cell));
    return;
  }
  auto cell = CVNTableViewCell::init<CVNMessageTableViewCell>();
  auto context = std::make_shared<foundation::Dictionary>();
  // With "canJump" false, CVNMessageTableViewCell::setMessage turns its tap recognizer off and
  // leaves its content view interactive, and that content view is where the long press below is
  // attached.
  context->set("canJump", false);
  context->set("jumped", false);
  context->set("canAddNewReactions", element["canAddNewReactions"].toBool());
  cell->setMessage(message, Value(context));
  // Only the box's long press acts on a revealed message.
  cell->tapGestureRecognizer()->setEnabled(false);
  cell->longPressGestureRecognizer()->setEnabled(false);

  std::weak_ptr<CVNBlockedMessageTableViewCell> weak =
      std::static_pointer_cast<CVNBlockedMessageTableViewCell>(shared());
  auto longPress = std::make_shared<CVNBlockedMessageLongPressGestureRecognizer>(
      [weak](ui::GestureRecognizer& recognizer) {
        if (auto self = weak.lock()) self->handleLongPress(recognizer);
      });
  // Absent or non-string identifiers stay empty optionals and post as null from handleLongPress.
  longPress->messageId = message["id"].toString();
  longPress->channelId = message["channelId"].toString();
  longPress->setMinimumPressDuration(kLongPressSeconds);
  // The press does not cancel the touches, so views inside the revealed message still receive
  // them.
  longPress->setCancelsTouchesInView(false);
  cell->contentView().addGestureRecognizer(longPress);
  messages_->addSubview(cell->contentView().shared());
  inlineCells_.push_back(std::move(cell));
}

void CVNBlockedMessageTableViewCell::prepareForReuse() {
  UI_CHECK_MAIN_THREAD();
  CVNTableViewCell::prepareForReuse();
  while (!messages_->subviews().empty()) messages_->subviews().back()->removeFromSuperview();
  inlineCells_.clear();
}

void CVNBlockedMessageTableViewCell::handleButtonPress(const CVNSeparatorButton& button) {
  UI_CHECK_MAIN_THREAD();
  foundation::NotificationCenter::Default().post(kDidTapSeparatorNotification, button.action());
}

void CVNBlockedMessageTableViewCell::handleLongPress(ui::GestureRecognizer& recognizer) {
  UI_CHECK_MAIN_THREAD();
  auto* press = dynamic_cast<CVNBlockedMessageLongPressGestureRecognizer*>(&recognizer);
  // Only the box's own recognizer class carries identifiers, so any other recognizer is ignored.
  // No state is checked, so each action call posts.
  if (!press) return;
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("messageId", press->messageId ? Value(*press->messageId) : Value());
  object->set("channelId", press->channelId ? Value(*press->channelId) : Value());
  foundation::NotificationCenter::Default().post(kDidLongPressMessageNotification, Value(object));
}

}  // namespace cvn
