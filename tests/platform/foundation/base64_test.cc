#include "platform/foundation/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace foundation {
namespace {

TEST(Base64Test, EncodesEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
      {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text) << text;
    EXPECT_EQ(Base64Decode(text), bytes) << text;
    EXPECT_EQ(Base64Decode(text, Base64Decoding::kIgnoreNonAlphabet), bytes) << text;
  }
}

// CR LF after every 64 characters, never after the last; the wrapped text
// decodes (ignoring the breaks) to the same bytes as the unwrapped one.
TEST(Base64Test, WrappedLinesDecodeToTheSameBytes) {
  std::string bytes;
  for (int i = 0; i < 96; ++i) bytes += static_cast<char>(i * 7);
  std::string wrapped = Base64Encode(bytes, Base64Lines::kCrLfEvery64);
  EXPECT_EQ(wrapped, Base64Encode(bytes).substr(0, 64) + "\r\n" + Base64Encode(bytes).substr(64));
  EXPECT_EQ(Base64Encode(std::string(48, 'x'), Base64Lines::kCrLfEvery64).find('\r'),
            std::string::npos);  // exactly 64 characters: no break
  EXPECT_EQ(Base64Decode(wrapped, Base64Decoding::kIgnoreNonAlphabet), bytes);
  EXPECT_EQ(Base64Decode("YW\nJj\r\n YQ=\n=", Base64Decoding::kIgnoreNonAlphabet), "abca");
  EXPECT_EQ(Base64Decode(wrapped), std::nullopt);
}

TEST(Base64Test, StrictRefusesWhatLenientSkips) {
  struct Case {
    const char* text;
    std::optional<std::string> lenient;
  };
  const Case cases[] = {
      {"!!!", ""},            // nothing of the alphabet
      {"YWJ", "ab"},          // unpadded
      {"YWJj!", "abc"},       // a stray mark
      {"YQ==YQ==", "a"},      // padding ends the data
      {"Y===", ""},           // one character is no byte
      {"YR==", "a"},          // stray bits under the padding
      {"YWJjZ", "abc"},       // dangling character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), std::nullopt) << c.text;
    EXPECT_EQ(Base64Decode(c.text, Base64Decoding::kIgnoreNonAlphabet), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace foundation
