#pragma once

#include <string>
#include <vector>

namespace ui {

// A custom item of the edit menu: its title and the action (a selector-like
// name such as "markAsSpoiler:") sent to the first responder.
struct MenuItem {
  std::string title;
  std::string action;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The application-wide edit menu. Main thread only.
class MenuController {
 public:
  static MenuController& Shared();

  const std::vector<MenuItem>& menuItems() const { return items_; }
  void setMenuItems(std::vector<MenuItem> items);

 private:
  MenuController() = default;
  std::vector<MenuItem> items_;
};

}  // namespace ui
