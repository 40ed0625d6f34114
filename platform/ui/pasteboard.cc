/*
 * Holds the single shared pasteboard item as an ordered list of type and data pairs behind one
 * mutex. Every write goes through setItems, which replaces the whole list and increments
 * changeCount, so readers can compare counts to see whether it changed. Reads lock, scan the list
 * in order and return copies. Images are stored as PNG and decoded only when image() is asked for.
 */
#include "platform/ui/pasteboard.h"

#include <algorithm>

#include "platform/image/codec.h"

namespace ui {
namespace {

bool IsImageType(std::string_view type) {
  return type == kPasteboardTypePng || type == kPasteboardTypeJpeg || type == kPasteboardTypeGif;
}

}  // namespace

Pasteboard& Pasteboard::General() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static auto* pasteboard = new Pasteboard;
  return *pasteboard;
}

void Pasteboard::setString(std::string_view text) {
  setItems({{std::string(kPasteboardTypeText), std::string(text)}});
}

void Pasteboard::setImage(const graphics::Image& image) {
  std::optional<std::string> png = image::EncodePng(image);
  // A failed encode clears the pasteboard instead of leaving the previous item.
  if (!png) return clear();
  setItems({{std::string(kPasteboardTypePng), std::move(*png)}});
}

void Pasteboard::setItems(std::vector<std::pair<std::string, std::string>> typesAndData) {
  std::lock_guard lock(mutex_);
  items_ = std::move(typesAndData);
  ++changeCount_;
}

void Pasteboard::clear() { setItems({}); }

std::vector<std::string> Pasteboard::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> types;
  for (const auto& [type, data] : items_) types.push_back(type);
  return types;
}

std::optional<std::string> Pasteboard::dataForType(std::string_view type) const {
  std::lock_guard lock(mutex_);
  for (const auto& [t, data] : items_) {
    // When a type appears twice, the first one wins.
    if (t == type) return data;
  }
  return std::nullopt;
}

std::optional<std::string> Pasteboard::string() const { return dataForType(kPasteboardTypeText); }

bool Pasteboard::hasStrings() const { return string().has_value(); }

graphics::ImagePtr Pasteboard::image() const {
  std::string data;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(items_.begin(), items_.end(), [](const auto& item) { return IsImageType(item.first); });
    if (it == items_.end()) return nullptr;
    data = it->second;
  }
  std::string error;
  return image::DecodeImage(data, image::DecodeOptions{}, &error);
}

bool Pasteboard::hasImages() const {
  std::lock_guard lock(mutex_);
  return std::any_of(items_.begin(), items_.end(), [](const auto& item) { return IsImageType(item.first); });
}

uint64_t Pasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

}  // namespace ui
