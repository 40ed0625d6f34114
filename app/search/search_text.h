#pragma once

#include <string>
#include <string_view>

namespace cvn {

// The forms a user search compares (ICU). Input is UTF-8; invalid bytes
// count as U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
// Simple case folding, code point by code point (the length in code points
// stays): prefix, contains and the order of results.
std::u16string FoldCase(std::string_view utf8);
// Lower case in the root locale: the fuzzy test.
std::u16string LowerCase(std::string_view utf8);
// Full upper case in the root locale ("ß" becomes "SS"): titles shown in
// capitals.
std::u16string UpperCase(std::string_view utf8);

// The fuzzy test on already lower-cased text: every character of the query
// appears in the text in order. A query as long as the text must equal it.
bool FuzzyMatches(std::u16string_view query, std::u16string_view text);

}  // namespace cvn
