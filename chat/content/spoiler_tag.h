#pragma once

#include <memory>

#include "platform/text/attributes.h"
#include "platform/text/text_host.h"

namespace cvn {

// The highlight of a hidden span: while touched it shows primary400 at
// alpha 0.8; a tap reveals the span in the label that shows it. No long
// press.
class CVNSpoilerTag : public text::Highlight {
 public:
  static std::shared_ptr<CVNSpoilerTag> highlight();

  // Every part of `range` that carries "RevealedAttributes" takes them, in
  // a copy of `text` that becomes the host's text. The caller's string (a
  // row's stored content) keeps the hidden form.
  static void Reveal(text::TextHost& host, const text::AttributedString& text, text::Range range);
};

}  // namespace cvn
