#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

// Named images of the application: assets registered in code first, then
// PNG files in the bundle's resource folder. Any thread.
namespace image {

using AssetProvider = std::function<graphics::ImagePtr()>;

// `provider` makes the image on first use; the result is kept. Registering
// a name again replaces it (and forgets the kept image).
void RegisterAsset(std::string name, AssetProvider provider);
void UnregisterAsset(const std::string& name);

// The asset called `name`, else "<name>@3x.png", "<name>@2x.png" or
// "<name>.png" in the resource folder (scale 3, 2, 1); null when none
// exists or the file does not decode (logged).
graphics::ImagePtr ImageNamed(std::string_view name);

// Forgets kept images (after a test changes the resource folder).
void ClearNamedImageCache();

// The same pixels drawn only by their alpha, in the tint of the view.
graphics::ImagePtr TemplateImage(const graphics::ImagePtr& image);

// Simple generated icons for names the app has no picture for.
enum class IconShape {
  kCircle,       // filled, inscribed in the size
  kRoundedRect,  // filled, with `cornerRadius`
  kCross,        // an X of strokes `lineWidth` wide
};

struct IconStyle {
  IconShape shape = IconShape::kCircle;
  graphics::Size size{24, 24};  // points
  double scale = 3;
  graphics::Color color = graphics::Color::Black();
  double cornerRadius = 4;  // points
  double lineWidth = 2;     // points
  bool isTemplate = false;
};

graphics::ImagePtr MakeIcon(const IconStyle& style);

}  // namespace image
