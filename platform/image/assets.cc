/*
 * Resolves image names to shared images for the whole process. One registry behind a single mutex
 * holds the providers registered in code and the images already made. ImageNamed looks first in
 * the kept images, then at a provider, then at bundle PNGs, and keeps what it makes so that later
 * calls share it. Registering or unregistering a name drops its kept image, so the next lookup
 * makes the image again. MakeIcon draws circle, rounded-rectangle and cross icons from a solid
 * fill, with no file.
 */
#include "platform/image/assets.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/image/codec.h"
#include "platform/image/operations.h"
#include "platform/image/pixels.h"

namespace image {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, AssetProvider, std::less<>> providers;
  std::map<std::string, graphics::ImagePtr, std::less<>> kept;
};

Registry& Assets() {
  // Allocated and never deleted, so no destructor runs on it at exit. The function-local static is
  // initialised once, even when threads race to the first call.
  static Registry* registry = new Registry;
  return *registry;
}

graphics::ImagePtr LoadResource(std::string_view name) {
  static constexpr std::pair<const char*, double> kVariants[] = {
      {"@3x", 3}, {"@2x", 2}, {"", 1}};
  for (const auto& [suffix, scale] : kVariants) {
    auto path = foundation::Bundle::Main().pathForResource(
        std::string(name) + suffix, "png");
    if (!path)
      continue;
    std::ifstream in(*path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    DecodeOptions options;
    options.scale = scale;
    std::string error;
    graphics::ImagePtr image = DecodePng(data, options, &error);
    // A file that exists but fails to decode is logged and returned as null. The loop does not go
    // on to try lower-scale files.
    if (!image) {
      foundation::Log(
          foundation::LogLevel::kWarning,
          "image asset " + path->filename().string() + ": " + error);
    }
    return image;
  }
  return nullptr;
}

}  // namespace

void RegisterAsset(std::string name, AssetProvider provider) {
  Registry& r = Assets();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The kept image is dropped so that the new provider runs on the next lookup.
  r.kept.erase(name);
  r.providers[std::move(name)] = std::move(provider);
}

void UnregisterAsset(const std::string& name) {
  Registry& r = Assets();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.kept.erase(name);
  r.providers.erase(name);
}

graphics::ImagePtr ImageNamed(std::string_view name) {
  if (name.empty())
    return nullptr;
  Registry& r = Assets();
  AssetProvider provider;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // A kept image is returned without calling its provider again.
    if (auto kept = r.kept.find(name); kept != r.kept.end())
      return kept->second;
    if (auto found = r.providers.find(name); found != r.providers.end())
      provider = found->second;
  }
  // Made outside the lock: a provider may ask for other named images.
  graphics::ImagePtr image = provider ? provider() : LoadResource(name);
  if (image && image->source() != name) {
    // Named for dumps of the view tree; a provider's image may be shared.
    auto named = std::make_shared<graphics::Image>(*image);
    named->setSource(std::string(name));
    image = std::move(named);
  }
  if (image) {
    std::lock_guard<std::mutex> lock(r.mutex);
    // emplace leaves an existing entry alone. If two threads both missed and made the image, the
    // first one stored stays kept, while each caller still returns its own.
    r.kept.emplace(std::string(name), image);
  }
  return image;
}

void ClearNamedImageCache() {
  Registry& r = Assets();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.kept.clear();
}

graphics::ImagePtr TemplateImage(const graphics::ImagePtr& image) {
  // Null images and images already marked as templates come back unchanged. Otherwise a copy flips
  // the flag and leaves the shared original as it was.
  if (!image || image->isTemplate())
    return image;
  auto copy = std::make_shared<graphics::Image>(*image);
  copy->setTemplate(true);
  return copy;
}

graphics::ImagePtr MakeIcon(const IconStyle& style) {
  // Non-positive and non-finite scales become 1, as in Image.
  const double scale =
      style.scale > 0 && std::isfinite(style.scale) ? style.scale : 1;
  // The pixel size is the point size times the scale, rounded and at least 1: 24 points at scale 3
  // gives 72 pixels.
  const int width =
      std::max(1, static_cast<int>(std::lround(style.size.width * scale)));
  const int height =
      std::max(1, static_cast<int>(std::lround(style.size.height * scale)));
  graphics::Image solid(width, height, scale);
  solid.fill(style.color);
  graphics::Image icon;
  switch (style.shape) {
    case IconShape::kCircle:
      // Half the shorter side, in points, is passed as the corner radius.
      icon = RoundedImage(
          solid, std::min(style.size.width, style.size.height) / 2, scale);
      break;
    case IconShape::kRoundedRect:
      icon = RoundedImage(solid, style.cornerRadius, scale);
      break;
    case IconShape::kCross: {
      // Coverage of the two diagonals by 4 x 4 samples a pixel.
      const double half = style.lineWidth * scale / 2;
      // Distances to the diagonals (0,0)-(w,h) and (w,0)-(0,h).
      const double length = std::hypot(width, height);
      auto onStroke = [&](double x, double y) {
        // Distance from a sample to the diagonal through the origin is |x·h − y·w| / √(w²+h²). The
        // other diagonal uses the same form, offset by w·h.
        const double a = std::abs(x * height - y * width) / length;
        const double b =
            std::abs(x * height + y * width - double(width) * height) / length;
        return a <= half || b <= half;
      };
      icon = graphics::Image(width, height, scale);
      const graphics::Rgba8 color = graphics::PremultipliedPixel(style.color);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          int hits = 0;
          for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx)
              hits += onStroke(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
          // Coverage by 16 samples is scaled to 0..255: 8 hits give 8·255/16 = 127, which scales
          // every premultiplied channel.
          const unsigned weight = static_cast<unsigned>(hits * 255 / 16);
          icon.setPixel(
              x, y,
              {MultiplyByte(color.r, weight), MultiplyByte(color.g, weight),
               MultiplyByte(color.b, weight), MultiplyByte(color.a, weight)});
        }
      }
      // Pixels off the strokes stay transparent, so the image has alpha whatever the colour.
      icon.setHasAlpha(true);
      break;
    }
  }
  // The template flag is set last, on whichever shape was built.
  icon.setTemplate(style.isTemplate);
  return std::make_shared<graphics::Image>(std::move(icon));
}

}  // namespace image
