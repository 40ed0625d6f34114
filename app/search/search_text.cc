/*
 * Converts UTF-8 search strings to UTF-16 and derives case-insensitive forms with ICU, plus the
 * subsequence test used as the fuzzy match. Each case function starts from ToUtf16. FoldCase maps
 * one code point at a time. LowerCase and UpperCase use ICU's whole-string mapping through a
 * shared retry helper.
 */
#include "app/search/search_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace cvn {

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out(utf8.size(), u'\0');  // UTF-16 never needs more units than UTF-8 bytes
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &error);
  // On any ICU failure the result is empty rather than partial.
  out.resize(U_SUCCESS(error) ? length : 0);
  return out;
}

std::u16string FoldCase(std::string_view utf8) {
  std::u16string in = ToUtf16(utf8);
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    UChar32 c;
    // U16_NEXT reads a surrogate pair as one code point; a folded result above U+FFFF is split
    // back into lead and trail units below.
    U16_NEXT(in.data(), i, in.size(), c);
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_BMP(c)) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(U16_LEAD(c));
      out.push_back(U16_TRAIL(c));
    }
  }
  return out;
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping may change the length: one retry with the size ICU asks.
std::u16string MapCase(std::string_view utf8, CaseMapping mapping) {
  std::u16string in = ToUtf16(utf8);
  std::u16string out(in.size(), u'\0');
  // The first attempt uses the input length. On overflow ICU returns the length it needs, and the
  // second attempt uses a buffer of that size; e.g. "ß" (one unit) upper-cases to "SS" (two).
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = mapping(out.data(), static_cast<int32_t>(out.size()), in.data(),
                             static_cast<int32_t>(in.size()), "", &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(length);
      continue;
    }
    out.resize(U_SUCCESS(error) ? length : 0);
    return out;
  }
  return out;
}

}  // namespace

std::u16string LowerCase(std::string_view utf8) { return MapCase(utf8, u_strToLower); }

std::u16string UpperCase(std::string_view utf8) { return MapCase(utf8, u_strToUpper); }

bool FuzzyMatches(std::u16string_view query, std::u16string_view text) {
  // A longer query cannot be a subsequence. At equal length a subsequence would have to be the
  // whole text.
  if (query.size() > text.size()) return false;
  if (query.size() == text.size()) return query == text;
  size_t at = 0;
  // Greedy scan over UTF-16 units: each query unit takes the earliest match after the previous
  // one; e.g. "bd" in "abcd" matches at 1, then at 3.
  for (char16_t c : query) {
    while (at < text.size() && text[at] != c) ++at;
    if (at == text.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace cvn
