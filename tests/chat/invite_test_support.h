#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chat/images/chat_assets.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/label.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {

// Cards laid out in the window, tapped, and their loads completed.
class InviteFixture : public ChatFixture {
 protected:
  InviteFixture() { RegisterChatAssets(); }

  // Colour numbers as the script sends them.
  static std::string Argb(uint32_t argb) { return std::to_string(argb); }

  // Puts `card` in the window at `width` and lays it out.
  void Place(const std::shared_ptr<ui::View>& card, double width = 300) {
    window_->addSubview(card);
    card->setFrame({0, 0, width, 0});
    card->flexLayout().applyLayout(true, ui::LayoutFlexibility::kHeight);
  }
  void TapCentreOf(const ui::View& view) {
    const graphics::Rect frame = view.convertRectTo(view.bounds(), nullptr);
    touches_.tap({frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2});
  }
  std::vector<foundation::Notification> Taps() const {
    std::vector<foundation::Notification> taps;
    for (const auto& n : spy_.posted()) {
      if (n.name.rfind("didTap", 0) == 0) taps.push_back(n);
    }
    return taps;
  }
  uint64_t PendingId(const std::string& url) const {
    auto request = loader_->pendingFor(url);
    EXPECT_TRUE(request) << url;
    return request ? request->id : 0;
  }
  static std::string TextOf(const ui::View& view) {
    auto* label = dynamic_cast<const ui::Label*>(&view);
    return label ? label->attributedText().utf8() : std::string("<not a label>");
  }
  // Runs the main loop (bounded) until `done`.
  static bool RunUntil(const std::function<bool()>& done) {
    return foundation::RunLoop::Main()->runUntil(done, std::chrono::seconds(10));
  }

  NotificationSpy spy_;
};

}  // namespace cvn
