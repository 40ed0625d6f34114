#pragma once

#include <string>

#include "platform/ui/content_host_view.h"

namespace ui {

// A view that tables and collections hand out again once it has left the
// screen: cells (with a content view) and section headers.
class ReusableView : public ContentHostView {
 public:
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  // Set once, by the pool that made the view.
  void setReuseIdentifier(std::string identifier) { reuseIdentifier_ = std::move(identifier); }
  // Called when the view comes out of the pool, before it is configured
  // for its new place.
  virtual void prepareForReuse() {}

 protected:
  explicit ReusableView(WithContentView content = WithContentView::kNo) : ContentHostView(content) {}

 private:
  std::string reuseIdentifier_;
};

}  // namespace ui
