#pragma once

#include <memory>

#include "platform/ui/view.h"

namespace ui {

// A view whose content goes into a content view that fills it (cells, the
// blur view). A view cannot take subviews while it is being made (it is not
// shared yet): the content view joins when the view enters a tree or is
// first laid out, as the bottom subview.
class ContentHostView : public View {
 public:
  void layoutSubviews() override;

 protected:
  enum class WithContentView { kNo, kYes };
  explicit ContentHostView(WithContentView content);
  // Null unless made with one.
  const std::shared_ptr<View>& contentViewPtr() const { return contentView_; }
  void didMoveToSuperview() override;

 private:
  void attachContentView();

  const std::shared_ptr<View> contentView_;
};

}  // namespace ui
