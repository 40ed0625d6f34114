/*
 * Converts text between UTF-8 and UTF-16. ToUtf16 decodes already sanitized bytes and splits code
 * points above the first 64K into surrogate pairs. ToUtf8 reads code points through CodePointAt,
 * which turns lone surrogates into U+FFFD, and writes them with AppendUtf8.
 */
#include "platform/text/utf16.h"

#include "platform/foundation/value.h"

namespace text {

std::u16string ToUtf16(std::string_view utf8) {
  // Validation is foundation's: after it every sequence is well formed.
  std::string clean = foundation::SanitizeUtf8(utf8);
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so this reserve is always enough.
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    auto b = static_cast<unsigned char>(clean[i]);
    char32_t cp;
    size_t n;
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four; continuation bytes are read unchecked because the string is sanitized.
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      n = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      n = 3;
    } else {
      cp = b & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    i += n;
    // Example: U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Moves back only from a trail unit that follows a lead unit; index 0, an index past the end and a
// lone trail come back unchanged.
size_t CodePointStart(std::u16string_view text, size_t index) {
  if (index > 0 && index < text.size() && IsTrailSurrogate(text[index]) &&
      IsLeadSurrogate(text[index - 1])) {
    return index - 1;
  }
  return index;
}

// Example: U+00E9 falls in the two-byte range and becomes 0xC3 0xA9.
void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  // Only a lower bound once the text has non-ASCII characters.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    size_t n;
    char32_t cp = CodePointAt(utf16, i, &n);
    i += n;
    AppendUtf8(cp, out);
  }
  return out;
}

}  // namespace text
