#pragma once

#include <memory>

#include "platform/ui/script/view_manager.h"

namespace cvn {

// "CVNEmojiPickerManager": makes emoji grids; props "dark",
// "onFocusSection", "onSelectEmoji"; methods "scrollTo", "scrollToSection"
// and "updateData", each by tag in a UI block (a tag that names no grid is
// ignored).
class CVNEmojiPickerManager : public ui::ViewManager {
 public:
  CVNEmojiPickerManager();
  std::shared_ptr<ui::View> makeView() override;
};

}  // namespace cvn
