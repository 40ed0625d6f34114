#pragma once

#include <memory>
#include <string>

#include "platform/foundation/value.h"
#include "platform/text/attributes.h"

namespace cvn {

// A tappable run that posts a notification on the default centre: the tap
// posts `notificationName()` with `object()`, a long press (when named)
// `longPressNotificationName()` with `longPressObject()`. Posting is
// synchronous, on the thread the label handles touches on. While touched
// the run shows black at alpha 0.1.
class CVNTextHighlight : public text::Highlight {
 public:
  CVNTextHighlight() = default;
  // The actions refer to this very object.
  CVNTextHighlight(const CVNTextHighlight&) = delete;
  CVNTextHighlight& operator=(const CVNTextHighlight&) = delete;

  static std::shared_ptr<CVNTextHighlight> highlightWithNotificationName(
      std::string name, foundation::Value object, std::string longPressName,
      foundation::Value longPressObject);
  // No long press.
  static std::shared_ptr<CVNTextHighlight> highlightWithNotificationName(std::string name,
                                                                         foundation::Value object);

  const std::string& notificationName() const { return name_; }
  const foundation::Value& object() const { return object_; }
  // Empty: no long-press action.
  const std::string& longPressNotificationName() const { return longPressName_; }
  const foundation::Value& longPressObject() const { return longPressObject_; }

 private:
  std::string name_;
  foundation::Value object_;
  std::string longPressName_;
  foundation::Value longPressObject_;
};

}  // namespace cvn
