#pragma once

#include <optional>
#include <string>

#include "platform/graphics/image.h"
#include "platform/ui/layer_animation.h"
#include "platform/ui/view.h"

namespace ui {

// The key under which a layer animation replaces what an image view shows.
inline constexpr char kContentsAnimationKey[] = "contents";

// A view showing one image, placed by the content mode: scale to fill (0),
// aspect fit (1), aspect fill (2), centre (4) and the edge modes. A
// template image is drawn in the view's tint colour. A keyframe animation
// under "contents" whose values are images plays over the image while it
// runs. Main thread only.
class ImageView : public View {
 public:
  ImageView();
  explicit ImageView(graphics::ImagePtr image);
  std::string className() const override { return "UIImageView"; }

  const graphics::ImagePtr& image() const { return image_; }
  virtual void setImage(graphics::ImagePtr image);

  // The image's size in points; zero without an image.
  graphics::Size sizeThatFits(graphics::Size size) const override;

  // What shows now: the running "contents" animation's frame on the current
  // clock, else the image.
  virtual graphics::ImagePtr displayedImage();
  // Where the displayed image lands, in the view's own coordinates (it may
  // reach past the bounds: aspect fill, centre).
  graphics::Rect imageRect();
  // The displayed image as drawn: tinted when it is a template.
  graphics::ImagePtr renderedImage();

  // The rendered image in imageRect; the dump has its source, size and
  // scale, the content mode and the rectangle.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;

 protected:
  void tintColorDidChange() override;

 private:
  graphics::ImagePtr image_;
  // The last tinted image and what it was made from.
  graphics::ImagePtr tintSource_;
  std::optional<graphics::Color> tintUsed_;
  graphics::ImagePtr tinted_;
};

// A keyframe animation of `animation`'s frames for the "contents" key:
// each frame held from its key time to the next, over the same duration
// and repeat count.
KeyframeAnimation MakeContentsAnimation(
    const graphics::ImageAnimation& animation);

// Where content of `content` size lands in `bounds` by `mode`.
graphics::Rect ContentRect(graphics::Size content,
                           const graphics::Rect& bounds,
                           ContentMode mode);

}  // namespace ui
