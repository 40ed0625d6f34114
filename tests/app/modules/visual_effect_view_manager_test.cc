// The blur view and the audio route picker as the script makes them:
// "UIManager" calls through the script driver into a real view host.
#include "app/modules/visual_effect_view_manager.h"

#include <gtest/gtest.h>

#include "app/modules/audio_route_selector_manager.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/device.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/route_picker_view.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/volume_view.h"
#include "platform/ui/window.h"
#include "tests/support/counting_view_host.h"

namespace cvn {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

constexpr foundation::Duration kLimit = 20s;

class VisualEffectViewManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resource folder is saved here and restored in TearDown, because it is switched to the
    // source resources for the route images.
    savedResources_ = foundation::Bundle::Main().resourceFolder();
    foundation::Bundle::Main().setResourceFolder(CORVANE_SOURCE_RESOURCES);
    // The window is made key and visible, so views under root_ report window_ as their window,
    // which the vibrancy test checks.
    window_->makeKeyAndVisible();
    root_->setFrame(window_->bounds());
    window_->addSubview(root_);
    // Only these four modules are loaded: the UI manager modules plus the two managers under test.
    bridge_ = bridge::Bridge::Create(
        {"", Value(),
         {"UIManager", "ViewManager", "CVNVisualEffectViewManager", "CVNAudioRouteSelectorManager"}});
    bridge_->start();
    // The counting host binds the bridge to root_. Blur uses 1 as root_'s tag.
    host_ = ui::BindCountingViewHost(bridge_, root_);
    driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    // Main-loop work left by invalidation runs here, before the next test starts.
    foundation::RunLoop::Main()->runPending();
    // Clears the device record that the route test sets.
    ui::Device::Current().reset();
    foundation::Bundle::Main().setResourceFolder(savedResources_);
  }
  void Ui(const std::string& method, const std::string& argsJson) {
    // ASSERT inside a void helper only leaves the helper; the test continues after a failed UI
    // call.
    ASSERT_TRUE(ui::RunUiCall(*driver_, *host_, method, argsJson, kLimit));
  }
  // A blur view under the root as tag `tag` with `props`.
  std::shared_ptr<CVNVisualEffectView> Blur(int tag, const std::string& props) {
    // createView takes [tag, class, root tag 1, props]; setChildren then makes the view the only
    // child of tag 1.
    Ui("createView", "[" + std::to_string(tag) + R"(, "CVNVisualEffectView", 1, )" + props + "]");
    Ui("setChildren", "[1, [" + std::to_string(tag) + "]]");
    return std::dynamic_pointer_cast<CVNVisualEffectView>(host_->viewForTag(tag));
  }
  std::shared_ptr<ui::View> Child(int tag, int parent) {
    Ui("createView", "[" + std::to_string(tag) + R"(, "View", 1, {"style": {"width": 10, "height": 10}}])");
    // Adds `tag` to `parent` at index 0 of its children; the null arguments leave the other child
    // lists untouched.
    Ui("manageChildren", "[" + std::to_string(parent) + ", null, null, [" + std::to_string(tag) +
                             "], [0], null]");
    return host_->viewForTag(tag);
  }

  std::filesystem::path savedResources_;
  std::shared_ptr<ui::Window> window_ = ui::Make<ui::Window>();
  std::shared_ptr<ui::View> root_ = ui::Make<ui::View>();
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<ui::CountingViewHost> host_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

TEST(VisualEffectStyleTest, StyleNamesToBlurEffects) {
  // Only the exact names "light" and "dark" pick those styles. A different case, an empty name or
  // no name all fall back to extra light.
  const std::pair<std::optional<std::string>, ui::BlurStyle> cases[] = {
      {"light", ui::BlurStyle::kLight},    {"dark", ui::BlurStyle::kDark},
      {"Dark", ui::BlurStyle::kExtraLight}, {"", ui::BlurStyle::kExtraLight},
      {std::nullopt, ui::BlurStyle::kExtraLight}};
  for (const auto& [style, expected] : cases) {
    EXPECT_EQ(CVNVisualEffectView::getBlurEffect(style), ui::VisualEffect::Blur(expected))
        << style.value_or("none");
  }
}

TEST_F(VisualEffectViewManagerTest, DarkBlurWithVibrancyShowsChildrenOnTheVibrancyLayer) {
  auto blur = Blur(2, R"({"blurStyle": "dark", "vibrancy": true,
                          "style": {"width": 200, "height": 100}})");
  ASSERT_TRUE(blur);
  auto child = Child(3, 2);
  ASSERT_TRUE(blur->blurEffectView() && blur->vibrancyEffectView());
  // The layers nest as: blur view in the component, vibrancy view in the blur's content view, and
  // children in the vibrancy's content view.
  EXPECT_EQ(blur->blurEffectView()->superview(), blur);
  EXPECT_EQ(blur->blurEffectView()->effect(), ui::VisualEffect::Blur(ui::BlurStyle::kDark));
  EXPECT_EQ(blur->vibrancyEffectView()->effect(),
            ui::VisualEffect::VibrancyFor(ui::VisualEffect::Blur(ui::BlurStyle::kDark)));
  EXPECT_EQ(blur->vibrancyEffectView()->superview().get(), &blur->blurEffectView()->contentView());
  EXPECT_EQ(child->superview().get(), &blur->vibrancyEffectView()->contentView());
  // Both effect views fill the 200×100 component, while the child keeps its own 10×10 style.
  EXPECT_EQ(blur->blurEffectView()->frame(), graphics::Rect(0, 0, 200, 100));
  EXPECT_EQ(blur->vibrancyEffectView()->frame(), graphics::Rect(0, 0, 200, 100));
  EXPECT_EQ(child->frame(), graphics::Rect(0, 0, 10, 10));

  // A later style changes the blur; the vibrancy layer keeps its effect.
  auto layer = blur->vibrancyEffectView();
  Ui("updateView", R"([2, "CVNVisualEffectView", {"blurStyle": "light"}])");
  // The vibrancy view stays the same object with its dark vibrancy; only the blur is updated.
  EXPECT_EQ(blur->blurEffectView()->effect(), ui::VisualEffect::Blur(ui::BlurStyle::kLight));
  EXPECT_EQ(blur->vibrancyEffectView(), layer);
  EXPECT_EQ(layer->effect(), ui::VisualEffect::VibrancyFor(ui::VisualEffect::Blur(ui::BlurStyle::kDark)));
}

TEST_F(VisualEffectViewManagerTest, VibrancyBeforeAnyStyleMakesAnExtraLightBlur) {
  auto blur = Blur(2, R"({"vibrancy": true})");
  ASSERT_TRUE(blur && blur->blurEffectView() && blur->vibrancyEffectView());
  // With vibrancy but no blurStyle, the blur takes the same extra-light default that getBlurEffect
  // gives for no style.
  EXPECT_EQ(blur->blurEffect(), ui::VisualEffect::Blur(ui::BlurStyle::kExtraLight));
  EXPECT_EQ(blur->vibrancyEffectView()->effect(),
            ui::VisualEffect::VibrancyFor(ui::VisualEffect::Blur(ui::BlurStyle::kExtraLight)));
}

// Vibrancy off takes the layer and the children on it away; children added
// while it is off go on the blur layer, where they show.
TEST_F(VisualEffectViewManagerTest, ChildrenWithVibrancyOnOffAndAddedWhileOff) {
  auto blur = Blur(2, R"({"blurStyle": "light", "vibrancy": true,
                          "style": {"width": 50, "height": 50}})");
  auto onLayer = Child(3, 2);
  auto layer = blur->vibrancyEffectView();
  Ui("updateView", R"([2, "CVNVisualEffectView", {"vibrancy": false}])");
  // Turning vibrancy off takes the vibrancy view out of the hierarchy. The child stays on that
  // view's content view, so it no longer has a window.
  EXPECT_EQ(blur->vibrancyEffectView(), nullptr);
  EXPECT_EQ(layer->superview(), nullptr);
  EXPECT_EQ(onLayer->superview().get(), &layer->contentView());  // gone with the layer
  EXPECT_EQ(onLayer->window(), nullptr);

  auto whileOff = Child(4, 2);
  // A child added while vibrancy is off goes on the blur's content view and stays in window_.
  EXPECT_EQ(whileOff->superview().get(), &blur->blurEffectView()->contentView());
  EXPECT_EQ(whileOff->window(), window_);

  // Without any prop the blur layer is made for the first child.
  auto plain = Blur(5, "{}");
  // No blur view exists until the first child needs one.
  EXPECT_EQ(plain->blurEffectView(), nullptr);
  auto first = Child(6, 5);
  ASSERT_TRUE(plain->blurEffectView());
  EXPECT_EQ(first->superview().get(), &plain->blurEffectView()->contentView());

  // Back on: a new layer, and later children go on it.
  Ui("updateView", R"([2, "CVNVisualEffectView", {"vibrancy": true}])");
  ASSERT_TRUE(blur->vibrancyEffectView());
  // Turning vibrancy back on builds a fresh vibrancy view rather than reusing the removed one.
  EXPECT_NE(blur->vibrancyEffectView(), layer);
  auto again = Child(7, 2);
  EXPECT_EQ(again->superview().get(), &blur->vibrancyEffectView()->contentView());
}

// The route picker is made by the same host.
class RouteSelectorManagerTest : public VisualEffectViewManagerTest {};

TEST_F(RouteSelectorManagerTest, RoutePickerBySystemAndTheme) {
  // The tint expected for the exact "light" theme on a route picker.
  const graphics::Color grey{0.31f, 0.329f, 0.361f, 1.0f};
  struct Case {
    const char* system;
    const char* theme;  // JSON
    bool picker;
    graphics::Color tint;
    const char* image;
  };
  // In these cases, 11.0 and 14.2 get a route picker and 10.3 a volume view with a route button.
  // Only the exact "light" theme gets grey; any other theme, including "Light" and null, gets
  // white.
  const Case cases[] = {
      {"11.0", R"("light")", true, grey, nullptr},
      {"14.2", R"("dark")", true, graphics::Color::White(), nullptr},
      {"11.0", R"("Light")", true, graphics::Color::White(), nullptr},
      {"10.3", R"("light")", false, {}, kAudioDeviceGreyImage},
      {"10.3", R"("Light")", false, {}, kAudioDeviceWhiteImage},
      {"10.3", "null", false, {}, kAudioDeviceWhiteImage},
  };
  // Each case creates a new tag, starting at 11, so no view is created twice under one tag.
  int tag = 10;
  for (const Case& c : cases) {
    ui::DeviceRecord record;
    record.systemVersion = c.system;
    // The device record is set before createView, so the manager sees this case's system version.
    ui::Device::Current().setRecord(record);
    ++tag;
    Ui("createView", "[" + std::to_string(tag) + R"(, "CVNAudioRouteSelector", 1, {"theme": )" +
                         c.theme + "}]");
    auto view = host_->viewForTag(tag);
    ASSERT_TRUE(view) << c.system;
    SCOPED_TRACE(std::string(c.system) + " " + c.theme);
    // The view is created without a style, so its frame stays empty.
    EXPECT_EQ(view->frame(), graphics::Rect());
    if (c.picker) {
      ASSERT_TRUE(std::dynamic_pointer_cast<ui::RoutePickerView>(view));
      EXPECT_EQ(view->tintColor(), c.tint);
    } else {
      auto volume = std::dynamic_pointer_cast<ui::VolumeView>(view);
      ASSERT_TRUE(volume);
      EXPECT_TRUE(volume->showsRouteButton());
      EXPECT_FALSE(volume->showsVolumeSlider());
      auto image = volume->routeButtonImage(0);
      ASSERT_TRUE(image);
      // The button image's source must contain the case's image name.
      EXPECT_NE(image->source().find(c.image), std::string::npos) << image->source();
    }
  }
}

}  // namespace
}  // namespace cvn
