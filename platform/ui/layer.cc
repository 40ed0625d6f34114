/*
 * Stores a layer's appearance, its sublayer tree and its keyed animations, each setter checked to
 * run on the main thread. Sublayers are owned by shared_ptr in back-to-front order, while each
 * child keeps a raw pointer to its parent. insertSublayer, removeFromSuperlayer and the destructor
 * keep the two sides in step. Animations are copied when added and stamped with the current time.
 * Ended ones are pruned lazily, whenever keys or an animation are read.
 */
#include "platform/ui/layer.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/clock.h"
#include "platform/ui/main_thread.h"

namespace ui {

Layer::Layer() { UI_CHECK_MAIN_THREAD(); }

Layer::~Layer() {
  // Children still owned elsewhere lose their pointer to this dying layer and become roots.
  for (auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

void Layer::setFrame(const graphics::Rect& frame) {
  UI_CHECK_MAIN_THREAD();
  frame_ = frame;
}

void Layer::setCornerRadius(double radius) {
  UI_CHECK_MAIN_THREAD();
  cornerRadius_ = radius;
}

void Layer::setMasksToBounds(bool masks) {
  UI_CHECK_MAIN_THREAD();
  masksToBounds_ = masks;
}

void Layer::setBorderWidth(double width) {
  UI_CHECK_MAIN_THREAD();
  borderWidth_ = width;
}

void Layer::setBorderColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  borderColor_ = color;
}

void Layer::setBackgroundColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  backgroundColor_ = color;
}

void Layer::setOpacity(float opacity) {
  UI_CHECK_MAIN_THREAD();
  // NaN becomes fully transparent; other values clamp, so 1.5 becomes 1 and -0.2 becomes 0.
  opacity_ = std::isnan(opacity) ? 0.f : std::clamp(opacity, 0.f, 1.f);
}

void Layer::setZPosition(double z) {
  UI_CHECK_MAIN_THREAD();
  zPosition_ = z;
}

void Layer::setShouldRasterize(bool rasterize) {
  UI_CHECK_MAIN_THREAD();
  shouldRasterize_ = rasterize;
}

void Layer::setRasterizationScale(double scale) {
  UI_CHECK_MAIN_THREAD();
  rasterizationScale_ = scale;
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  UI_CHECK_MAIN_THREAD();
  insertSublayer(std::move(layer), sublayers_.size());
}

void Layer::insertSublayer(std::shared_ptr<Layer> layer, size_t index) {
  UI_CHECK_MAIN_THREAD();
  // A null layer is ignored.
  if (!layer) return;
  // A layer inside itself would own itself.
  for (const Layer* l = this; l; l = l->superlayer_) {
    if (l == layer.get()) {
      foundation::Log(foundation::LogLevel::kError, "Layer: refusing to add a layer inside itself");
      return;
    }
  }
  // Detaching first means a move within the same parent counts the index in the list without the
  // moved layer.
  layer->removeFromSuperlayer();
  // An index past the end appends: index 9 among 3 sublayers inserts at 3.
  index = std::min(index, sublayers_.size());
  layer->superlayer_ = this;
  sublayers_.insert(sublayers_.begin() + static_cast<ptrdiff_t>(index), std::move(layer));
}

void Layer::removeFromSuperlayer() {
  UI_CHECK_MAIN_THREAD();
  if (!superlayer_) return;
  auto& siblings = superlayer_->sublayers_;
  auto it = std::find_if(siblings.begin(), siblings.end(),
                         [this](const std::shared_ptr<Layer>& l) { return l.get() == this; });
  // Keeps this layer alive until the end of the call even if the superlayer
  // was its last owner.
  std::shared_ptr<Layer> self = *it;
  siblings.erase(it);
  superlayer_ = nullptr;
}

void Layer::addAnimation(const LayerAnimation& animation, const std::string& key) {
  UI_CHECK_MAIN_THREAD();
  // An empty key gets a fresh "_animation." key from a per-layer counter, so each unkeyed add is
  // kept apart. A non-empty key overwrites whatever runs under it.
  std::string k = key.empty() ? "_animation." + std::to_string(nextAnonymousKey_++) : key;
  // The caller's animation is left unchanged; only the copy gets the begin time.
  std::unique_ptr<LayerAnimation> copy = animation.clone();
  copy->beginTime = foundation::Now();
  animations_[k] = std::move(copy);
}

const LayerAnimation* Layer::animationForKey(const std::string& key) {
  UI_CHECK_MAIN_THREAD();
  // Pruning first makes an ended animation read as null.
  pruneFinishedAnimations();
  auto it = animations_.find(key);
  return it == animations_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Layer::animationKeys() {
  UI_CHECK_MAIN_THREAD();
  pruneFinishedAnimations();
  std::vector<std::string> keys;
  for (const auto& [key, _] : animations_) keys.push_back(key);
  return keys;
}

void Layer::removeAnimation(const std::string& key) {
  UI_CHECK_MAIN_THREAD();
  // A missing key is a no-op.
  animations_.erase(key);
}

void Layer::removeAllAnimations() {
  UI_CHECK_MAIN_THREAD();
  animations_.clear();
}

void Layer::pruneFinishedAnimations() {
  foundation::TimePoint now = foundation::Now();
  // Each entry ends when now reaches its begin time plus its total duration; endless animations
  // are never pruned.
  std::erase_if(animations_, [now](const auto& entry) { return entry.second->isFinished(now); });
}

void GradientLayer::setColors(std::vector<graphics::Color> colors) {
  UI_CHECK_MAIN_THREAD();
  colors_ = std::move(colors);
}

void GradientLayer::setLocations(std::vector<double> locations) {
  UI_CHECK_MAIN_THREAD();
  locations_ = std::move(locations);
}

void GradientLayer::setStartPoint(graphics::Point p) {
  UI_CHECK_MAIN_THREAD();
  startPoint_ = p;
}

void GradientLayer::setEndPoint(graphics::Point p) {
  UI_CHECK_MAIN_THREAD();
  endPoint_ = p;
}

void ShapeLayer::setOvalPath(std::optional<graphics::Rect> rect) {
  UI_CHECK_MAIN_THREAD();
  ovalPath_ = rect;
}

void ShapeLayer::setFillColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  fillColor_ = color;
}

}  // namespace ui
