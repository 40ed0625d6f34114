#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/image.h"
#include "platform/image/image_loader.h"
#include "platform/ui/image_view.h"

// Remote pictures of the chat view, through the shared image loader (which
// takes http and https alone). Per view: the latest URL, the cancel of its
// load and a token that tells the latest load from earlier ones.
namespace cvn {

// Given to success callbacks: whether their load is still the view's latest
// (a newer request or a view gone makes it stale). Ask on the main thread
// before touching the view.
class ImageLoadTicket {
 public:
  ImageLoadTicket(std::weak_ptr<ui::ImageView> view, uint64_t token) : view_(std::move(view)), token_(token) {}
  // Main thread.
  bool isCurrent() const;

 private:
  std::weak_ptr<ui::ImageView> view_;
  uint64_t token_;
};

// Runs on a global queue of default priority; the image is not set.
using ImageLoadSuccess = std::function<void(graphics::ImagePtr image, const ImageLoadTicket& ticket)>;
// Runs on the loader's thread; the view is left alone.
using ImageLoadFailure = std::function<void(const image::ImageLoadError& error)>;

// `URLWithString:`: the address when `text` is a well-formed URL (a scheme,
// then only characters a URL may hold, escapes complete), else none.
std::optional<std::string> URLWithString(std::string_view text);

// Main thread. The placeholder shows unless the view already shows the
// image of this same URL; the view's earlier load is cancelled; the new one
// asks for the view's bounds size at the screen scale, cached data of any
// age first. Without a success callback the result is applied on main if
// this load is still the view's latest: an animated image plays (a frame
// source in an animated image view, a "contents" animation in a plain one),
// a still image replaces any such animation. No URL keeps the placeholder
// and reports an unsupported-URL failure.
void cvn_setImageFromURL(ui::ImageView& view, const std::optional<std::string>& url,
                         graphics::ImagePtr placeholder);
void cvn_setImageFromURL(ui::ImageView& view, const std::optional<std::string>& url,
                         graphics::ImagePtr placeholder, ImageLoadSuccess success, ImageLoadFailure failure);

}  // namespace cvn
