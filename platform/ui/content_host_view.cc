/*
 * Creates the optional content view with the view, but attaches it only when the view joins a tree
 * or is laid out. The content view is kept as the bottom subview, filling the bounds.
 */
#include "platform/ui/content_host_view.h"

#include "platform/ui/main_thread.h"

namespace ui {

ContentHostView::ContentHostView(WithContentView content)
    : contentView_(content == WithContentView::kYes ? Make<View>() : nullptr) {}

void ContentHostView::attachContentView() {
  // It is inserted only when not already a subview, so repeated calls never reorder it.
  if (contentView_ && contentView_->superview().get() != this) insertSubview(contentView_, 0);
}

void ContentHostView::didMoveToSuperview() { attachContentView(); }

void ContentHostView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  attachContentView();
  if (contentView_) contentView_->setFrame(graphics::Rect({0, 0}, bounds().size));
}

}  // namespace ui
