#pragma once

#include <string>

#include "platform/ui/view.h"

namespace ui {

// The system's audio output route button (systems from 11 on): a button in
// the view's tint colour that would list the outputs. There are no outputs
// to pick here; the view draws the route glyph (waves over a triangle) in
// its tint and dumps the tint. Main thread only.
class RoutePickerView : public View {
 public:
  std::string className() const override { return "AVRoutePickerView"; }
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;
};

}  // namespace ui
