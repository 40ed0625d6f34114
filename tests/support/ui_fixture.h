#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/text_measurement.h"
#include "platform/ui/touch.h"
#include "platform/ui/touch_injector.h"
#include "platform/ui/view.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/window.h"

namespace ui {

// A key window on the default screen, a fake clock, a touch injector and
// fixed text metrics; process-wide settings go back to their defaults
// afterwards.
class UiFixture : public ::testing::Test {
 protected:
  UiFixture() {
    SetTextMeasurer(std::make_shared<text::FixedMetricMeasurer>());
    window_->makeKeyAndVisible();
  }
  ~UiFixture() override {
    foundation::RunLoop::Main()->runPending();
    SetTextMeasurer(nullptr);
    SetAnimationsEnabled(true);
    ClearRecordedViewAnimations();
    KeyboardSimulator::Shared().reset();
    Screen::Main().reset();
  }

  template <class T = View>
  std::shared_ptr<T> AddView(const std::shared_ptr<View>& parent, graphics::Rect frame) {
    auto view = Make<T>();
    view->setFrame(frame);
    parent->addSubview(view);
    return view;
  }

  void RunPending() { foundation::RunLoop::Main()->runPending(); }

  foundation::ScopedFakeClock clock_;
  std::shared_ptr<Window> window_ = Make<Window>();
  TouchInjector touches_{window_, clock_.clock()};
};

// A view that records its own touch handling as "began", "moved", "ended",
// "cancelled" into a shared log, prefixed by its name.
class TouchLogView : public View {
 public:
  TouchLogView() = default;
  void setLog(std::shared_ptr<std::vector<std::string>> log, std::string name) {
    log_ = std::move(log);
    name_ = std::move(name);
  }
  void touchesBegan(const Touch&) override { note("began"); }
  void touchesMoved(const Touch&) override { note("moved"); }
  void touchesEnded(const Touch&) override { note("ended"); }
  void touchesCancelled(const Touch&) override { note("cancelled"); }

 private:
  void note(const char* what) {
    if (log_) log_->push_back(name_ + ":" + what);
  }
  std::shared_ptr<std::vector<std::string>> log_;
  std::string name_;
};

}  // namespace ui
