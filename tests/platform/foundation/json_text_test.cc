/*
 * Tests JSON reading and writing. A table of texts is read both as UTF-8 and as UTF-16 and checks
 * surrogate handling, which number kind each integer range gets, duplicate keys, the 256-level
 * depth limit and error messages. Separate tests check that dictionary key order survives a read
 * and a write, and that the writer keeps doubles apart from integers and escapes control
 * characters. The writer must also refuse cycles, too deep nesting and output over maxBytes. For
 * UTF-16 input the size limit is measured in UTF-8 bytes, and JsonStringLength must match the
 * actual written length.
 */
#include "platform/foundation/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace foundation {
namespace {

// Nested(2) is "[[]]": levels opening brackets followed by as many closing ones.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

Value NestedValue(int levels) {
  // Builds the same shape as Nested: an empty array wrapped levels - 1 more times, so
  // NestedValue(1) is [] and NestedValue(256) has 256 levels.
  Value v = Value::NewArray();
  for (int i = 1; i < levels; ++i) v = MakeArray({v});
  return v;
}

// Converts well-formed UTF-8 to UTF-16 for the test inputs; it does not check continuation bytes.
std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, otherwise four.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // 0x3F >> (n - 1) keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    // Above the BMP the code point becomes a surrogate pair, e.g. U+1F600: 0xF600 >> 10 = 0x3D
    // gives 0xD83D, and 0x1F600 & 0x3FF = 0x200 gives 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

// Each case reads the text as UTF-8 and as UTF-16 (the script's strings).
TEST(JsonTextTest, ReadTable) {
  const std::string kEmoji = "\xF0\x9F\x98\x80";
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::optional<Value> expected;  // nullopt: refused
    std::string error = {};         // the start of the reason
  };
  // Unpaired surrogate escapes become U+FFFD. Integers that fit int64 stay exact, even 2^53 + 1,
  // and values up to 2^64 - 1 become unsigned; larger or more negative values become doubles, and
  // -0 is the integer 0. A duplicate "zeta" keeps the later value 2, and the expected dictionary
  // lists zeta first.
  const std::vector<Case> cases = {
      {R"("a\ud83db")", Value("a" + kFffd + "b")},
      {R"("\ude00x")", Value(kFffd + "x")},
      {R"("\ud83d\ude00")", Value(kEmoji)},
      {R"("\ude00\ud83d")", Value(kFffd + kFffd)},
      {R"("\ud83d\u0041")", Value(kFffd + "A")},
      {R"("\ud83d)" + kEmoji + "\"", Value(kFffd + kEmoji)},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", Value("\"\\/\b\f\n\r\t\xC3\xA9")},
      {"9007199254740993", Value(int64_t{9007199254740993})},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"9223372036854775808", Value(uint64_t{1} << 63)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5e3", Value(1500.0)},
      {"1e400", Value(std::numeric_limits<double>::infinity())},
      {"-0", Value(0)},
      {R"({"zeta": 1, "alpha": {"b": null, "a": []}, "mid": "x", "zeta": 2})",
       MakeDictionary({{"zeta", 2}, {"alpha", MakeDictionary({{"b", nullptr}, {"a", MakeArray({})}})},
                       {"mid", "x"}})},
      {Nested(256), NestedValue(256)},
      {Nested(257), std::nullopt, "nested deeper than 256 levels"},
      {"[1,]", std::nullopt, "not JSON"},
      {"01", std::nullopt, "unexpected text"},
      {"\"tab\there\"", std::nullopt, "control character"},
      {"\"\\x\"", std::nullopt, "bad escape"},
      {"\"\\u12\"", std::nullopt, "bad \\u escape"},
      {"{\"a\" 1}", std::nullopt, "expected ':'"},
      {"[1] [2]", std::nullopt, "unexpected text after the value"},
      {"\"open", std::nullopt, "unterminated string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    for (bool utf16 : {false, true}) {
      std::string error;
      std::optional<Value> v =
          utf16 ? ReadJson(Utf16(c.text), {}, &error) : ReadJson(c.text, {}, &error);
      ASSERT_EQ(v.has_value(), c.expected.has_value()) << error;
      if (v) {
        EXPECT_EQ(*v, *c.expected);
        EXPECT_EQ(v->type(), c.expected->type());
      } else {
        // rfind at position 0 checks only that the error starts with the expected reason.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // Every refusal must also give the offset where reading stopped.
        EXPECT_NE(error.find(" at offset "), std::string::npos);
      }
    }
  }
  // Raw lone surrogates in the script's strings.
  EXPECT_EQ(*ReadJson(std::u16string{u'"', 0xD83D, u'x', 0xDE00, u'"'}),
            Value(kFffd + "x" + kFffd));
  // The script's numbers are doubles in their shortest text.
  JsonOptions script;
  // With scriptNumbers every number reads as a double. 9007199254740993 rounds to ...992 and -0 to
  // 0, while the expected text writes 2^63 without a fraction and 2^64 with ".0".
  script.scriptNumbers = true;
  EXPECT_EQ(ReadJson("[9223372036854776000,9007199254740993,-0,2.5,1e2,18446744073709552000]", script)
                ->toJsonText(),
            "[9223372036854775808,9007199254740992,0,2.5,100,18446744073709551616.0]");
  // A UTF-8 byte-order mark before the value is skipped.
  EXPECT_EQ(*ReadJson("\xEF\xBB\xBF[1]"), MakeArray({1}));  // a byte-order mark
  // Invalid UTF-8 in a file.
  EXPECT_EQ(*ReadJson("\"a\x80z\""), Value("a" + kFffd + "z"));
}

TEST(JsonTextTest, KeyOrderSurvivesBothWays) {
  const std::string text = R"({"zeta":1,"alpha":[true,null,-2.5],"mid":{"2":0,"1":0}})";
  // Keys must come back in text order, and writing the value again must reproduce the compact
  // input exactly through both WriteJson and toJsonText.
  std::optional<Value> v = ReadJson(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dictionary()->keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  std::string out;
  ASSERT_TRUE(WriteJson(*v, &out));
  EXPECT_EQ(out, text);
  EXPECT_EQ(v->toJsonText(), text);
}

TEST(JsonTextTest, WriterKeepsKindsAndEscapes) {
  // Whole doubles are written with ".0" and -0.0 keeps its sign; NaN and infinity become null, and
  // 1e21 is written as 1e+21.
  Value v = MakeArray({1.0, -0.0, 0.1, 1e21, std::nan(""), -std::numeric_limits<double>::infinity(),
                       UINT64_MAX, INT64_MIN, "q\"\\\n\x01\xC3\xA9"});
  std::string out;
  ASSERT_TRUE(WriteJson(v, &out));
  EXPECT_EQ(out, "[1.0,-0.0,0.1,1e+21,null,null,18446744073709551615,-9223372036854775808,"
                 "\"q\\\"\\\\\\n\\u0001\xC3\xA9\"]");
  std::optional<Value> back = ReadJson(out);
  ASSERT_TRUE(back);
  // The ".0" makes 1.0 read back as a double, UINT64_MAX reads back as unsigned, and the escaped
  // string round-trips.
  EXPECT_EQ((*back)[size_t{0}].type(), Value::Type::kDouble);
  EXPECT_EQ((*back)[6].type(), Value::Type::kUInt);
  EXPECT_EQ((*back)[8], v[8]);
  // The string's written length is known without writing it.
  for (const char* text : {"", "plain", "q\"\\\n\r\t\b\f", "\x01\x1f\x7f", "\xC3\xA9\xE2\x80\xA8"}) {
    std::string written;
    ASSERT_TRUE(WriteJson(Value(text), &written));
    // The length includes the quotes, so "" counts 2.
    EXPECT_EQ(JsonStringLength(text), written.size()) << text;
  }
}

TEST(JsonTextTest, WriterRefusesCyclesDepthAndSize) {
  std::string error, out = "kept";
  JsonOptions limits;

  Value deep = Value::NewArray();
  Value inner = deep;
  // inner walks down to the newest array, so deep ends with 256 levels and inner at the innermost.
  for (int i = 1; i < 256; ++i) {
    Value next = Value::NewArray();
    inner.array()->push_back(next);
    inner = next;
  }
  EXPECT_TRUE(WriteJson(deep, &out, limits));  // 256 levels
  // One more array below the innermost makes 257 levels, which goes past the limit.
  inner.array()->push_back(Value::NewArray());
  EXPECT_FALSE(WriteJson(deep, &out, limits, &error));
  EXPECT_EQ(error, "nested deeper than 256 levels");

  // A cycle that doubles at every turn ends at once.
  Value cycle = Value::NewArray();
  cycle.array()->push_back(cycle);
  cycle.array()->push_back(MakeDictionary({{"back", cycle}}));
  out = "kept";
  EXPECT_FALSE(WriteJson(cycle, &out, limits, &error));
  EXPECT_EQ(error, "contains a cycle");
  // A refused write leaves the output string as it was.
  EXPECT_EQ(out, "kept");

  // Shared children: 2^40 leaves written out would never end; the size
  // bound ends it.
  Value chain = MakeArray({"leaf"});
  // Forty doublings give 2^40 leaves through shared nodes while holding only 41 arrays in memory.
  for (int i = 0; i < 40; ++i) chain = MakeArray({chain, chain});
  limits.maxBytes = 1 << 20;
  EXPECT_FALSE(WriteJson(chain, &out, limits, &error));
  EXPECT_EQ(error, "longer than 1048576 bytes");
  // Reading applies the same byte limit: maxBytes + 1 spaces are refused.
  EXPECT_FALSE(ReadJson(std::string(limits.maxBytes + 1, ' '), limits, &error));
  EXPECT_EQ(error, "longer than 1048576 bytes");
  // 524288 copies of U+00E9 take two UTF-8 bytes each, exactly maxBytes; only the refusal is
  // checked here.
  EXPECT_FALSE(ReadJson(std::u16string(limits.maxBytes / 2, u'\u00e9'), limits, &error));

  // UTF-16 text is measured as the UTF-8 it reads to: a lone surrogate of
  // either half is U+FFFD, three bytes; a pair is four.
  const char16_t high = 0xD800, low = 0xDC00;
  struct Case {
    const char* name;
    std::u16string text;
    size_t utf8Length;
  } cases[] = {
      {"lone low surrogates", {u'"', low, low, low, low, u'"'}, 14},
      {"lone high surrogates", {u'"', high, high, high, high, u'"'}, 14},
      {"pairs", {u'"', high, low, high, low, u'"'}, 10},
      {"high, pair, low", {u'"', high, high, low, low, u'"'}, 12},
  };
  // Quotes count one byte each: four lone halves 4×3+2 = 14, two pairs 2×4+2 = 10, lone, pair,
  // lone 3+4+3+2 = 12; exactly that limit passes, one byte less fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Utf8FromUtf16(c.text).size(), c.utf8Length);
    limits.maxBytes = c.utf8Length;
    EXPECT_TRUE(ReadJson(c.text, limits));
    limits.maxBytes = c.utf8Length - 1;
    EXPECT_FALSE(ReadJson(c.text, limits, &error));
    EXPECT_EQ(error, "longer than " + std::to_string(c.utf8Length - 1) + " bytes");
  }

  // toJsonText cuts the too deep off, as copies do.
  EXPECT_EQ(deep.toJsonText(), Nested(256).replace(256, 0, "null"));
  cycle.array()->clear();  // break the cycle so it can be freed
}

}  // namespace
}  // namespace foundation
