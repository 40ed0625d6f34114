#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "chat/images/loaded_image.h"
#include "platform/graphics/image.h"

namespace cvn {

// Numbers a card's background-picture loads; only the latest one may be
// processed and shown. Any thread.
class LoadGeneration {
 public:
  uint64_t next() { return latest_.fetch_add(1) + 1; }
  bool isCurrent(uint64_t token) const { return latest_.load() == token; }

 private:
  std::atomic<uint64_t> latest_{0};
};

// A success callback for a card's background picture. On the loader's
// background queue `process` runs only while the card lives and `token` is
// its latest load (the card is held just for that; a last release there goes
// to main through the view's deleter). On main `show` gets the result only
// while the card lives, `token` is still its latest and the load is still
// the image view's latest.
template <class Card>
ImageLoadSuccess CardPictureLoad(std::weak_ptr<Card> weak, LoadGeneration Card::*generation, uint64_t token,
                                 std::function<graphics::ImagePtr(const Card&, const graphics::Image&)> process,
                                 std::function<void(Card&, graphics::ImagePtr)> show) {
  auto prepare = [weak, generation, token, process = std::move(process)](const graphics::ImagePtr& image) {
    auto card = weak.lock();
    if (!card || !((*card).*generation).isCurrent(token)) return graphics::ImagePtr();
    return process(*card, *image);
  };
  auto apply = [weak, generation, token, show = std::move(show)](graphics::ImagePtr image) {
    auto card = weak.lock();
    if (image && card && ((*card).*generation).isCurrent(token)) show(*card, std::move(image));
  };
  return PrepareThenApplyOnMain(std::move(prepare), std::move(apply));
}

}  // namespace cvn
