#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/graphics/image.h"

namespace image {

// Decoded images by key, least recently used dropped first once their
// bytes pass the capacity; an image larger than the capacity is not kept.
// Thread-safe.
class ImageMemoryCache {
 public:
  explicit ImageMemoryCache(size_t capacityBytes) : capacity_(capacityBytes) {}

  // Null when absent; a hit becomes the most recent.
  graphics::ImagePtr get(const std::string& key);
  void put(const std::string& key, graphics::ImagePtr image);
  void clear();

  size_t capacity() const { return capacity_; }
  size_t usage() const;
  size_t count() const;

 private:
  struct Entry {
    std::string key;
    graphics::ImagePtr image;
    size_t cost = 0;
  };
  void removeLocked(std::list<Entry>::iterator it);

  const size_t capacity_;
  mutable std::mutex mutex_;
  // Most recent first.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
  size_t usage_ = 0;
};

}  // namespace image
