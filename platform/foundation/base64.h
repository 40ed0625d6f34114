#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

// The one base64 codec (standard alphabet, "=" padding). Any thread.

enum class Base64Lines {
  kNone,          // one line
  kCrLfEvery64,   // CR LF after every 64 characters (none after the last)
};

std::string Base64Encode(std::string_view bytes, Base64Lines lines = Base64Lines::kNone);

enum class Base64Decoding {
  // Only the alphabet, with padding to a multiple of four; anything else
  // refuses the whole text.
  kStrict,
  // Characters outside the alphabet (line breaks, spaces, stray marks) are
  // skipped; decoding ends at the first "="; a dangling single character
  // is dropped.
  kIgnoreNonAlphabet,
};

// nullopt when a strict decoding refuses the text.
std::optional<std::string> Base64Decode(std::string_view text,
                                        Base64Decoding mode = Base64Decoding::kStrict);

}  // namespace foundation
