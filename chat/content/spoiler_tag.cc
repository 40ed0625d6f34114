#include "chat/content/spoiler_tag.h"

#include "app/theme/colors.h"

namespace cvn {

std::shared_ptr<CVNSpoilerTag> CVNSpoilerTag::highlight() {
  // Every member has a constructor: no need to zero the object first (one
  // tag per spoiler per render).
  auto tag = std::make_shared_for_overwrite<CVNSpoilerTag>();
  static const graphics::Color touch = primary400Color().withAlpha(0.8f);
  tag->touchBackground = text::BackgroundBorder{touch, 0};
  tag->tapAction = [](text::TextHost& host, const text::AttributedString& text, text::Range range,
                      graphics::Rect) { Reveal(host, text, range); };
  return tag;
}

void CVNSpoilerTag::Reveal(text::TextHost& host, const text::AttributedString& text, text::Range range) {
  text::AttributedString revealed = text;
  for (const text::AttributeRun& run :
       text.runs(text::AttributeKey::kRevealedAttributes, range, text::Direction::kReverse)) {
    if (run.attributes().revealed) revealed.addAttributes(*run.attributes().revealed, run.range);
  }
  host.setAttributedText(std::move(revealed));
}

}  // namespace cvn
