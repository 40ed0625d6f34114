/*
 * Builds a fixed-size thumbnail: the media size fitted into the box becomes the flex size of both
 * this view and its image view, the image view loads the picture over a themed placeholder, and a
 * looping video or a gif mark may be layered on top. configure runs once from initWithThumbnail
 * and stores the context first, because setupImageView reads "dark" from it and handleTap reads
 * "link". The callbacks given to the tap recognizer and the image loader hold weak pointers, so
 * they neither keep the view alive nor touch it once it is gone.
 */
#include "chat/views/thumbnail_view.h"

#include <cmath>

#include "app/theme/colors.h"
#include "chat/images/image_view.h"
#include "chat/images/loaded_image.h"
#include "chat/views/tap_notifications.h"
#include "chat/views/video.h"
#include "platform/foundation/notification_center.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/tap_recognizer.h"

namespace cvn {

namespace {

// A length that can be used as a size: NaN, infinite and negative are 0.
double MediaLength(const foundation::Value& value) {
  // A missing or non-numeric value becomes 0 through value_or; the isfinite test then turns NaN
  // and both infinities into 0 as well.
  double length = value.toDouble().value_or(0);
  return std::isfinite(length) && length > 0 ? length : 0;
}

// A box side: NaN and negative are 0; +infinity leaves the side unbounded.
double BoxLength(double length) { return length > 0 ? length : 0; }

}  // namespace

graphics::Size CVNThumbnailView::sizeForThumbnail(const foundation::Value& thumbnail,
                                                  graphics::Size constrainedSize) {
  // Example: media 400×300 in a 200×100 box: 400 > 200 gives r = 0.5, so 200×150; then 150 > 100
  // gives w = 100 * 200 / 150 = 133.33 and h = 100; floored, the result is 133×100.
  double w = MediaLength(thumbnail["width"]);
  double h = MediaLength(thumbnail["height"]);
  // An infinite box side stays infinite, so no media side exceeds it and the matching step is
  // skipped.
  const double maxW = BoxLength(constrainedSize.width);
  const double maxH = BoxLength(constrainedSize.height);
  // Only a side longer than the box is divided by, so no side is ever 0
  // (or the ratio infinite) where it is.
  if (w > maxW) {
    // Here w > maxW ≥ 0, so w is positive and r is finite; a box width of 0 makes both sides 0.
    const double r = maxW / w;
    w *= r;
    h *= r;
  }
  if (h > maxH) {
    // Reached only with h > maxH ≥ 0, so h is positive; w is scaled first because it needs the old
    // h.
    w = maxH * w / h;
    h = maxH;
  }
  // Flooring keeps the result inside the box and on whole points.
  return {std::floor(w), std::floor(h)};
}

std::shared_ptr<CVNThumbnailView> CVNThumbnailView::initWithThumbnail(const foundation::Value& thumbnail,
                                                                      graphics::Size constrainedSize,
                                                                      const foundation::Value& context,
                                                                      bool animated) {
  auto view = ui::Make<CVNThumbnailView>();
  view->configure(thumbnail, constrainedSize, context, animated);
  return view;
}

void CVNThumbnailView::configure(const foundation::Value& thumbnail, graphics::Size constrainedSize,
                                 const foundation::Value& context, bool animated) {
  UI_CHECK_MAIN_THREAD();
  context_ = context;
  const graphics::Size size = sizeForThumbnail(thumbnail, constrainedSize);

  // The weak pointer stops the recognizer's callback from keeping the view alive, and a tap after
  // the view is gone does nothing.
  std::weak_ptr<CVNThumbnailView> weak = std::static_pointer_cast<CVNThumbnailView>(shared());
  addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto self = weak.lock()) self->handleTap(recognizer);
  }));
  configureLayout([size](ui::FlexLayout& layout) {
    layout.setWidth(size.width);
    layout.setHeight(size.height);
  });

  // The frame is set before setupImageView, which reads its size to choose the placeholder's
  // content mode.
  imageView_ = ui::Make<ui::ImageView>();
  imageView_->setFrame({0, 0, size.width, size.height});
  // A missing or non-string "url" passes an empty string to URLWithString.
  setupImageView(*imageView_, URLWithString(thumbnail["url"].toString().value_or("")));

  const std::optional<std::string> videoUrl = thumbnail["videoUrl"].toString();
  // The video is sized to the image view's bounds and added as its subview, so it covers the
  // picture and the picture stays underneath.
  if (videoUrl) imageView_->addSubview(CVNVideo::initWithFrame(imageView_->bounds(), *videoUrl));

  imageView_->configureLayout([size](ui::FlexLayout& layout) {
    layout.setWidth(size.width);
    layout.setHeight(size.height);
  });
  addSubview(imageView_);

  // No gif mark is added for a video, for media not marked animated, when the asset is missing, or
  // when the thumbnail is smaller than the mark on either side, so the mark never overflows the
  // thumbnail.
  if (videoUrl || !animated) return;
  graphics::ImagePtr gif = image::ImageNamed("gif");
  if (!gif) return;
  const graphics::Size mark = gif->size();
  if (size.width < mark.width || size.height < mark.height) return;
  auto gifView = ui::Make<ui::ImageView>(gif);
  gifView->configureLayout([mark](ui::FlexLayout& layout) {
    // Absolute positioning takes the mark out of the flex flow and pins it to the top edge,
    // kGifMarkRight (6) in from the right.
    layout.setPositionType(flex::PositionType::kAbsolute);
    layout.setPosition(flex::Edge::kTop, 0);
    layout.setPosition(flex::Edge::kRight, kGifMarkRight);
    layout.setWidth(mark.width);
    layout.setHeight(mark.height);
  });
  addSubview(gifView);
}

void CVNThumbnailView::setupImageView(ui::ImageView& imageView, const std::optional<std::string>& url) {
  UI_CHECK_MAIN_THREAD();
  const graphics::Size frame = imageView.frame().size;
  // Example: a 120×50 frame is lower than 59, so the placeholder is aspect-fitted; a 120×80 frame
  // shows it centred at its own size.
  const bool small = frame.width < kPlaceholderCentredMinWidth || frame.height < kPlaceholderCentredMinHeight;
  imageView.setContentMode(small ? ui::ContentMode::kScaleAspectFit : ui::ContentMode::kCenter);
  // The theme colour fills this view, behind the image view, until a picture arrives.
  const bool dark = context_["dark"].toBool();
  setBackgroundColor(dark ? primary630Color() : primary300Color());
  graphics::ImagePtr placeholder = image::ImageNamed(dark ? "placeholder-dark" : "placeholder");

  std::weak_ptr<CVNThumbnailView> weakSelf = std::static_pointer_cast<CVNThumbnailView>(shared());
  std::weak_ptr<ui::ImageView> weakImageView = std::static_pointer_cast<ui::ImageView>(imageView.shared());
  // Each weak pointer is checked on its own, so a gone image view still lets the background clear,
  // and the reverse. The loaded picture switches to scale-to-fill, replacing the placeholder's fit
  // or centre mode.
  auto apply = [weakSelf, weakImageView](graphics::ImagePtr image) {
    if (auto view = weakImageView.lock()) {
      view->setContentMode(ui::ContentMode::kScaleToFill);
      view->setImage(std::move(image));
    }
    if (auto self = weakSelf.lock()) self->setBackgroundColor(graphics::Color::Clear());
  };
  cvn_setImageFromURL(imageView, url, std::move(placeholder), PrepareThenApplyOnMain(nullptr, apply), nullptr);
}

void CVNThumbnailView::handleTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  // A context whose "link" is a string posts a link tap carrying only that link; any other
  // context, including one whose link is not a string, is posted whole as an image tap.
  if (std::optional<std::string> link = context_["link"].toString()) {
    PostDidTapLink(foundation::Value(*link));
  } else {
    foundation::NotificationCenter::Default().post(kDidTapImageNotification, context_);
  }
}

}  // namespace cvn
