#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/view.h"

namespace cvn {

// The blurred cover over an attachment or embed marked as a spoiler: it
// fills its owner (absolute, all edges 0), with the title on a dark pill in
// the middle. It has no tap recognizer: the owner's handles the tap. Main
// thread.
class CVNSpoilerOverlay : public ui::View {
 public:
  std::string className() const override { return "CVNSpoilerOverlay"; }

  static std::shared_ptr<CVNSpoilerOverlay> initWithTitle(std::string_view title);
  // Subviews: the blur, then the centre box holding the label.
  void configureWithTitle(std::string_view title);
};

}  // namespace cvn
