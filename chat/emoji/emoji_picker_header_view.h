#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/views/label.h"
#include "platform/ui/collection_view.h"

namespace cvn {

// A section title of the emoji picker, in capitals, laid out by flexbox:
// the title fills the header inside horizontal margins 10 and a bottom
// padding 6. Make with Create. Main thread.
class CVNEmojiPickerHeaderView : public ui::CollectionReusableView {
 public:
  static std::shared_ptr<CVNEmojiPickerHeaderView> Create();
  std::string className() const override { return "CVNEmojiPickerHeaderView"; }

  CVNLabel& title() const { return *title_; }
  // The title upper-cased (ICU's full mapping); white behind it when light.
  void setText(std::string_view text, bool dark);
  void layoutSubviews() override;

 private:
  std::shared_ptr<CVNLabel> title_;
};

}  // namespace cvn
