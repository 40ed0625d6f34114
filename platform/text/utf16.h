#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Text is held as UTF-16, so ranges count the units the script counts.
inline bool IsLeadSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsTrailSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Invalid UTF-8 becomes U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view utf16);
// One code point (a scalar value) in UTF-8, at the end of `out`.
void AppendUtf8(char32_t codePoint, std::string& out);

// The code point at `index` and how many units it takes (1 or 2). A lone
// surrogate reads as U+FFFD of one unit; `index` must be inside the text.
// Inline: layout calls it for every unit.
inline char32_t CodePointAt(std::u16string_view text, size_t index, size_t* units) {
  char16_t c = text[index];
  *units = 1;
  if (c < 0xD800 || c > 0xDFFF) return c;
  if (IsLeadSurrogate(c) && index + 1 < text.size() && IsTrailSurrogate(text[index + 1])) {
    *units = 2;
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[index + 1] - 0xDC00);
  }
  return 0xFFFD;
}

// `index` moved back to the start of its code point (never inside a pair).
size_t CodePointStart(std::u16string_view text, size_t index);

}  // namespace text
