/*
 * Implements a byte-bounded least-recently-used cache. entries_ is a list kept with the most
 * recent first, and byKey_ maps each key to its list node, so a lookup, a promotion or a removal
 * never scans the list. Every public method takes mutex_, and removeLocked expects the caller to
 * hold it already.
 */
#include "platform/image/image_cache.h"

namespace image {

graphics::ImagePtr ImageMemoryCache::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byKey_.find(key);
  if (found == byKey_.end())
    return nullptr;
  // splice moves the node to the front without invalidating the iterator stored in byKey_.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->image;
}

void ImageMemoryCache::put(const std::string& key, graphics::ImagePtr image) {
  if (!image)
    return;
  const size_t cost = image->memoryCost();
  std::lock_guard<std::mutex> lock(mutex_);
  // An old image under the same key is removed before the size check, so an oversized put still
  // drops it.
  if (auto found = byKey_.find(key); found != byKey_.end())
    removeLocked(found->second);
  if (cost > capacity_)
    return;
  entries_.push_front(Entry{key, std::move(image), cost});
  byKey_[key] = entries_.begin();
  usage_ += cost;
  // Evicts from the back, the least recent end. Since cost <= capacity_, the new entry fits alone
  // and the loop stops before reaching it. Example: capacity 100 with entries 30 (newest) and 60;
  // putting 50 gives 140, the 60 goes, leaving 80.
  while (usage_ > capacity_ && !entries_.empty())
    removeLocked(std::prev(entries_.end()));
}

void ImageMemoryCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  byKey_.clear();
  usage_ = 0;
}

size_t ImageMemoryCache::usage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usage_;
}

size_t ImageMemoryCache::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void ImageMemoryCache::removeLocked(std::list<Entry>::iterator it) {
  usage_ -= it->cost;
  byKey_.erase(it->key);
  entries_.erase(it);
}

}  // namespace image
