/*
 * Builds the reaction pills under a message. Both factories first run commonConfigure, which
 * records the message id, attaches the tap recognizer, and sets the shared layout, the theme
 * background and the corner radius. configure then fills a rich label with the emoji and count,
 * while configureNew shows the add icon instead. A tap reads only the stored reaction and message
 * id and posts them through the default notification center, so the payload never depends on what
 * is currently drawn.
 */
#include "chat/reactions/reaction_view.h"

#include <charconv>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/emoji_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/image/assets.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/tap_recognizer.h"

namespace cvn {

namespace {

using foundation::Value;

// Used both as the label's font and as the emoji attachment's alignment font, so the picture is
// centred against the same line metrics as the count text.
graphics::Font PillFont() { return primarySemiboldFontOfSize(14, false); }

// A number as the platform describes it: whole numbers without a fraction,
// others in their shortest form. Anything else (a missing count) is none.
std::optional<std::string> NumberDescription(const Value& value) {
  // Integers print through to_string, so a count of 3 gives "3"; any non-number type, such as a
  // missing (null) count, returns none and no count is appended.
  switch (value.type()) {
    case Value::Type::kInt: return std::to_string(*value.toInt64());
    case Value::Type::kUInt: return std::to_string(*value.toUInt64());
    case Value::Type::kDouble: break;
    default: return std::nullopt;
  }
  // NaN or infinity gives none; otherwise to_chars with no format writes the shortest round-trip
  // form, so 2.0 gives "2" and 1.5 gives "1.5", well inside the 32-byte buffer.
  const double number = *value.toDouble();
  if (!std::isfinite(number)) return std::nullopt;
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

// Lets the label or icon take up the pill's free space and shrink along with it.
void FillPill(ui::FlexLayout& layout) {
  layout.setFlexGrow(1);
  layout.setFlexShrink(1);
}

}  // namespace

graphics::Color CVNReactionView::themeBackgroundColor(bool dark) {
  // Dark themes use a faint white; light themes use the primary colour at 6% alpha.
  return dark ? graphics::Color::White().withAlpha(0.04f) : primaryColor().withAlpha(0.06f);
}

graphics::Color CVNReactionView::themeTextColor(bool dark) {
  return dark ? graphics::Color::White().withAlpha(0.3f) : primaryColor().withAlpha(0.3f);
}

// Both "me" colours derive from the brand colour, so a pill the user reacted with stands out in
// either theme.
graphics::Color CVNReactionView::meBackgroundColor() { return brandColor().withAlpha(0.3f); }

graphics::Color CVNReactionView::meTextColor() { return brandColor(); }

std::shared_ptr<CVNReactionView> CVNReactionView::initWithReaction(const Value& reaction, const Value& context) {
  auto view = ui::Make<CVNReactionView>();
  view->configure(reaction, context);
  return view;
}

std::shared_ptr<CVNReactionView> CVNReactionView::initWithNewReaction(const Value& context) {
  auto view = ui::Make<CVNReactionView>();
  view->configureNew(context);
  return view;
}

void CVNReactionView::commonConfigure(const Value& context) {
  UI_CHECK_MAIN_THREAD();
  // An absent "id" leaves messageId_ empty, which is what later stops handleTap from posting.
  messageId_ = context["id"].toString();
  // The recognizer's closure holds only a weak pointer, so it does not keep the view alive; a tap
  // arriving after the view is gone does nothing.
  std::weak_ptr<CVNReactionView> weak = std::static_pointer_cast<CVNReactionView>(shared());
  addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto self = weak.lock()) self->handleTap(recognizer);
  }));
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexShrink(1);
    layout.setPadding(flex::Edge::kHorizontal, 8);
    layout.setPadding(flex::Edge::kVertical, 2);
    layout.setMargin(flex::Edge::kRight, 4);
    layout.setMargin(flex::Edge::kVertical, 2);
  });
  // The theme background set here is replaced in configure when the reaction is "me".
  setBackgroundColor(themeBackgroundColor(context["dark"].toBool()));
  layer().setCornerRadius(kCornerRadius);
}

void CVNReactionView::configure(const Value& reaction, const Value& context) {
  // Kept exactly as passed in, so a tap posts the reaction as it was sent.
  reaction_ = reaction;
  commonConfigure(context);
  const bool dark = context["dark"].toBool();
  const bool me = reaction["me"].toBool();

  text::AttributedString string;
  const Value& emoji = reaction["emoji"];
  const std::string src = emoji["src"].toString().value_or("");
  // A non-empty "src" wins over "name"; with neither, the string starts empty and only the count,
  // if any, shows.
  if (!src.empty()) {
    text::Attachment attachment;
    attachment.setContent<ui::View>(CVNEmojiView::initWithURL(src, {kEmojiSide, kEmojiSide}));
    attachment.contentMode = static_cast<int>(ui::ContentMode::kCenter);
    attachment.size = {kEmojiSide, kEmojiSide};
    attachment.alignmentFont = PillFont();
    attachment.centeredVertically = true;
    text::Attributes attributes;
    attributes.attachment = std::move(attachment);
    // The single object-replacement character carries the emoji view as an inline attachment.
    string = text::AttributedString(u"\uFFFC", attributes);
  } else if (std::optional<std::string> name = emoji["name"].toString()) {
    string = text::AttributedString(*name);
  }
  // Two spaces separate the emoji from the count, so the name "+1" with a count of 3 reads "+1
  // 3".
  if (std::optional<std::string> count = NumberDescription(reaction["count"])) string.append("  " + *count);

  graphics::Color color = themeTextColor(dark);
  // "me" overrides both the text colour and the background set by commonConfigure.
  if (me) {
    color = meTextColor();
    setBackgroundColor(meBackgroundColor());
  }
  // Applied over the whole range after the count is appended, so the emoji and count share colour,
  // font and the fixed 20-point line height.
  text::Attributes whole;
  whole.foregroundColor = color;
  whole.font = PillFont();
  text::ParagraphStyle paragraph;
  paragraph.minimumLineHeight = kLineHeight;
  paragraph.maximumLineHeight = kLineHeight;
  whole.paragraphStyle = paragraph;
  string.addAttributes(whole, string.wholeRange());

  auto label = ui::Make<ui::RichLabel>();
  label->setAttributedText(std::move(string));
  label->configureLayout(FillPill);
  addSubview(label);
}

// reaction_ is never assigned here, so it stays at its default and a tap posts it as null.
void CVNReactionView::configureNew(const Value& context) {
  commonConfigure(context);
  auto icon = ui::Make<ui::ImageView>(
      image::ImageNamed(context["dark"].toBool() ? "ic_reactions_white_16px" : "ic_reactions_grey_16px"));
  icon->setContentMode(ui::ContentMode::kCenter);
  icon->configureLayout(FillPill);
  addSubview(icon);
}

void CVNReactionView::handleTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  if (!messageId_) return;
  // A fresh dictionary is built for each tap, so listeners never share a mutable payload.
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("reaction", reaction_);
  object->set("messageId", *messageId_);
  foundation::NotificationCenter::Default().post(kDidTapReactionNotification, Value(object));
}

}  // namespace cvn
