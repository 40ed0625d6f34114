#pragma once

#include "platform/graphics/image.h"

// Pictures redrawn for the chat's round avatars and icons. Any thread.
namespace cvn {

// The picture redrawn at the main screen's scale (its size in points kept),
// clipped to its bounds rounded by `radius` points; 0 redraws it unrounded.
graphics::ImagePtr imageWithCornerRadius(const graphics::Image& image, double radius);
// Rounded by half the width: a circle for a square picture.
graphics::ImagePtr circularImage(const graphics::Image& image);

}  // namespace cvn
