/*
 * Rounds pictures at the main screen's scale; circularImage takes half the width as radius, so a
 * 40-point-wide picture gets a radius of 20.
 */
#include "chat/images/image.h"

#include <memory>

#include "platform/image/operations.h"
#include "platform/ui/screen.h"

namespace cvn {

graphics::ImagePtr imageWithCornerRadius(const graphics::Image& image, double radius) {
  return std::make_shared<graphics::Image>(image::RoundedImage(image, radius, ui::Screen::Main().scale()));
}

graphics::ImagePtr circularImage(const graphics::Image& image) {
  return imageWithCornerRadius(image, image.size().width / 2);
}

}  // namespace cvn
