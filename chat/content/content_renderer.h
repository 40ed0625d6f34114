#pragma once

#include <string_view>

#include "chat/content/content_options.h"
#include "platform/foundation/value.h"
#include "platform/text/attributed_string.h"

// Message content (node trees the script parsed) rendered into attributed
// text. Keeps no state; main thread (custom emoji views are made there).
namespace cvn::content {

// The three-argument form with no inherited attributes.
text::AttributedString attributedStringWithContent(const foundation::Value& content,
                                                   const ContentOptions& options);
// `content` is a string (one plain run in the default colour and regular
// 15, whatever `attributes` hold) or an array of node dictionaries; any
// other value renders as "". Elements that are not dictionaries and nodes
// of unknown type are logged ("unknown node: <type>") and skipped.
text::AttributedString attributedStringWithContent(const foundation::Value& content,
                                                   const ContentOptions& options,
                                                   const text::Attributes& attributes);
// A code block: the code in Courier 15 inside a block border; inside a
// spoiler (inherited "RevealedAttributes") hidden until revealed.
text::AttributedString attributedStringForCodeBlock(std::string_view code, bool dark,
                                                    const text::Attributes& attributes);
// `newAttributes` over `attributes`; inside a spoiler they go into
// "RevealedAttributes" and only the font also applies to the hidden form.
text::Attributes createAttributes(const text::Attributes& attributes,
                                  const text::Attributes& newAttributes);

}  // namespace cvn::content
