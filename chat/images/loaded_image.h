#pragma once

#include <functional>

#include "chat/images/image_view.h"
#include "platform/graphics/image.h"

namespace cvn {

// A success callback for cvn_setImageFromURL that runs `prepare` on the
// callback's thread (rounding, redrawing: off the main thread), then, on
// main, gives the result to `apply` only while that load is still the
// view's latest: a late picture of an earlier URL is never shown. `apply`
// holds its views weakly.
ImageLoadSuccess PrepareThenApplyOnMain(std::function<graphics::ImagePtr(const graphics::ImagePtr&)> prepare,
                                        std::function<void(graphics::ImagePtr)> apply);

}  // namespace cvn
