/*
 * Implements the crop screen. Its view is an aspect-fit image view of the image. userCrop clamps
 * the requested rectangle to the image's pixels, squares it when the square preset is locked,
 * crops and hands the result to the crop callback. userCancel only calls the cancel callback.
 */
#include "platform/ui/image_crop_view_controller.h"

#include <algorithm>
#include <cmath>

#include "platform/image/resample.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"

namespace ui {

ImageCropViewController::ImageCropViewController(graphics::ImagePtr image)
    : image_(std::move(image)) {}

void ImageCropViewController::loadView() {
  auto view = Make<ImageView>(image_);
  view->setContentMode(ContentMode::kScaleAspectFit);
  setView(view);
}

void ImageCropViewController::userCrop(graphics::Rect rect) {
  UI_CHECK_MAIN_THREAD();
  // With no image or an empty one, nothing is cropped and no callback runs.
  if (!image_ || image_->isEmpty()) return;
  const int width = image_->pixelWidth();
  const int height = image_->pixelHeight();
  // The origin is clamped into the image and the size to at least 1 pixel and at most what
  // remains. For a 100×80 image, (90, −5, 40, 20) becomes (90, 0, 10, 20).
  int x = std::clamp(static_cast<int>(std::lround(rect.origin.x)), 0, width - 1);
  int y = std::clamp(static_cast<int>(std::lround(rect.origin.y)), 0, height - 1);
  int w = std::clamp(static_cast<int>(std::lround(rect.size.width)), 1, width - x);
  int h = std::clamp(static_cast<int>(std::lround(rect.size.height)), 1, height - y);
  // Example: 300×200 at (0, 0) gives side 200, x 50, y 0.
  if (preset_ == AspectRatioPreset::kSquare && locked_ && w != h) {
    int side = std::min(w, h);
    x += (w - side) / 2;
    y += (h - side) / 2;
    w = h = side;
  }
  auto cropped = std::make_shared<graphics::Image>(image::Crop(*image_, x, y, w, h));
  if (onDidCrop_) {
    // The rotation is always reported as 0.
    onDidCrop_(cropped, graphics::Rect(x, y, w, h), 0);
  }
}

void ImageCropViewController::userCancel() {
  UI_CHECK_MAIN_THREAD();
  if (onDidCancel_) onDidCancel_();
}

}  // namespace ui
