/*
 * Wraps a prepare step and an apply step into one load-success callback: preparation stays on the
 * thread that delivered the image, and application moves to the main thread.
 */
#include "chat/images/loaded_image.h"

#include "platform/foundation/dispatch.h"
#include "platform/foundation/run_loop.h"

namespace cvn {

ImageLoadSuccess PrepareThenApplyOnMain(std::function<graphics::ImagePtr(const graphics::ImagePtr&)> prepare,
                                        std::function<void(graphics::ImagePtr)> apply) {
  return [prepare = std::move(prepare), apply = std::move(apply)](graphics::ImagePtr image,
                                                                   const ImageLoadTicket& ticket) {
    if (!image) return;
    graphics::ImagePtr prepared = prepare ? prepare(image) : image;
    auto onMain = [apply, prepared = std::move(prepared), ticket] {
      // Checked on main, not at delivery, so a newer load started while this hop was queued still
      // wins.
      if (ticket.isCurrent()) apply(prepared);
    };
    if (foundation::IsMainThread()) {
      onMain();
    } else {
      foundation::Queue::Main()->async(std::move(onMain));
    }
  };
}

}  // namespace cvn
