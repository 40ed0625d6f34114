#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/graphics/image.h"

namespace ui {

// Type identifiers of pasteboard data.
inline constexpr std::string_view kPasteboardTypeText = "public.utf8-plain-text";
inline constexpr std::string_view kPasteboardTypePng = "public.png";
inline constexpr std::string_view kPasteboardTypeJpeg = "public.jpeg";
inline constexpr std::string_view kPasteboardTypeGif = "com.compuserve.gif";

// The system-wide pasteboard: one item, held as data of one or more types
// in order (the first is the item's main type). Images come from the first
// image type the item has (decoded when asked); the string from its text.
// Any thread (a mutex guards it).
class Pasteboard {
 public:
  static Pasteboard& General();

  Pasteboard() = default;
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // Each setter replaces the whole item.
  void setString(std::string_view text);
  // Kept as PNG data; an empty image clears the pasteboard.
  void setImage(const graphics::Image& image);
  void setItems(std::vector<std::pair<std::string, std::string>> typesAndData);
  void clear();

  std::vector<std::string> types() const;
  std::optional<std::string> dataForType(std::string_view type) const;
  std::optional<std::string> string() const;
  bool hasStrings() const;
  // Decoded from the first image type; null when there is none or it does
  // not decode.
  graphics::ImagePtr image() const;
  bool hasImages() const;
  // Goes up with every change.
  uint64_t changeCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;  // guarded by mutex_
  uint64_t changeCount_ = 0;                                // guarded by mutex_
};

}  // namespace ui
