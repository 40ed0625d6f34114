#pragma once

#include <functional>
#include <string>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/ui/view_controller.h"

namespace ui {

// A crop screen for one image: the user picks a rectangle (kept to the
// preset's aspect ratio while locked) and crops, or cancels. The screen
// only reports; whoever presented it dismisses it. userCrop / userCancel
// stand for the user's taps. Main thread only.
class ImageCropViewController : public ViewController {
 public:
  enum class AspectRatioPreset { kOriginal, kSquare };
  // The cropped image, its rectangle in the image's pixels, the rotation
  // in degrees.
  using DidCrop = std::function<void(graphics::ImagePtr image, graphics::Rect rect, int angle)>;

  explicit ImageCropViewController(graphics::ImagePtr image);
  std::string className() const override { return "ImageCropViewController"; }

  const graphics::ImagePtr& image() const { return image_; }
  AspectRatioPreset aspectRatioPreset() const { return preset_; }
  void setAspectRatioPreset(AspectRatioPreset preset) { preset_ = preset; }
  bool aspectRatioLockEnabled() const { return locked_; }
  void setAspectRatioLockEnabled(bool locked) { locked_ = locked; }
  bool resetAspectRatioEnabled() const { return resetEnabled_; }
  void setResetAspectRatioEnabled(bool enabled) { resetEnabled_ = enabled; }

  void setOnDidCrop(DidCrop onDidCrop) { onDidCrop_ = std::move(onDidCrop); }
  void setOnDidCancel(std::function<void()> onDidCancel) { onDidCancel_ = std::move(onDidCancel); }

  // Crops to `rect` (pixels; clamped to the image; a locked square preset
  // takes the centred square of the shorter side) and reports it.
  void userCrop(graphics::Rect rect);
  void userCancel();

 protected:
  void loadView() override;

 private:
  graphics::ImagePtr image_;
  AspectRatioPreset preset_ = AspectRatioPreset::kOriginal;
  bool locked_ = false;
  bool resetEnabled_ = true;
  DidCrop onDidCrop_;
  std::function<void()> onDidCancel_;
};

}  // namespace ui
