#pragma once

#include <functional>

#include "platform/foundation/value.h"
#include "platform/graphics/image.h"
#include "platform/image/decode_limits.h"
#include "platform/services/photo_library.h"

namespace image {

using PhotoImageHandler =
    std::function<void(graphics::ImagePtr image, const foundation::Value& info)>;

// The photo library's image request at full size: the asset's data decoded
// within `limits`. The handler runs on the main queue; without an image the
// info says why under services::kPhotoImageErrorKey (a corrupt or too large
// picture is an error, never a partial image).
void RequestPhotoImage(services::PhotoLibrary& library, const services::PhotoAsset& asset,
                       PhotoImageHandler handler, DecodeLimits limits = {});

}  // namespace image
