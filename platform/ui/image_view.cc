/*
 * Implements the image view. displayedImage picks a "contents" keyframe animation's current frame,
 * or else the image. imageRect places that image with ContentRect. renderedImage tints it when it
 * is a template, caching the result. draw and describe build on those three. MakeContentsAnimation
 * and ContentRect are free helpers.
 */
#include "platform/ui/image_view.h"

#include <algorithm>
#include <any>
#include <chrono>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "platform/image/operations.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"

namespace ui {

ImageView::ImageView() {
  // Image views ignore touches unless asked, as on the platform.
  setUserInteractionEnabled(false);
}

ImageView::ImageView(graphics::ImagePtr image) : ImageView() {
  // The frame is sized to the image's size in points, at the origin.
  image_ = std::move(image);
  if (image_) {
    const graphics::Size size = image_->size();
    setFrame(graphics::Rect(0, 0, size.width, size.height));
  }
}

void ImageView::setImage(graphics::ImagePtr image) {
  UI_CHECK_MAIN_THREAD();
  // Setting the same image pointer again does not redraw.
  if (image == image_)
    return;
  image_ = std::move(image);
  setNeedsDisplay();
}

graphics::Size ImageView::sizeThatFits(graphics::Size) const {
  UI_CHECK_MAIN_THREAD();
  return image_ ? image_->size() : graphics::Size{};
}

graphics::ImagePtr ImageView::displayedImage() {
  UI_CHECK_MAIN_THREAD();
  // Only a KeyframeAnimation counts; any other kind under the key is ignored and the image shows.
  const auto* animation = dynamic_cast<const KeyframeAnimation*>(
      layer().animationForKey(kContentsAnimationKey));
  if (!animation)
    return image_;
  // Time since the animation's begin time, in seconds, on the current clock.
  const double elapsed =
      foundation::DurationToSeconds(foundation::Now() - animation->beginTime);
  std::optional<size_t> index = graphics::KeyframeIndexAt(
      animation->keyTimes, animation->values.size(), animation->duration,
      animation->repeatCount, elapsed);
  // No index, as KeyframeIndexAt decides from the key times, duration and repeat count, means the
  // image shows.
  if (!index)
    return image_;
  const auto* frame =
      std::any_cast<graphics::ImagePtr>(&animation->values[*index]);
  // A keyframe value that does not hold an ImagePtr also falls back to the image.
  return frame ? *frame : image_;
}

graphics::Rect ImageView::imageRect() {
  UI_CHECK_MAIN_THREAD();
  graphics::ImagePtr shown = displayedImage();
  if (!shown)
    return graphics::Rect();
  return ContentRect(shown->size(), bounds(), contentMode());
}

graphics::ImagePtr ImageView::renderedImage() {
  UI_CHECK_MAIN_THREAD();
  graphics::ImagePtr shown = displayedImage();
  if (!shown || !shown->isTemplate())
    return shown;
  const graphics::Color tint = tintColor();
  // The tint is recomputed only when the displayed image pointer or the tint colour changes.
  // Otherwise the cached tinted image is reused across draws and animation frames.
  if (shown != tintSource_ || tint != tintUsed_) {
    tinted_ = std::make_shared<graphics::Image>(image::Tint(*shown, tint));
    tintSource_ = shown;
    tintUsed_ = tint;
  }
  return tinted_;
}

void ImageView::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  if (graphics::ImagePtr image = renderedImage()) canvas.drawImage(*image, imageRect());
}

void ImageView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  graphics::ImagePtr shown = displayedImage();
  // With nothing shown, only a null "image" entry is written, without contentMode or imageRect.
  if (!shown) {
    entry.set("image", foundation::Value());
    return;
  }
  foundation::Value image = foundation::Value::NewDictionary();
  if (!shown->source().empty()) image.dictionary()->set("source", shown->source());
  image.dictionary()->set("size", DumpSize(shown->size()));
  image.dictionary()->set("scale", DumpNumber(shown->scale()));
  if (shown->isTemplate()) image.dictionary()->set("tintColor", DumpColor(tintColor()));
  entry.set("image", image);
  entry.set("contentMode", static_cast<int>(contentMode()));
  entry.set("imageRect", DumpRect(imageRect()));
}

void ImageView::tintColorDidChange() {
  // Checks the stored image, not an animation frame, before redrawing.
  if (image_ && image_->isTemplate())
    setNeedsDisplay();
}

KeyframeAnimation MakeContentsAnimation(
    const graphics::ImageAnimation& animation) {
  KeyframeAnimation keyframes;
  keyframes.keyPath = kContentsAnimationKey;
  // Each frame image becomes one keyframe value, in order.
  keyframes.values.assign(animation.frames.begin(), animation.frames.end());
  keyframes.keyTimes = animation.keyTimes;
  keyframes.duration = animation.duration;
  keyframes.repeatCount = animation.repeatCount;
  return keyframes;
}

graphics::Rect ContentRect(graphics::Size content,
                           const graphics::Rect& bounds,
                           ContentMode mode) {
  const double bw = bounds.width(), bh = bounds.height();
  // These modes stretch the content to the bounds, whatever its size.
  if (mode == ContentMode::kScaleToFill || mode == ContentMode::kRedraw)
    return bounds;
  double w = content.width, h = content.height;
  if (mode == ContentMode::kScaleAspectFit ||
      mode == ContentMode::kScaleAspectFill) {
    // Content with no positive width or height collapses to an empty rectangle at the bounds'
    // centre.
    if (!(w > 0) || !(h > 0))
      return graphics::Rect(bounds.midX(), bounds.midY(), 0, 0);
    // Example: 200×100 content in 100×100 bounds. Fit takes min(0.5, 1) = 0.5, giving 100×50 at
    // (0, 25). Fill takes max, giving 200×100 at (−50, 0).
    const double fx = bw / w, fy = bh / h;
    const double f = mode == ContentMode::kScaleAspectFit ? std::min(fx, fy)
                                                          : std::max(fx, fy);
    w *= f;
    h *= f;
  }
  // Other modes keep the content's own size and centre it on both axes, then the edge cases below
  // move one axis to an edge.
  double x = (bw - w) / 2, y = (bh - h) / 2;
  switch (mode) {
    case ContentMode::kTop:
      y = 0;
      break;
    case ContentMode::kBottom:
      y = bh - h;
      break;
    case ContentMode::kLeft:
      x = 0;
      break;
    case ContentMode::kRight:
      x = bw - w;
      break;
    default:
      break;
  }
  // Offsets are relative to the bounds, so the bounds' origin is added.
  return graphics::Rect(bounds.origin.x + x, bounds.origin.y + y, w, h);
}

}  // namespace ui
