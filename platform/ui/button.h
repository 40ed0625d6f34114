#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/font.h"
#include "platform/ui/view.h"

namespace ui {

// A control that fires its actions on touch-up-inside. Title and title colour
// are kept per state; a state without its own uses the normal one. The
// button is highlighted while a finger is down inside it, and beats the tap
// recognizers of its ancestors.
class Button : public View {
 public:
  enum State : uint32_t {
    kStateNormal = 0,
    kStateHighlighted = 1u << 0,
    kStateDisabled = 1u << 1,
    kStateSelected = 1u << 2,
  };

  Button();
  std::string className() const override { return "UIButton"; }

  void addAction(std::function<void()> action);

  uint32_t state() const;
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }

  void setTitle(std::optional<std::string> title, uint32_t state = kStateNormal);
  std::optional<std::string> title(uint32_t state) const;
  std::optional<std::string> currentTitle() const { return title(state()); }
  // Without a colour for the state or the normal one: the tint colour.
  void setTitleColor(std::optional<graphics::Color> color, uint32_t state = kStateNormal);
  graphics::Color titleColor(uint32_t state) const;
  graphics::Color currentTitleColor() const { return titleColor(state()); }
  const graphics::Font& titleFont() const { return titleFont_; }
  void setTitleFont(graphics::Font font);
  graphics::EdgeInsets contentEdgeInsets() const { return contentEdgeInsets_; }
  void setContentEdgeInsets(graphics::EdgeInsets insets);

  // The title's size plus the content insets; an estimate of 0.5 em per
  // character and 1.2 em per line until text measurement sizes titles.
  graphics::Size sizeThatFits(graphics::Size size) const override;

  // The current title centred inside the content insets.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;

  bool gestureRecognizerShouldBegin(const GestureRecognizer& recognizer) const override;
  void touchesBegan(const Touch& touch) override;
  void touchesMoved(const Touch& touch) override;
  void touchesEnded(const Touch& touch) override;
  void touchesCancelled(const Touch& touch) override;

 private:
  void setHighlighted(bool highlighted);
  bool inside(const Touch& touch) const;

  std::vector<std::function<void()>> actions_;
  std::map<uint32_t, std::string> titles_;
  std::map<uint32_t, graphics::Color> titleColors_;
  graphics::Font titleFont_{"System", 15};
  graphics::EdgeInsets contentEdgeInsets_;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
};

}  // namespace ui
