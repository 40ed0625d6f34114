#include "chat/content/text_highlight.h"

#include "platform/foundation/notification_center.h"

namespace cvn {

std::shared_ptr<CVNTextHighlight> CVNTextHighlight::highlightWithNotificationName(
    std::string name, foundation::Value object, std::string longPressName,
    foundation::Value longPressObject) {
  // Every member has a constructor: no need to zero the object first (one
  // per link or mention per render).
  auto highlight = std::make_shared_for_overwrite<CVNTextHighlight>();
  highlight->touchBackground = text::BackgroundBorder{graphics::Color::Black().withAlpha(0.1f), 0};
  highlight->name_ = std::move(name);
  highlight->object_ = std::move(object);
  highlight->longPressName_ = std::move(longPressName);
  highlight->longPressObject_ = std::move(longPressObject);
  // The actions read what the highlight holds (fixed once made) instead of
  // copies: a link or mention is made per message render. They live in the
  // highlight, which cannot be copied, so `self` outlives them.
  const CVNTextHighlight* self = highlight.get();
  highlight->tapAction = [self](text::TextHost&, const text::AttributedString&, text::Range, graphics::Rect) {
    foundation::NotificationCenter::Default().post(self->name_, self->object_);
  };
  if (!highlight->longPressName_.empty()) {
    highlight->longPressAction = [self](text::TextHost&, const text::AttributedString&, text::Range,
                                        graphics::Rect) {
      foundation::NotificationCenter::Default().post(self->longPressName_, self->longPressObject_);
    };
  }
  return highlight;
}

std::shared_ptr<CVNTextHighlight> CVNTextHighlight::highlightWithNotificationName(std::string name,
                                                                                  foundation::Value object) {
  return highlightWithNotificationName(std::move(name), std::move(object), {}, {});
}

}  // namespace cvn
