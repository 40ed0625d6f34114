/*
 * Asks the library for the asset's full data, then decodes it within the given limits; the handler
 * gets the image with the library's info, or null with that info when no data came.
 */
#include "platform/image/photo_images.h"

#include <string>

#include "platform/image/codec.h"

namespace image {

void RequestPhotoImage(services::PhotoLibrary& library, const services::PhotoAsset& asset,
                       PhotoImageHandler handler, DecodeLimits limits) {
  library.requestImageData(
      asset, [handler = std::move(handler), limits](std::optional<std::string> data,
                                                    const foundation::Value& info) {
        if (!data) {
          handler(nullptr, info);
          return;
        }
        DecodeOptions options;
        options.limits = limits;
        std::string error;
        graphics::ImagePtr image = DecodeImage(*data, options, &error);
        if (image) {
          handler(image, info);
          return;
        }
        // A decode failure hands over a fresh dictionary in place of the library's info, holding
        // only the decoder's error.
        foundation::Value failed = foundation::Value::NewDictionary();
        failed.dictionary()->set(services::kPhotoImageErrorKey, error);
        handler(nullptr, failed);
      });
}

}  // namespace image
