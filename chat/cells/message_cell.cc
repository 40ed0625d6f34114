/*
 * Builds the chat message cells. CVNBaseMessageTableViewCell lays out an avatar beside a column
 * holding a header (username, optional bot tag, timestamp) and a content column with a highlight
 * background and a text label. It shows or collapses the header per message and, after layout,
 * trims the header when the username is truncated. CVNMessageTableViewCell adds tap and long-press
 * recognizers, styles the content by send state and edit marker, and appends invites, gifts,
 * attachments, embeds, reactions and jump decorations as accessory views that the next setMessage
 * removes. Taps and long presses post the message's ids as notifications, and
 * highlightJumpWithColor fades a background colour on a timer.
 */
#include "chat/cells/message_cell.h"

#include <cmath>
#include <optional>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/embeds/embed_view.h"
#include "chat/invites/activity_invite_view.h"
#include "chat/invites/gift_code_embed_view.h"
#include "chat/invites/guild_invite_embed_view.h"
#include "chat/reactions/reactions_view.h"
#include "chat/views/attachment_view.h"
#include "chat/views/message_jump_info_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/text/text_layout.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/long_press_recognizer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/script/converters.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/view_animation.h"

namespace cvn {

using foundation::Value;

namespace {

// Builds the context each attachment or embed view gets: the message id, the media kind and its
// index. "dark" and "constrainedWidth" are copied only when present, so an absent key stays absent
// rather than becoming null. It dereferences the message's dictionary, so callers must pass a
// dictionary.
Value MediaContext(const Value& message, const char* type, size_t index) {
  auto context = std::make_shared<foundation::Dictionary>();
  context->set("id", message["id"]);
  context->set("type", type);
  context->set("index", Value(static_cast<uint64_t>(index)));
  if (message.dictionary()->contains("dark")) context->set("dark", message["dark"]);
  if (message.dictionary()->contains("constrainedWidth")) context->set("constrainedWidth", message["constrainedWidth"]);
  return Value(context);
}

// Dictionary entries of `key`'s array with their positions in it.
template <class Make>
void ForEachDictionary(const Value& message, std::string_view key, const Make& make) {
  const foundation::Array* entries = message[key].array();
  if (!entries) return;
  // The index counts every entry, so positions match the array: for [null, {...}] the dictionary
  // gets index 1.
  for (size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].isDictionary()) make((*entries)[i], i);
  }
}

}  // namespace

// Factory for the content text label; contentLabel calls it once per cell.
std::shared_ptr<ui::RichLabel> NewMessageTextLabel() {
  auto label = ui::Make<ui::RichLabel>();
  label->setBackgroundColor(graphics::Color::Clear());
  label->setNumberOfLines(0);
  label->setLineBreakMode(text::LineBreakMode::kWordWrap);
  label->setTextColor(graphics::Color::White());
  label->setFont(primaryRegularFontOfSize(15));
  label->flexLayout().setEnabled(true);
  return label;
}

// --- CVNBaseMessageTableViewCell

void CVNBaseMessageTableViewCell::configureSubviews() {
  // A row with the avatar on the left and innerView taking the remaining width.
  bodyView_ = ui::Make<ui::View>();
  bodyView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setPadding(flex::Edge::kLeft, 8);
    layout.setPadding(flex::Edge::kBottom, 2);
    layout.setPadding(flex::Edge::kRight, 14);
  });
  contentView().addSubview(bodyView_);

  avatarView_ = CVNAvatarView::initWithSize({kAvatarSide, kAvatarSide});
  avatarView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kAvatarSide);
    layout.setHeight(kAvatarSide);
  });
  bodyView_->addSubview(avatarView_);

  innerView_ = ui::Make<ui::View>();
  innerView_->setBackgroundColor(graphics::Color::Clear());
  innerView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
    layout.setMargin(flex::Edge::kLeft, kInnerMarginWithHeader);
  });
  bodyView_->addSubview(innerView_);

  headView_ = ui::Make<ui::View>();
  headView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kFlexEnd);
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
    layout.setMargin(flex::Edge::kBottom, 3);
  });
  innerView_->addSubview(headView_);

  usernameLabel_ = CVNLabel::newWithFont(primaryFontOfSize(15), graphics::Color::Black(), 1,
                                         text::LineBreakMode::kTruncateTail);
  usernameLabel_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexShrink(1);
    layout.setMargin(flex::Edge::kRight, 3);
  });
  headView_->addSubview(usernameLabel_);

  timestampLabel_ = CVNLabel::newWithFont(primaryFontOfSize(12));
  timestampLabel_->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 1); });
  headView_->addSubview(timestampLabel_);

  contentColumn_ = ui::Make<ui::View>();
  contentColumn_->flexLayout().setEnabled(true);
  innerView_->addSubview(contentColumn_);

  // Absolutely positioned, so it spans the content column, 4 points wider on each side, without
  // taking part in its flex flow. setMessage shows it for editing or mentions.
  contentBackground_ = ui::Make<ui::View>();
  contentBackground_->layer().setCornerRadius(2);
  contentBackground_->setClipsToBounds(true);
  contentBackground_->configureLayout([](ui::FlexLayout& layout) {
    layout.setPositionType(flex::PositionType::kAbsolute);
    layout.setPosition(flex::Edge::kLeft, -4);
    layout.setPosition(flex::Edge::kRight, -4);
    layout.setPosition(flex::Edge::kTop, 0);
    layout.setPosition(flex::Edge::kBottom, 0);
  });
  contentColumn_->addSubview(contentBackground_);

  // The 2-point stripe at the background's left edge, shown for mentions.
  contentBorder_ = ui::Make<ui::View>();
  contentBorder_->configureLayout([](ui::FlexLayout& layout) {
    layout.setPositionType(flex::PositionType::kAbsolute);
    layout.setWidth(2);
    layout.setPosition(flex::Edge::kLeft, 0);
    layout.setPosition(flex::Edge::kTop, 0);
    layout.setPosition(flex::Edge::kBottom, 0);
  });
  contentBackground_->addSubview(contentBorder_);

  // Creating the label last puts it after the background among the content column's subviews.
  contentLabel();
}

// Runs after layout. When the username is one truncated line, the label is narrowed to its drawn
// width, rounded up to whole pixels, and every header view after it moves left by the freed width.
// Example: at scale 2, a frame width of 120 and a line ending at 100.3 give ceil(200.6)/2 = 100.5,
// so the label becomes 100.5 wide and the views after it shift 19.5 left.
void CVNBaseMessageTableViewCell::didApplyLayout() const {
  if (headView_->isHidden()) return;
  std::shared_ptr<const text::TextLayout> layout = usernameLabel_->currentLayout();
  if (layout->lines().size() != 1 || !layout->lines()[0].truncated) return;
  graphics::Rect frame = usernameLabel_->frame();
  // Whole pixels, as labels size themselves.
  const double scale = ui::Screen::Main().scale();
  const double drawn = std::ceil(layout->lines()[0].rect.maxX() * scale) / scale;
  const double spare = frame.size.width - drawn;
  // The negated test also stops on NaN, not only when there is no gap.
  if (!(spare > 0)) return;
  frame.size.width = drawn;
  usernameLabel_->setFrame(frame);
  bool after = false;
  for (const auto& view : headView_->subviews()) {
    if (after) {
      graphics::Rect moved = view->frame();
      moved.origin.x -= spare;
      view->setFrame(moved);
    }
    // Set after the check, so the username itself never moves.
    after = after || view == usernameLabel_;
  }
}

// Made on first use and inserted at index 1, right after the username, which configureSubviews
// placed first in the header.
const std::shared_ptr<CVNLabel>& CVNBaseMessageTableViewCell::botLabel() {
  if (!botLabel_) {
    botLabel_ = CVNLabel::newWithFont(primaryFontOfSize(10), graphics::Color::White());
    botLabel_->setText(Value(" BOT "));
    botLabel_->setBackgroundColor(brandColor());
    botLabel_->layer().setCornerRadius(2);
    botLabel_->setClipsToBounds(true);
    botLabel_->layer().setShouldRasterize(true);
    botLabel_->layer().setRasterizationScale(ui::Screen::Main().scale());
    botLabel_->configureLayout([](ui::FlexLayout& layout) {
      layout.setMargin(flex::Edge::kBottom, 3);
      layout.setMargin(flex::Edge::kRight, 3);
    });
    headView_->insertSubview(botLabel_, 1);
  }
  return botLabel_;
}

const std::shared_ptr<ui::RichLabel>& CVNBaseMessageTableViewCell::contentLabel() {
  if (!contentLabel_) {
    contentLabel_ = NewMessageTextLabel();
    contentColumn_->addSubview(contentLabel_);
  }
  return contentLabel_;
}

void CVNBaseMessageTableViewCell::setMessage(const Value& message, const Value& context) {
  UI_CHECK_MAIN_THREAD();
  // An identical value is skipped entirely, so the previous content and accessory views stay.
  if (message.identical(message_)) return;
  message_ = message;

  const foundation::Dictionary* fields = message.dictionary();
  // Both "username" and "avatarURL" must be present for a header. A message lacking either is
  // drawn as a continuation, with no avatar or header.
  const bool header = fields && fields->contains("username") && fields->contains("avatarURL");
  ui::FlexLayout& content = contentView().flexLayout();
  if (header) {
    // "separatorBefore" in the context picks kPaddingTopAfterSeparator over kPaddingTopWithHeader.
    content.setPadding(flex::Edge::kTop, context["separatorBefore"].toBool() ? kPaddingTopAfterSeparator
                                                                               : kPaddingTopWithHeader);
    avatarView_->setURLString(message["avatarURL"].toString().value_or(""));
    avatarView_->setHidden(false);
    // Visibility and layout inclusion change together, so hidden views leave no gap.
    avatarView_->flexLayout().setIncludedInLayout(true);
    headView_->setHidden(false);
    headView_->flexLayout().setIncludedInLayout(true);
    usernameLabel_->setText(message["username"]);
    usernameLabel_->setTextColor(CVNLabelColor(message["colorString"]));
    usernameLabel_->flexLayout().markDirty();
    const bool bot = message["bot"].toBool();
    // botLabel() creates the tag on the first message that has a header, whether or not that
    // message is from a bot.
    botLabel()->setHidden(!bot);
    botLabel_->flexLayout().setIncludedInLayout(bot);
    timestampLabel_->setText(message["timestamp"]);
    timestampLabel_->setTextColor(CVNLabelColor(message["timestampColor"]));
    timestampLabel_->flexLayout().markDirty();
    innerView_->flexLayout().setMargin(flex::Edge::kLeft, kInnerMarginWithHeader);
  } else {
    content.setPadding(flex::Edge::kTop, kPaddingTopWithoutHeader);
    avatarView_->setHidden(true);
    avatarView_->flexLayout().setIncludedInLayout(false);
    headView_->setHidden(true);
    headView_->flexLayout().setIncludedInLayout(false);
    innerView_->flexLayout().setMargin(flex::Edge::kLeft, kInnerMarginWithoutHeader);
  }

  setMessageContent(message);
  // Zeroing the frame and marking both views dirty makes flex measure the new text from scratch.
  contentLabel()->setFrame({});
  contentLabel_->flexLayout().markDirty();
  innerView_->flexLayout().markDirty();

  // The old accessories are removed here, after the content is set.
  // CVNMessageTableViewCell::setMessage replaces accessoryViews_ after calling this.
  for (const auto& view : accessoryViews_) view->removeFromSuperview();
}

void CVNBaseMessageTableViewCell::setMessageContent(const Value& message) {
  UI_CHECK_MAIN_THREAD();
  message_ = message;
  // A message without rendered content shows no text.
  auto content = message["content"].nativeObjectAs<text::AttributedString>();
  contentLabel()->setAttributedText(processContent(content ? *content : text::AttributedString(), message));
}

text::AttributedString CVNBaseMessageTableViewCell::processContent(const text::AttributedString& content,
                                                                   const Value& message) {
  // The base cell dims its text to half opacity. CVNMessageTableViewCell overrides this and starts
  // from full opacity.
  contentLabel()->setAlpha(0.5f);
  return content;
}

// --- CVNMessageTableViewCell

void CVNMessageTableViewCell::configureSubviews() {
  CVNBaseMessageTableViewCell::configureSubviews();
  std::weak_ptr<CVNMessageTableViewCell> weak = std::static_pointer_cast<CVNMessageTableViewCell>(shared());
  // The recognizers sit on the cell itself and hold it weakly.
  tapGestureRecognizer_ = std::make_shared<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto cell = weak.lock()) cell->handleTap(recognizer);
  });
  addGestureRecognizer(tapGestureRecognizer_);
  auto longPress = std::make_shared<ui::LongPressRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto cell = weak.lock()) cell->handleLongPress(recognizer);
  });
  longPress->setMinimumPressDuration(kLongPressSeconds);
  // The long press lets touches through to the views underneath.
  longPress->setCancelsTouchesInView(false);
  longPress_ = longPress;
  addGestureRecognizer(longPress_);
}

text::AttributedString CVNMessageTableViewCell::processContent(const text::AttributedString& content,
                                                               const Value& message) {
  // A copy all the way down (nested revealed attributes too): the message
  // keeps its content as rendered.
  text::AttributedString styled = content;
  // Taken before the edit suffix is appended, so the red of a failed send and the spoiler changes
  // never reach the suffix.
  const text::Range all = styled.wholeRange();
  contentLabel()->setAlpha(1.0f);
  const std::optional<std::string> state = message["state"].toString();
  if (state == "SEND_FAILED") {
    // Existing colours are removed first so the red covers every run.
    styled.removeAttribute(text::AttributeKey::kForegroundColor, all);
    text::Attributes red;
    red.foregroundColor = statusRedColor();
    styled.addAttributes(red, all);
    for (const text::AttributeRun& run : styled.runs(text::AttributeKey::kRevealedAttributes, all)) {
      if (!run.attributes().revealed) continue;
      // Hidden spoiler text stays invisible; revealed it turns red.
      text::Attributes hidden;
      hidden.foregroundColor = graphics::Color::Clear();
      // The revealed attributes are copied and only their colour is changed, so revealing keeps
      // the rest of the spoiler's styling.
      hidden.revealed = *run.attributes().revealed;
      hidden.revealed->foregroundColor = statusRedColor();
      styled.addAttributes(hidden, run.range);
    }
  } else if (state == "SENDING") {
    contentLabel()->setAlpha(0.5f);
  }
  const std::optional<std::string> edited = message["edited"].toString();
  if (edited && !edited->empty()) {
    text::Attributes suffix;
    suffix.foregroundColor = ui::script::ToColor(message["editedColor"]);
    suffix.font = primaryFontOfSize(10);
    // Example: an "edited" value of "edited" appends " (edited)" in 10-point type and
    // "editedColor". An empty string appends nothing.
    styled.append(" (" + *edited + ")", suffix);
  }
  return styled;
}

void CVNMessageTableViewCell::setMessage(const Value& message, const Value& context) {
  UI_CHECK_MAIN_THREAD();
  // Without this check, an identical message would return early in the base call but still get a
  // second set of accessory views here.
  if (message.identical(this->message())) return;
  CVNBaseMessageTableViewCell::setMessage(message, context);

  std::vector<std::shared_ptr<ui::View>> added;
  // Each accessory gets a 5-point top margin, goes after the content column in innerView, and is
  // recorded so the next setMessage removes it.
  auto add = [&](std::shared_ptr<ui::View> view) {
    view->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kTop, 5); });
    innerView()->addSubview(view);
    added.push_back(std::move(view));
  };
  const bool dark = message["dark"].toBool();
  const std::optional<std::string> messageId = message["id"].toString();
  // Only dictionaries get media views, because MediaContext reads the message's dictionary
  // directly.
  if (message.isDictionary()) {
    for (auto& invite : MakeGuildInviteEmbeds(message["invite"], dark, messageId)) add(invite);
    ForEachDictionary(message, "giftCodes",
                      [&](const Value& entry, size_t) { add(CVNGiftCodeEmbedView::initWithGiftCode(entry, dark)); });
    ForEachDictionary(message, "attachments", [&](const Value& entry, size_t i) {
      add(CVNAttachmentView::initWithAttachment(entry, MediaContext(message, "attachment", i)));
    });
    ForEachDictionary(message, "embeds", [&](const Value& entry, size_t i) {
      add(CVNEmbedView::initWithEmbed(entry, MediaContext(message, "embed", i)));
    });
    if (message["activityInviteEmbed"].isDictionary()) {
      add(CVNActivityInviteView::initWithActivityInvite(message["activityInviteEmbed"], messageId, dark));
    }
    const foundation::Array* reactions = message["reactions"].array();
    // An empty reactions array adds no view. "canAddNewReactions" comes from the caller's context,
    // which the blocked box sets per element.
    if (reactions && !reactions->empty()) {
      auto reactionContext = std::make_shared<foundation::Dictionary>();
      reactionContext->set("id", message["id"]);
      if (message.dictionary()->contains("dark")) reactionContext->set("dark", message["dark"]);
      reactionContext->set("canAddNewReactions", context["canAddNewReactions"]);
      add(CVNReactionsView::initWithReactions(message["reactions"], Value(reactionContext)));
    }
  }

  // Editing wins over a mention and shows the background without the stripe. A plain message hides
  // the background, and the stripe with it.
  if (message["isEditing"].toBool()) {
    contentBackground()->setHidden(false);
    contentBackground()->setBackgroundColor(ui::script::ToColor(message["highlightColor"]));
    contentBorder()->setHidden(true);
  } else if (message["mentioned"].toBool()) {
    contentBackground()->setHidden(false);
    contentBackground()->setBackgroundColor(statusYellowColor().withAlpha(0.2f));
    contentBorder()->setHidden(false);
    contentBorder()->setBackgroundColor(statusYellowColor());
  } else {
    contentBackground()->setHidden(true);
  }

  if (context["canJump"].toBool()) {
    tapGestureRecognizer_->setEnabled(true);
    // With jumping on, the content view stops taking touches, so taps fall to the cell's
    // recognizer and post through handleTap.
    contentView().setUserInteractionEnabled(false);
    std::optional<std::string> channelName = context["channelName"].toString();
    std::optional<std::string> guildName = context["guildName"].toString();
    // The jump header is shown only when the context names a channel or a guild, and it goes at
    // the top of the content view.
    if (channelName || guildName) {
      auto jump = CVNMessageJumpInfoView::initWithChannelName(channelName, guildName, dark);
      jump->configureLayout([](ui::FlexLayout& layout) {
        layout.setMargin(flex::Edge::kBottom, 6);
        layout.setMargin(flex::Edge::kLeft, 8);
        layout.setMargin(flex::Edge::kRight, 14);
      });
      contentView().insertSubview(jump, 0);
      added.push_back(jump);
    }
    auto divider = ui::Make<ui::View>();
    // A one-point divider at the bottom of the content view, its colour following "dark".
    divider->setBackgroundColor(dark ? graphics::Color::White().withAlpha(0.06f) : primary200Color());
    divider->configureLayout([](ui::FlexLayout& layout) {
      layout.setHeight(1);
      layout.setMargin(flex::Edge::kTop, 8);
    });
    contentView().addSubview(divider);
    added.push_back(divider);
  } else {
    tapGestureRecognizer_->setEnabled(false);
    // Without jumping, taps are off and the content view's own views get touches.
    contentView().setUserInteractionEnabled(true);
  }
  // Jump views added to the content view are recorded too, so the next message removes them along
  // with the rest.
  accessoryViews_ = std::move(added);
}

void CVNMessageTableViewCell::post(std::string_view name) {
  UI_CHECK_MAIN_THREAD();
  auto object = std::make_shared<foundation::Dictionary>();
  // The ids are read from the current message as they are, null or otherwise.
  object->set("messageId", message()["id"]);
  object->set("channelId", message()["channelId"]);
  foundation::NotificationCenter::Default().post(name, Value(object));
}

// Neither handler checks the recognizer's state, so each action call posts.
void CVNMessageTableViewCell::handleTap(ui::GestureRecognizer&) { post(kDidTapMessageNotification); }

void CVNMessageTableViewCell::handleLongPress(ui::GestureRecognizer&) { post(kDidLongPressMessageNotification); }

void CVNMessageTableViewCell::highlightJumpWithColor(graphics::Color color) {
  UI_CHECK_MAIN_THREAD();
  // The colour is set at once and fades to clear over kJumpFadeSeconds, after kJumpHoldSeconds
  // have passed.
  contentView().setBackgroundColor(color);
  // The pending step keeps the cell alive until it has run.
  auto self = std::static_pointer_cast<CVNMessageTableViewCell>(shared());
  foundation::Timer::Scheduled(foundation::SecondsToDuration(kJumpHoldSeconds), false, [self](foundation::Timer&) {
    ui::Animate(kJumpFadeSeconds, [self] { self->contentView().setBackgroundColor(graphics::Color::Clear()); });
  });
}

}  // namespace cvn
