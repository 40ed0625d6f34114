#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/image/fake_image_loader.h"
#include "platform/image/image_loader.h"
#include "support/ui_fixture.h"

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
