/*
 * Makes and reconfigures custom emoji views: configure sets aspect-fit scaling and starts a load
 * through cvn_setImageFromURL, the one-argument form using no placeholder.
 */
#include "chat/images/emoji_view.h"

#include "chat/images/image_view.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNEmojiView> CVNEmojiView::initWithURL(std::string_view url, graphics::Size size) {
  auto view = ui::Make<CVNEmojiView>();
  // The frame is set first because the load asks for the view's bounds size.
  view->setFrame({0, 0, size.width, size.height});
  view->configure(url);
  return view;
}

void CVNEmojiView::configure(std::string_view url) { configure(url, nullptr); }

void CVNEmojiView::configure(std::string_view url, graphics::ImagePtr placeholder) {
  UI_CHECK_MAIN_THREAD();
  setContentMode(ui::ContentMode::kScaleAspectFit);
  cvn_setImageFromURL(*this, URLWithString(url), std::move(placeholder));
}

}  // namespace cvn
