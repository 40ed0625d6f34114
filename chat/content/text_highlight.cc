#include "chat/content/text_highlight.h"

#include "platform/foundation/notification_center.h"

namespace cvn {
namespace {

text::Highlight::Action PostAction(std::string name, foundation::Value object) {
  // Name and object are captured when the highlight is made.
  return [name = std::move(name), object = std::move(object)](text::TextHost&, const text::AttributedString&,
                                                              text::Range, graphics::Rect) {
    foundation::NotificationCenter::Default().post(name, object);
  };
}

}  // namespace

std::shared_ptr<CVNTextHighlight> CVNTextHighlight::highlightWithNotificationName(
    std::string name, foundation::Value object, std::string longPressName,
    foundation::Value longPressObject) {
  auto highlight = std::make_shared<CVNTextHighlight>();
  highlight->touchBackground = text::BackgroundBorder{graphics::Color::Black().withAlpha(0.1f), 0};
  highlight->tapAction = PostAction(name, object);
  if (!longPressName.empty()) highlight->longPressAction = PostAction(longPressName, longPressObject);
  highlight->name_ = std::move(name);
  highlight->object_ = std::move(object);
  highlight->longPressName_ = std::move(longPressName);
  highlight->longPressObject_ = std::move(longPressObject);
  return highlight;
}

std::shared_ptr<CVNTextHighlight> CVNTextHighlight::highlightWithNotificationName(std::string name,
                                                                                  foundation::Value object) {
  return highlightWithNotificationName(std::move(name), std::move(object), {}, {});
}

}  // namespace cvn
