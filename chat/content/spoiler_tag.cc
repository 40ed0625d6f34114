#include "chat/content/spoiler_tag.h"

#include "app/theme/colors.h"

namespace cvn {

std::shared_ptr<CVNSpoilerTag> CVNSpoilerTag::highlight() {
  auto tag = std::make_shared<CVNSpoilerTag>();
  tag->touchBackground = text::BackgroundBorder{primary400Color().withAlpha(0.8f), 0};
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
