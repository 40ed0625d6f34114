/*
 * Builds the view for one message embed. configure sends an activity-feed embed to
 * CVNActivityEmbedView, an inline embed to its bare media view, and everything else through
 * configureCard, which stacks the static section builders in a column beside an optional side
 * thumbnail. Every builder reads the embed's keys through helpers that treat a value of the wrong
 * kind as absent. Each returns null when there is nothing to show, so callers add only what
 * exists. tap_ and spoilerOverlay_ are the only state kept: configureSpoilerOverlay sets them
 * together, and handleTap clears them together after the fade.
 */
#include "chat/embeds/embed_view.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/content/content_renderer.h"
#include "chat/content/text_highlight.h"
#include "chat/embeds/activity_embed_view.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "chat/views/tap_notifications.h"
#include "chat/views/thumbnail_view.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/screen.h"
#include "platform/ui/script/converters.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/view_animation.h"

namespace cvn {

namespace {

using foundation::Value;

// Side of the author and footer icons, and the gap between an icon and its label.
constexpr double kIconSide = 16;
constexpr double kIconMarginRight = 6;
// Corner radius shared by the card and the colour bar. The card's left padding of 12 clears the
// 2-point bar.
constexpr double kCardCornerRadius = 2;
constexpr double kColourBarWidth = 2;

// A present key of the wrong kind reads as absent.
const Value* DictionaryAt(const Value& value, std::string_view key) {
  // Returns a pointer into `value`, so it stays valid only as long as that embed does.
  const Value& found = value[key];
  return found.isDictionary() ? &found : nullptr;
}

// Titles, descriptions and field texts: a string or message-content nodes.
bool IsText(const Value& value) { return value.isString() || value.isArray(); }

// Empty when the key is absent or ToColor cannot read it. Callers then leave the colour unset
// rather than pick one.
std::optional<graphics::Color> ColorAt(const Value& value, std::string_view key) {
  return ui::script::ToColor(value[key]);
}

text::Attributes TextAttributes(graphics::Font font, std::optional<graphics::Color> color) {
  text::Attributes attributes;
  attributes.font = std::move(font);
  attributes.foregroundColor = color;
  return attributes;
}

// Whether the path of a URL (query and fragment left out) ends in ".gif", in
// any letter case.
bool HasGifExtension(std::string_view url) {
  // For "a/b.GIF?x=1" the cut leaves "a/b.GIF", the name is "b.GIF" and the extension "GIF"
  // matches. For "a/.gif" the name starts with its dot, so dot == 0 rejects it. "a.gifv" fails on
  // its size of 4.
  url = url.substr(0, url.find_first_of("?#"));
  const size_t slash = url.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  // Each letter is cast to unsigned char before tolower, which is undefined for negative char
  // values.
  return extension.size() == 3 && std::tolower(static_cast<unsigned char>(extension[0])) == 'g' &&
         std::tolower(static_cast<unsigned char>(extension[1])) == 'i' &&
         std::tolower(static_cast<unsigned char>(extension[2])) == 'f';
}

// A row of a 16-point icon (when there is an "iconURL") and a label.
std::shared_ptr<ui::View> IconRow(const Value& section, std::string_view textKey, graphics::Color color,
                                  const std::function<void(ui::FlexLayout&)>& rowLayout,
                                  const std::function<void(ui::FlexLayout&)>& labelLayout) {
  auto row = ui::Make<ui::View>();
  row->configureLayout(rowLayout);
  // Only a string "iconURL" adds the avatar. The label is added in every case, with empty text
  // when the text key is missing.
  if (std::optional<std::string> icon = section["iconURL"].toString()) {
    auto avatar = CVNAvatarView::initWithSize({kIconSide, kIconSide});
    avatar->setURLString(*icon);
    avatar->configureLayout([](ui::FlexLayout& layout) {
      layout.setWidth(kIconSide);
      layout.setHeight(kIconSide);
      layout.setMargin(flex::Edge::kRight, kIconMarginRight);
    });
    row->addSubview(avatar);
  }
  auto label = CVNLabel::newWithFont(primarySemiboldFontOfSize(12), color);
  label->setText(Value(section[textKey].toString().value_or("")));
  label->configureLayout(labelLayout);
  row->addSubview(label);
  return row;
}

}  // namespace

std::shared_ptr<CVNEmbedView> CVNEmbedView::initWithEmbed(const Value& embed, const Value& context) {
  auto view = ui::Make<CVNEmbedView>();
  view->configure(embed, context);
  return view;
}

bool CVNEmbedView::isActivityFeedType(const Value& embed) {
  // Both tests must pass. An "application_news" embed whose id is missing or not a string falls
  // through to the inline and card checks.
  return embed["type"].toString() == "application_news" && embed["applicationNewsId"].isString();
}

bool CVNEmbedView::isInlineEmbed(const Value& embed) {
  // Media comes first: with neither a dictionary "image" nor a non-null "video", not even a gifv
  // is inline. An "image" embed with an image and no author or title is inline; the same embed
  // with a title becomes a card.
  if (!DictionaryAt(embed, "image") && embed["video"].isNull()) return false;
  const std::optional<std::string> type = embed["type"].toString();
  if (type == "gifv") return true;
  if (type == "rich") return false;
  return !DictionaryAt(embed, "author") && !IsText(embed["title"]);
}

bool CVNEmbedView::isAnimated(const Value& embed, const Value& image) {
  if (embed["type"].toString() == "gifv") return true;
  std::optional<std::string> url = image["url"].toString();
  // The image's own URL wins. The embed's "url" is used only when the image has none.
  if (!url) url = embed["url"].toString();
  return url && HasGifExtension(*url);
}

void CVNEmbedView::configure(const Value& embed, const Value& context) {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout&) {});
  // Read once for the two early forms; configureCard reads it again itself.
  const std::string spoiler = embed["spoiler"].toString().value_or("");

  if (isActivityFeedType(embed)) {
    std::shared_ptr<ui::View> card = activityFeedCardWithEmbed(embed);
    addSubview(card);
    configureSpoilerOverlay(spoiler, *card);
    return;
  }
  if (isInlineEmbed(embed)) {
    // Without media the embed shows nothing.
    if (std::shared_ptr<ui::View> media = mediaViewWithEmbed(embed, context)) {
      addSubview(media);
      configureSpoilerOverlay(spoiler, *media);
    }
    return;
  }
  configureCard(embed, context);
}

void CVNEmbedView::configureCard(const Value& embed, const Value& context) {
  // The colour bar is pinned absolutely to this view's top, left and bottom, so it takes no room
  // in the layout and spans whatever height the card reaches. Without a "borderLeftColor" it keeps
  // its default background.
  auto bar = ui::Make<ui::View>();
  if (auto color = ColorAt(embed, "borderLeftColor")) bar->setBackgroundColor(*color);
  bar->layer().setCornerRadius(kCardCornerRadius);
  bar->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kColourBarWidth);
    layout.setPositionType(flex::PositionType::kAbsolute);
    layout.setPosition(flex::Edge::kTop, 0);
    layout.setPosition(flex::Edge::kLeft, 0);
    layout.setPosition(flex::Edge::kBottom, 0);
  });

  const bool dark = context["dark"].toBool();
  // Both themes fill at 0.3 alpha. The border is 0.6 alpha in dark and 0.3 in light.
  const graphics::Color background = dark ? primary630Color().withAlpha(0.3f) : primary100Color().withAlpha(0.3f);
  const graphics::Color border = dark ? primary630Color().withAlpha(0.6f) : primary200Color().withAlpha(0.3f);

  auto card = ui::Make<ui::View>();
  card->layer().setCornerRadius(kCardCornerRadius);
  card->layer().setBorderWidth(1);
  card->layer().setBorderColor(border);
  card->setBackgroundColor(background);
  card->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setPadding(flex::Edge::kTop, 6);
    layout.setPadding(flex::Edge::kBottom, 6);
    layout.setPadding(flex::Edge::kLeft, 12);
    layout.setPadding(flex::Edge::kRight, 10);
  });
  addSubview(card);
  // The bar is added after the card, so it draws over the card's left edge. As a sibling of the
  // card, it is not hidden by the spoiler cover later added to the card.
  addSubview(bar);

  auto innerRow = ui::Make<ui::View>();
  innerRow->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setFlexGrow(1);
  });
  card->addSubview(innerRow);
  auto textColumn = ui::Make<ui::View>();
  textColumn->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
  });
  innerRow->addSubview(textColumn);

  // Built before the sections so that its presence can decide the side thumbnail below.
  std::shared_ptr<ui::View> media = mediaViewWithEmbed(embed, context);

  // Only sections that are there count for the spacing, wherever they go.
  bool added = false;
  // The first present section gets no top margin and each later one gets kSectionSpacing, across
  // both parents. With only an author and media, the author has none and the media has 6 above it.
  auto add = [&added](ui::View& parent, std::shared_ptr<ui::View> view) {
    if (!view) return;
    if (added) view->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kTop, kSectionSpacing); });
    added = true;
    parent.addSubview(std::move(view));
  };
  add(*textColumn, providerViewWithEmbed(embed));
  add(*textColumn, authorViewWithEmbed(embed));
  add(*textColumn, titleViewWithEmbed(embed));
  add(*textColumn, descriptionViewWithEmbed(embed));
  add(*textColumn, fieldsViewWithEmbed(embed));
  add(*card, media);
  add(*card, footerViewWithEmbed(embed));

  // A "rich" embed shows the side thumbnail whenever it has no "video", even beside a large image.
  // Any other type shows it only when no media view was built.
  const bool sideThumbnail = embed["type"].toString() == "rich" ? embed["video"].isNull() : !media;
  if (sideThumbnail) {
    if (std::shared_ptr<ui::View> thumbnail = thumbnailViewWithEmbed(embed, context)) {
      thumbnail->configureLayout([](ui::FlexLayout& layout) {
        layout.setMargin(flex::Edge::kLeft, 10);
        layout.setMargin(flex::Edge::kTop, kSectionSpacing);
      });
      innerRow->addSubview(thumbnail);
    }
  }

  // The cover targets the card, so it lies over every section, the media and the side thumbnail.
  configureSpoilerOverlay(embed["spoiler"].toString().value_or(""), *card);
}

std::shared_ptr<ui::View> CVNEmbedView::providerViewWithEmbed(const Value& embed) {
  const Value* provider = DictionaryAt(embed, "provider");
  if (!provider) return nullptr;
  // When the provider has no string "name", the label is empty. CVNLabelColor gets the raw
  // "providerColor" value, whatever its kind.
  auto label = CVNLabel::newWithFont(primaryFontOfSize(10), CVNLabelColor(embed["providerColor"]));
  label->setText(Value((*provider)["name"].toString().value_or("")));
  label->configureLayout([](ui::FlexLayout&) {});
  return label;
}

std::shared_ptr<ui::View> CVNEmbedView::authorViewWithEmbed(const Value& embed) {
  const Value* author = DictionaryAt(embed, "author");
  if (!author) return nullptr;
  // A row whose label grows and shrinks, so a long name takes the rest of the line beside the
  // icon.
  return IconRow(
      *author, "name", CVNLabelColor(embed["headerTextColor"]),
      [](ui::FlexLayout& layout) { layout.setFlexDirection(flex::FlexDirection::kRow); },
      [](ui::FlexLayout& layout) {
        layout.setFlexGrow(1);
        layout.setFlexShrink(1);
      });
}

std::shared_ptr<ui::View> CVNEmbedView::titleViewWithEmbed(const Value& embed) {
  const Value& title = embed["title"];
  if (!IsText(title)) return nullptr;
  text::Attributes attributes;
  attributes.font = primaryFontOfSize(15);
  // A string "url" makes the whole title a link: link colour plus a highlight that posts
  // didTapLink with {"url"}. Otherwise the title is plain text in "headerTextColor".
  if (std::optional<std::string> url = embed["url"].toString()) {
    attributes.foregroundColor = linkColor();
    auto object = std::make_shared<foundation::Dictionary>();
    object->set("url", *url);
    attributes.highlight = CVNTextHighlight::highlightWithNotificationName(std::string(kDidTapLinkNotification),
                                                                           Value(object));
  } else {
    attributes.foregroundColor = ColorAt(embed, "headerTextColor");
  }
  return textViewWithEmbed(embed, title, attributes);
}

std::shared_ptr<ui::View> CVNEmbedView::descriptionViewWithEmbed(const Value& embed) {
  const Value& description = embed["description"];
  if (!IsText(description)) return nullptr;
  return textViewWithEmbed(embed, description,
                           TextAttributes(primaryRegularFontOfSize(15), ColorAt(embed, "bodyTextColor")));
}

std::shared_ptr<ui::View> CVNEmbedView::fieldsViewWithEmbed(const Value& embed) {
  const foundation::Array* fields = embed["fields"].array();
  // A missing, non-array or empty "fields" returns null, so no empty column takes a section's
  // spacing.
  if (!fields || fields->empty()) return nullptr;
  // Built once and shared by every field.
  const text::Attributes nameAttributes =
      TextAttributes(primaryRegularFontOfSize(15), ColorAt(embed, "headerTextColor"));
  const text::Attributes valueAttributes =
      TextAttributes(primaryRegularFontOfSize(15), ColorAt(embed, "bodyTextColor"));
  auto column = ui::Make<ui::View>();
  column->configureLayout([](ui::FlexLayout&) {});
  for (const Value& field : *fields) {
    // Non-dictionary elements are skipped. If every element is skipped, the column is still
    // returned, empty.
    if (!field.isDictionary()) continue;
    std::shared_ptr<ui::View> name = textViewWithEmbed(embed, field["name"], nameAttributes);
    // Two points separate a field's name from its value; consecutive fields get no gap.
    name->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 2); });
    column->addSubview(name);
    column->addSubview(textViewWithEmbed(embed, field["value"], valueAttributes));
  }
  return column;
}

std::shared_ptr<ui::View> CVNEmbedView::footerViewWithEmbed(const Value& embed) {
  const Value* footer = DictionaryAt(embed, "footer");
  if (!footer) return nullptr;
  return IconRow(
      *footer, "content", CVNLabelColor(embed["bodyTextColor"]),
      [](ui::FlexLayout& layout) {
        layout.setFlexDirection(flex::FlexDirection::kRow);
        layout.setAlignItems(flex::Align::kCenter);
      },
      [](ui::FlexLayout&) {});
}

std::shared_ptr<ui::View> CVNEmbedView::thumbnailViewWithEmbed(const Value& embed, const Value&) {
  const Value* thumbnail = DictionaryAt(embed, "thumbnail");
  if (!thumbnail) return nullptr;
  Value linkContext = embed.isDictionary() ? embed.deepCopy() : Value::NewDictionary();
  // The embed's "url" wins over the thumbnail's own "url" for the link.
  std::optional<std::string> link = embed["url"].toString();
  if (!link) link = (*thumbnail)["url"].toString();
  // Without either the thumbnail reports the picture, as any other.
  if (link) linkContext.dictionary()->set("link", *link);
  return CVNThumbnailView::initWithThumbnail(*thumbnail, {kSideThumbnailSide, kSideThumbnailSide}, linkContext);
}

std::shared_ptr<ui::View> CVNEmbedView::mediaViewWithEmbed(const Value& embed, const Value& context) {
  // gifv goes down the video path. Every other type shows its "image", or null when that is not a
  // dictionary.
  if (embed["type"].toString() == "gifv") return videoViewWithEmbed(embed, context, true);
  return imageViewWithEmbed(embed, embed["image"], context);
}

std::shared_ptr<ui::View> CVNEmbedView::imageViewWithEmbed(const Value& embed, const Value& image,
                                                           const Value& context) {
  if (!image.isDictionary()) return nullptr;
  // An absent or narrow row gives an empty box, never a negative one.
  const double constrainedWidth = context["constrainedWidth"].toDouble().value_or(0);
  // A constrainedWidth of 430 gives a box 336 wide (430 less 94). On an 800-point-tall screen the
  // box is 400 high. A width under 94 clamps to 0.
  const graphics::Size box{std::max(0.0, constrainedWidth - kRowInsets),
                           ui::Screen::Main().bounds().size.height * 0.5};
  return CVNThumbnailView::initWithThumbnail(image, box, context, isAnimated(embed, image));
}

std::shared_ptr<ui::View> CVNEmbedView::videoViewWithEmbed(const Value& embed, const Value& context, bool) {
  if (embed["video"].isNull()) return nullptr;
  // The gifv's picture is its "thumbnail", passed through the same image path as a still image.
  return imageViewWithEmbed(embed, embed["thumbnail"], context);
}

std::shared_ptr<ui::View> CVNEmbedView::activityFeedCardWithEmbed(const Value& embed) {
  return CVNActivityEmbedView::initWithModel(embed);
}

std::shared_ptr<ui::View> CVNEmbedView::textViewWithEmbed(const Value& embed, const Value& text,
                                                          const text::Attributes& attributes) {
  auto label = ui::Make<ui::RichLabel>();
  label->setNumberOfLines(0);
  label->setLineBreakMode(text::LineBreakMode::kWordWrap);
  label->setBackgroundColor(graphics::Color::Clear());
  // A font is applied only when the attributes carry one; otherwise the label keeps its default.
  if (attributes.font) label->setFont(*attributes.font);
  label->configureLayout([](ui::FlexLayout&) {});
  // A plain string returns the label itself. Only content nodes get the growing, shrinking
  // wrapper.
  if (const std::string* string = text.string()) {
    label->setAttributedText(text::AttributedString(*string, attributes));
    return label;
  }
  ContentOptions options;
  // "dark" comes from the embed, not from the row context.
  options.dark = embed["dark"].toBool();
  options.linkColor = linkColor();
  options.textColor = attributes.foregroundColor;
  label->setAttributedText(content::attributedStringWithContent(text, options, attributes));
  auto wrapper = ui::Make<ui::View>();
  wrapper->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
  });
  wrapper->addSubview(label);
  return wrapper;
}

void CVNEmbedView::configureSpoilerOverlay(std::string_view spoiler, ui::View& target) {
  UI_CHECK_MAIN_THREAD();
  // An empty or absent spoiler adds neither recognizer nor cover, so a later handleTap returns at
  // once.
  if (spoiler.empty()) return;
  // The capture is weak because this view owns tap_, which owns the closure; a strong pointer
  // would keep the view alive through its own recognizer.
  std::weak_ptr<CVNEmbedView> weak = std::static_pointer_cast<CVNEmbedView>(shared());
  tap_ = ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto self = weak.lock()) self->handleTap(recognizer);
  });
  target.addGestureRecognizer(tap_);
  // Added last, so the cover lies above everything the target already holds.
  spoilerOverlay_ = CVNSpoilerOverlay::initWithTitle(spoiler);
  target.addSubview(spoilerOverlay_);
}

void CVNEmbedView::handleTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  if (!spoilerOverlay_) return;
  // The cover is captured by value so the completion can still remove it when this view is gone or
  // has been given another cover.
  std::shared_ptr<CVNSpoilerOverlay> overlay = spoilerOverlay_;
  std::weak_ptr<CVNEmbedView> weak = std::static_pointer_cast<CVNEmbedView>(shared());
  ui::Animate(kSpoilerFadeSeconds, [overlay] { overlay->setAlpha(0); },
              [weak, overlay](bool) {
                overlay->removeFromSuperview();
                auto self = weak.lock();
                // A second tap during the fade starts another animation on the same cover.
                // Whichever completion runs first clears the state. The later one finds
                // spoilerOverlay_ already reset and stops after removing the cover again.
                if (!self || self->spoilerOverlay_ != overlay) return;
                self->spoilerOverlay_.reset();
                // Moving tap_ out clears the member before the recognizer is detached from
                // whatever view holds it.
                if (std::shared_ptr<ui::GestureRecognizer> tap = std::move(self->tap_)) {
                  if (ui::View* view = tap->view()) view->removeGestureRecognizer(*tap);
                }
              });
}

}  // namespace cvn
