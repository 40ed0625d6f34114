/*
 * Builds the view for one message attachment and answers taps on it. configure reads the
 * attachment's "width" and "height": when both are above 0 it adds a thumbnail sized from the
 * context's "constrainedWidth" and the screen height, otherwise a file row from addFileRow. It
 * then adds a tap recognizer and, for a non-empty "spoiler", an overlay on top. handleTap checks
 * spoilerOverlay_ first: while the overlay exists, a tap only fades it out, and only once it is
 * gone do taps post the stored url_.
 */
#include "chat/views/attachment_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/views/label.h"
#include "chat/views/tap_notifications.h"
#include "chat/views/thumbnail_view.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/view_animation.h"

namespace cvn {

namespace {

// Uses the four-iterator std::equal, so strings of different lengths never match. Casting to
// unsigned char keeps std::tolower defined for bytes above 127.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The path extension: what follows the last "." of the last component.
std::string_view PathExtension(std::string_view path) {
  // Only the last component is searched for a dot. For "img.d/photo" this stops "d/photo" from
  // being read as the extension.
  const size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A dot at position 0 marks a hidden name, not an extension. ".gif" gives "", while "a.tar.gif"
  // gives "gif".
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

bool CVNAttachmentView::isAnimatedFilename(std::string_view filename) {
  const std::string_view extension = PathExtension(filename);
  // "x/Clip.GIFV" gives "GIFV", which matches. "clip.gif.zip" gives "zip", which does not.
  return EqualsIgnoringCase(extension, "gif") || EqualsIgnoringCase(extension, "gifv");
}

std::shared_ptr<CVNAttachmentView> CVNAttachmentView::initWithAttachment(const foundation::Value& attachment,
                                                                         const foundation::Value& context) {
  auto view = ui::Make<CVNAttachmentView>();
  view->configure(attachment, context);
  return view;
}

void CVNAttachmentView::configure(const foundation::Value& attachment, const foundation::Value& context) {
  UI_CHECK_MAIN_THREAD();
  url_ = attachment["url"].toString();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setAlignSelf(flex::Align::kFlexStart);
  });

  const double width = attachment["width"].toDouble().value_or(0);
  const double height = attachment["height"].toDouble().value_or(0);
  // A missing, non-numeric or zero dimension on either side selects the file row.
  if (width > 0 && height > 0) {
    // An absent or small row width gives an empty box, never a negative one.
    const double constrainedWidth = context["constrainedWidth"].toDouble().value_or(0);
    // For example, a constrainedWidth of 400 gives a 328-wide box, and an absent one gives 0.
    const graphics::Size box{std::max(0.0, constrainedWidth - kRowInsets),
                             ui::Screen::Main().bounds().size.height * 0.5};
    const bool animated = isAnimatedFilename(attachment["filename"].toString().value_or(""));
    addSubview(CVNThumbnailView::initWithThumbnail(attachment, box, context, animated));
  } else {
    addFileRow(attachment);
    // A row laid out at most as wide as the message's column keeps its
    // content width without this: a long name would push it past the
    // column instead of wrapping.
    const double constrainedWidth = context["constrainedWidth"].toDouble().value_or(0);
    // The limit is only set when a positive width would remain. Otherwise the row keeps its
    // unconstrained width.
    if (constrainedWidth > kRowInsets) {
      configureLayout([constrainedWidth](ui::FlexLayout& layout) { layout.setMaxWidth(constrainedWidth - kRowInsets); });
    }
  }

  // The recognizer captures only a weak reference. This keeps the closure from holding the view
  // alive, and a tap that arrives after the view is freed does nothing.
  std::weak_ptr<CVNAttachmentView> weak = std::static_pointer_cast<CVNAttachmentView>(shared());
  addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto self = weak.lock()) self->handleTap(recognizer);
  }));

  const std::string spoiler = attachment["spoiler"].toString().value_or("");
  if (!spoiler.empty()) {
    spoilerOverlay_ = CVNSpoilerOverlay::initWithTitle(spoiler);
    // The overlay is added after the thumbnail or file row, so it sits above them and covers them.
    addSubview(spoilerOverlay_);
  }
}

void CVNAttachmentView::addFileRow(const foundation::Value& attachment) {
  graphics::ImagePtr iconImage = image::ImageNamed("icon-file");
  // A missing icon gives a 0 by 0 box instead of a null dereference.
  const graphics::Size iconSize = iconImage ? iconImage->size() : graphics::Size{};
  auto icon = ui::Make<ui::ImageView>(std::move(iconImage));
  icon->configureLayout([iconSize](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kRight, 5);
    layout.setWidth(iconSize.width);
    layout.setHeight(iconSize.height);
  });
  addSubview(icon);

  auto column = ui::Make<ui::View>();
  column->setBackgroundColor(graphics::Color::Clear());
  // The column may shrink, so a long name wraps within its two lines instead of pushing the row
  // wider.
  column->configureLayout([](ui::FlexLayout& layout) { layout.setFlexShrink(1); });
  auto name = CVNLabel::newWithFont(primaryFontOfSize(12), linkColor(), 2);
  name->setText(foundation::Value(attachment["filename"].toString().value_or("")));
  name->configureLayout([](ui::FlexLayout&) {});
  column->addSubview(name);
  auto size = CVNLabel::newWithFont(primaryFontOfSize(9), primary300Color(), 1);
  size->setText(foundation::Value(attachment["size"].toString().value_or("")));
  size->configureLayout([](ui::FlexLayout&) {});
  column->addSubview(size);
  addSubview(column);
}

void CVNAttachmentView::handleTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  if (spoilerOverlay_) {
    // The local copy keeps the overlay alive for both animation closures, even if the member is
    // reset meanwhile.
    std::shared_ptr<CVNSpoilerOverlay> overlay = spoilerOverlay_;
    std::weak_ptr<CVNAttachmentView> weak = std::static_pointer_cast<CVNAttachmentView>(shared());
    ui::Animate(kSpoilerFadeSeconds, [overlay] { overlay->setAlpha(0); },
                [weak, overlay](bool) {
                  overlay->removeFromSuperview();
                  // The member is cleared only if it still holds this same overlay, so a newer
                  // cover is left in place.
                  if (auto self = weak.lock(); self && self->spoilerOverlay_ == overlay) self->spoilerOverlay_.reset();
                });
    // The tap that removes the cover never posts the link.
    return;
  }
  if (url_) PostDidTapLink(foundation::Value(*url_));
}

}  // namespace cvn
