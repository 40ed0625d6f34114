#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"
#include "platform/ui/image_view.h"

namespace cvn {

// A round avatar or icon: a picture from a URL over "default_avatar_0",
// made circular (or clipped by the layer's corner radius), and optionally
// an acronym on a brand-coloured plate above it. Takes no touches. Main
// thread.
class CVNAvatarView : public ui::ImageView {
 public:
  std::string className() const override { return "CVNAvatarView"; }

  // Acronym font sizes for 1 to 5 characters; longer ones use
  // kLongAcronymFontSize, an empty one the first entry.
  static constexpr double kAcronymFontSizes[] = {16, 16, 14, 14, 12};
  static constexpr double kLongAcronymFontSize = 10;
  static double acronymFontSize(std::string_view acronym);

  // Frame (0, 0, size), user interaction off.
  static std::shared_ptr<CVNAvatarView> initWithSize(graphics::Size size);

  // Loads the URL over the placeholder; the picture is redrawn as a circle
  // off the main thread. A string that is no URL keeps the placeholder.
  void setURLString(std::string_view url);
  // The same, the picture redrawn unrounded; the layer rounds the view by
  // `cornerRadius` and clips, so any placeholder shows rounded too.
  void setURLString(std::string_view url, double cornerRadius);
  // The view becomes a flexbox container of its frame's size with the
  // acronym (one line, white at 0.9, unscaled font) over a plate that fills
  // it. Every call adds a plate and a label: call it once per view.
  void setWithAcronym(std::string_view acronym);

 private:
  void load(std::string_view url, double cornerRadius, bool circular);
};

}  // namespace cvn
