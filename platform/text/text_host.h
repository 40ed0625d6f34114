#pragma once

#include "platform/text/attributed_string.h"

namespace text {

// What shows an attributed text: a highlight's action replaces the text of
// the label it lives in through this (a spoiler reveals itself so).
class TextHost {
 public:
  virtual ~TextHost() = default;
  virtual const AttributedString& attributedText() const = 0;
  virtual void setAttributedText(AttributedString text) = 0;
};

}  // namespace text
