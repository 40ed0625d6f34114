#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/layer_animation.h"

namespace ui {

// What a view shows beyond its own drawing: rounded corners, border, masking,
// rasterisation, sublayers (gradients, shapes) and running animations. Each
// view owns one; a view's geometry is its own, so `frame` matters only for
// sublayers. Main thread only.
class Layer {
 public:
  Layer();
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  virtual std::string className() const { return "CALayer"; }

  // In the superlayer's coordinates (sublayers only).
  graphics::Rect frame() const { return frame_; }
  void setFrame(const graphics::Rect& frame);

  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masks);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width);
  std::optional<graphics::Color> borderColor() const { return borderColor_; }
  void setBorderColor(std::optional<graphics::Color> color);
  std::optional<graphics::Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<graphics::Color> color);
  // 0..1 (a view's alpha).
  float opacity() const { return opacity_; }
  void setOpacity(float opacity);
  double zPosition() const { return zPosition_; }
  void setZPosition(double z);
  bool shouldRasterize() const { return shouldRasterize_; }
  void setShouldRasterize(bool rasterize);
  double rasterizationScale() const { return rasterizationScale_; }
  void setRasterizationScale(double scale);

  // Sublayers, back to front. Adding a layer that has a superlayer moves it.
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  void addSublayer(std::shared_ptr<Layer> layer);
  // The index is clamped to the list.
  void insertSublayer(std::shared_ptr<Layer> layer, size_t index);
  void removeFromSuperlayer();
  Layer* superlayer() const { return superlayer_; }  // non-owning

  // A copy of `animation` runs under `key` from now, replacing the one there.
  // An empty key gets a key of its own.
  void addAnimation(const LayerAnimation& animation, const std::string& key);
  // The running animation under `key`, or null (also once it has ended).
  const LayerAnimation* animationForKey(const std::string& key);
  std::vector<std::string> animationKeys();
  void removeAnimation(const std::string& key);
  void removeAllAnimations();

 private:
  void pruneFinishedAnimations();

  graphics::Rect frame_;
  double cornerRadius_ = 0;
  bool masksToBounds_ = false;
  double borderWidth_ = 0;
  std::optional<graphics::Color> borderColor_;
  std::optional<graphics::Color> backgroundColor_;
  float opacity_ = 1;
  double zPosition_ = 0;
  bool shouldRasterize_ = false;
  double rasterizationScale_ = 1;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  Layer* superlayer_ = nullptr;  // owns this layer when set; cleared by it
  std::map<std::string, std::unique_ptr<LayerAnimation>> animations_;
  uint64_t nextAnonymousKey_ = 0;
};

// A linear gradient over the layer's frame. Points are unit coordinates of
// the layer (0,0 top left, 1,1 bottom right); empty locations spread the
// colours evenly.
class GradientLayer : public Layer {
 public:
  std::string className() const override { return "CAGradientLayer"; }

  const std::vector<graphics::Color>& colors() const { return colors_; }
  void setColors(std::vector<graphics::Color> colors);
  const std::vector<double>& locations() const { return locations_; }
  void setLocations(std::vector<double> locations);
  graphics::Point startPoint() const { return startPoint_; }
  void setStartPoint(graphics::Point p);
  graphics::Point endPoint() const { return endPoint_; }
  void setEndPoint(graphics::Point p);

 private:
  std::vector<graphics::Color> colors_;
  std::vector<double> locations_;
  graphics::Point startPoint_{0.5, 0};
  graphics::Point endPoint_{0.5, 1};
};

// A filled shape in the layer's coordinates; the only shape in use is an
// oval.
class ShapeLayer : public Layer {
 public:
  std::string className() const override { return "CAShapeLayer"; }

  // The oval inscribed in `rect`, or none.
  std::optional<graphics::Rect> ovalPath() const { return ovalPath_; }
  void setOvalPath(std::optional<graphics::Rect> rect);
  std::optional<graphics::Color> fillColor() const { return fillColor_; }
  void setFillColor(std::optional<graphics::Color> color);

 private:
  std::optional<graphics::Rect> ovalPath_;
  // Black by default, as a filled path is.
  std::optional<graphics::Color> fillColor_ = graphics::Color::Black();
};

}  // namespace ui
