#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/value.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/image_loader.h"
#include "tests/support/ui_fixture.h"

namespace cvn {

// Node trees written as JSON.
inline foundation::Value Json(const std::string& text) {
  auto value = foundation::Value::ParseJson(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(foundation::Value());
}

// Records the notifications posted on the default centre.
class NotificationSpy {
 public:
  NotificationSpy() {
    foundation::NotificationCenter::Default().addObserver(this, "", [this](const foundation::Notification& n) {
      std::lock_guard lock(mutex_);
      posted_.push_back(n);
    });
  }
  ~NotificationSpy() { foundation::NotificationCenter::Default().removeObserver(this); }
  std::vector<foundation::Notification> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<foundation::Notification> posted_;
};

// A UI fixture whose shared image loader is a fake.
class ChatFixture : public ui::UiFixture {
 protected:
  ChatFixture() { image::SetSharedImageLoader(loader_); }
  ~ChatFixture() override { image::SetSharedImageLoader(nullptr); }

  std::shared_ptr<image::FakeImageLoader> loader_ = std::make_shared<image::FakeImageLoader>();
};

}  // namespace cvn

namespace cvn {

// An opaque square picture of `side` pixels at scale 1.
inline graphics::ImagePtr OpaqueSquare(int side, graphics::Color color = graphics::Color::Black()) {
  auto image = std::make_shared<graphics::Image>(side, side);
  image->fill(color);
  image->setHasAlpha(false);
  return image;
}

// Runs the main loop (bounded) until nothing holds the picture the test let
// go of, then what is pending: every task that carried it ran, and what
// they posted to main ran too. False when something kept it (a view).
inline bool RunUntilReleased(std::weak_ptr<const graphics::Image> picture) {
  bool released = foundation::RunLoop::Main()->runUntil([&] { return picture.expired(); }, std::chrono::seconds(10));
  foundation::RunLoop::Main()->runPending();
  return released;
}

inline const graphics::Color kRed{1, 0, 0, 1};

// A view's bounds in window coordinates.
inline graphics::Rect InWindow(const ui::View& view) { return view.convertRectTo(view.bounds(), nullptr); }

}  // namespace cvn
