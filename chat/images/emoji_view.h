#pragma once

#include <memory>
#include <string_view>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/ui/animated_image_view.h"

namespace cvn {

// A custom emoji: an animated image view that loads its picture from a URL
// string and fits it inside its bounds. Main thread.
class CVNEmojiView : public ui::AnimatedImageView {
 public:
  std::string className() const override { return "CVNEmojiView"; }

  // A view of frame (0, 0, size) showing `url`.
  static std::shared_ptr<CVNEmojiView> initWithURL(std::string_view url, graphics::Size size);
  void configure(std::string_view url);
  // Switches to `url` (the emoji picker's cells reuse views so); a string
  // that is no URL keeps the placeholder.
  void configure(std::string_view url, graphics::ImagePtr placeholder);
};

}  // namespace cvn
