#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/view.h"

namespace cvn {

// One picture (or a looping video over it) fitted into a box, with a
// placeholder while it loads. A tap posts "didTapLink" {"url"} when the
// context has a "link", else "didTapImage" with the context itself.
//
// The thumbnail dictionary: "url" (string), "width" and "height" (numbers;
// absent or of the wrong kind: 0), "videoUrl" (optional string). The
// context is the message cell's media context ("dark", "link", ...). Views
// are built once; a changed thumbnail is a new view. Main thread.
class CVNThumbnailView : public ui::View {
 public:
  std::string className() const override { return "CVNThumbnailView"; }

  static std::shared_ptr<CVNThumbnailView> initWithThumbnail(const foundation::Value& thumbnail,
                                                             graphics::Size constrainedSize,
                                                             const foundation::Value& context,
                                                             bool animated = false);

  // The media size scaled down to the box's width, then to its height (a
  // height equal to the box's stays), each side floored. A missing side is
  // 0; NaN, infinite and negative sizes and boxes count as 0 (an infinite
  // box: unbounded), so the result is always finite and not negative.
  static graphics::Size sizeForThumbnail(const foundation::Value& thumbnail, graphics::Size constrainedSize);

  // The placeholder (aspect fit in a frame narrower than 83 or lower than
  // 59, else centred) on the theme's background, then the loaded picture
  // scaled to fill on a clear background if this load is still the view's
  // latest. A failed load keeps the placeholder.
  void setupImageView(ui::ImageView& imageView, const std::optional<std::string>& url);
  void handleTap(ui::GestureRecognizer& recognizer);

  const foundation::Value& context() const { return context_; }
  // The picture's view (the only layout child); the video and the gif mark
  // are found by class below it and beside it.
  const std::shared_ptr<ui::ImageView>& imageView() const { return imageView_; }

  // Below these the placeholder is fitted rather than centred.
  static constexpr double kPlaceholderCentredMinWidth = 83;
  static constexpr double kPlaceholderCentredMinHeight = 59;
  // The gif mark's inset from the right edge.
  static constexpr double kGifMarkRight = 6;

 private:
  void configure(const foundation::Value& thumbnail, graphics::Size constrainedSize,
                 const foundation::Value& context, bool animated);

  foundation::Value context_;
  std::shared_ptr<ui::ImageView> imageView_;
};

}  // namespace cvn
