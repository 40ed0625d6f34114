#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chat/images/chat_assets.h"
#include "platform/ui/flex_layout.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {

// Content views of a message row laid out in a column of the row's width,
// with what they post.
class RowFixture : public ChatFixture {
 protected:
  static constexpr double kColumnWidth = 300;
  // What the message cell hands its media views: the row is 72 wider.
  static constexpr double kRowWidth = kColumnWidth + 72;

  RowFixture() { RegisterChatAssets(); }

  // Lays `view` out in a fresh column of kColumnWidth in the window.
  void Place(const std::shared_ptr<ui::View>& view) {
    if (column_) column_->removeFromSuperview();
    column_ = ui::Make<ui::View>();
    column_->configureLayout([](ui::FlexLayout& layout) { layout.setWidth(kColumnWidth); });
    column_->addSubview(view);
    window_->addSubview(column_);
    column_->flexLayout().applyLayout(true, ui::LayoutFlexibility::kHeight);
  }
  // A tap at `point` of `view` (default: its centre).
  void TapIn(const ui::View& view, std::optional<graphics::Point> point = std::nullopt) {
    const graphics::Rect frame = view.convertRectTo(view.bounds(), nullptr);
    const graphics::Point at = point ? graphics::Point{frame.origin.x + point->x, frame.origin.y + point->y}
                                     : graphics::Point{frame.origin.x + frame.size.width / 2,
                                                       frame.origin.y + frame.size.height / 2};
    touches_.tap(at);
  }
  // The "didTap..." notifications posted so far.
  std::vector<foundation::Notification> Taps() const {
    std::vector<foundation::Notification> taps;
    for (const auto& n : spy_.posted()) {
      if (n.name.rfind("didTap", 0) == 0) taps.push_back(n);
    }
    return taps;
  }

  NotificationSpy spy_;
  std::shared_ptr<ui::View> column_;
};

}  // namespace cvn
