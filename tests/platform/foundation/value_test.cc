#include "platform/foundation/value.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <limits>

#include "tests/support/gcc_restrict.h"

namespace foundation {
namespace {

TEST(ValueTest, ReaderTable) {
  struct Case {
    const char* name;
    Value value;
    bool asBool;
    std::optional<int64_t> asInt64;
    std::optional<uint64_t> asUInt64;
    std::optional<int32_t> asInt32;
    std::optional<uint32_t> asUInt32;
    std::optional<double> asDouble;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"null", Value(), false, {}, {}, {}, {}, {}},
      {"true", Value(true), true, 1, 1u, 1, 1u, 1.0},
      {"false", Value(false), false, 0, 0u, 0, 0u, 0.0},
      {"int", Value(42), true, 42, 42u, 42, 42u, 42.0},
      {"negative int read unsigned wraps", Value(-1), true, -1, UINT64_MAX, -1, UINT32_MAX, -1.0},
      {"uint above int64", Value(uint64_t{1} << 63), true, INT64_MAX, uint64_t{1} << 63, 0, 0u,
       9223372036854775808.0},
      {"double truncates", Value(3.99), true, 3, 3u, 3, 3u, 3.99},
      {"negative double truncates toward zero", Value(-2.5), true, -2, uint64_t(-2), -2,
       uint32_t(-2), -2.5},
      {"ssrc as double keeps low 32 bits", Value(4294967297.0), true, 4294967297, 4294967297u, 1,
       1u, 4294967297.0},
      {"huge double saturates", Value(1e300), true, INT64_MAX, UINT64_MAX, -1, UINT32_MAX, 1e300},
      {"NaN reads absent", Value(nan), true, {}, {}, {}, {}, {}},
      {"string is a wrong kind", Value("12"), false, {}, {}, {}, {}, {}},
      {"array is a wrong kind", Value::NewArray(), false, {}, {}, {}, {}, {}},
      {"dictionary is a wrong kind", Value::NewDictionary(), false, {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.toBool(), c.asBool);
    EXPECT_EQ(c.value.toInt64(), c.asInt64);
    EXPECT_EQ(c.value.toUInt64(), c.asUInt64);
    EXPECT_EQ(c.value.toInt32(), c.asInt32);
    EXPECT_EQ(c.value.toUInt32(), c.asUInt32);
    if (c.asDouble) {
      EXPECT_EQ(c.value.toDouble(), c.asDouble);
    } else if (c.value.type() != Value::Type::kDouble) {
      EXPECT_FALSE(c.value.toDouble());
    }
  }
  EXPECT_EQ(Value(70000).toUInt16(), 70000 % 65536);
  EXPECT_EQ(Value(1e300).toFloat(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Value("x").toString(), "x");
  EXPECT_FALSE(Value(1).toString());
}

TEST(ValueTest, DictionaryTellsAbsentFromNullAndKeepsOrder) {
  Value v = MakeDictionary({{"b", 1}, {"a", nullptr}, {"c", "x"}});
  Dictionary& d = *v.dictionary();
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_NE(d.find("a"), nullptr);
  EXPECT_TRUE(d.find("a")->isNull());
  EXPECT_EQ(d.find("missing"), nullptr);
  EXPECT_TRUE(v["missing"].isNull());
  EXPECT_FALSE(v["missing"].toBool());

  d.set("b", 2);  // replacing keeps the place
  d.set("d", true);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_TRUE(d.remove("a"));
  EXPECT_FALSE(d.remove("a"));
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(v["d"].toBool(), true);
  EXPECT_EQ(v["b"].toInt64(), 2);
  // Across the size where lookups switch to a hash index and back.
  for (int i = 0; i < 12; ++i) d.set("k" + std::to_string(i), i);
  d.set("k3", 33);
  EXPECT_EQ(d.size(), 15u);
  EXPECT_EQ(v["k3"].toInt64(), 33);
  EXPECT_EQ(v["b"].toInt64(), 2);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(d.remove("k" + std::to_string(i))) << i;
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(d.find("k11"), nullptr);
  EXPECT_EQ(v["c"].toString(), "x");
  // Reading members of a non-dictionary is safe.
  EXPECT_TRUE(Value(5)["x"].isNull());
  EXPECT_TRUE(Value("s")[3].isNull());
}

TEST(ValueTest, SharedContainersIdentityAndDeepEquality) {
  Value a = MakeDictionary({{"rows", MakeArray({1, "two"})}});
  Value alias = a;
  Value twin = MakeDictionary({{"rows", MakeArray({1.0, "two"})}});

  EXPECT_TRUE(a.identical(alias));
  EXPECT_FALSE(a.identical(twin));
  EXPECT_EQ(a, twin);  // 1 == 1.0 across number kinds

  // A write through one reference shows through the other.
  alias.dictionary()->set("_processed", true);
  EXPECT_TRUE(a["_processed"].toBool());
  EXPECT_NE(a, twin);

  Value copy = a.deepCopy();
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(copy["rows"].identical(a["rows"]));
  copy["rows"].array()->push_back(3);
  EXPECT_EQ(a["rows"].array()->size(), 2u);

  EXPECT_NE(Value(true), Value(1));  // booleans equal only booleans
  EXPECT_NE(Value(-1), Value(UINT64_MAX));
  EXPECT_EQ(Value(7u), Value(int64_t{7}));
  EXPECT_NE(Value(), Value(0));
}

// A value given one of its own elements, by copy or by move, takes the
// element whole, though its old container (the element's only owner) goes
// on the way.
TEST(ValueTest, AssigningAnElementOfItselfKeepsTheElement) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    Value v = MakeArray({MakeDictionary({{"k", std::string(64, 'x')}})});
    if (move) {
      v = std::move((*v.array())[0]);
    } else {
      v = v[0];
    }
    ASSERT_TRUE(v.isDictionary());
    ASSERT_NE(v["k"].string(), nullptr);
    EXPECT_EQ(*v["k"].string(), std::string(64, 'x'));
  }
}

TEST(ValueTest, JsonRoundTripKeepsKinds) {
  Value v = MakeDictionary({{"n", nullptr},
                            {"b", false},
                            {"i", -5},
                            {"u", UINT64_MAX},
                            {"d", 1.5},
                            {"s", "h\xC3\xA9llo"},
                            {"a", MakeArray({1, MakeDictionary({{"k", "v"}})})}});
  std::optional<Value> back = Value::ParseJson(v.toJsonText());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ((*back)["u"].type(), Value::Type::kUInt);
  EXPECT_EQ((*back)["i"].type(), Value::Type::kInt);
  EXPECT_EQ((*back)["d"].type(), Value::Type::kDouble);
  EXPECT_TRUE((*back)["n"].isNull());
  EXPECT_TRUE(back->dictionary()->contains("n"));

  Json::Value j = v.toJson();
  EXPECT_EQ(j["s"].asString(), "h\xC3\xA9llo");
  EXPECT_EQ(Value::FromJson(j), v);

  // Non-finite numbers have no JSON form.
  EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).toJsonText(), "null");
}

TEST(ValueTest, OutsideInputIsNeverTrusted) {
  EXPECT_FALSE(Value::ParseJson("{\"a\":"));
  EXPECT_FALSE(Value::ParseJson("[1] trailing"));
  EXPECT_FALSE(Value::ParseJson(std::string(100000, '[') + std::string(100000, ']')));
  // Invalid UTF-8 (a stray continuation byte, a truncated sequence, an
  // encoded surrogate, an overlong slash) is replaced.
  EXPECT_EQ(*Value("a\x80z").string(), "a\xEF\xBF\xBDz");
  EXPECT_EQ(*Value(std::string("\xE2\x82")).string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(*Value("\xED\xA0\x80").string(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(*Value("\xC0\xAF").string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(*Value("\xF0\x9F\x98\x80").string(), "\xF0\x9F\x98\x80");
  // The replaced length is known before the text is made.
  const std::string longRun = std::string(70, 'a') + "\xFF\xC3\xA9" + std::string(70, 'b') + "\xE2\x82";
  for (std::string_view text : {std::string_view("a\x80z"), std::string_view("\xED\xA0\x80"),
                                std::string_view("\xF0\x9F\x98\x80"), std::string_view(longRun)}) {
    EXPECT_EQ(SanitizedUtf8Length(text), SanitizeUtf8(text).size()) << text;
  }
  std::optional<Value> parsed = Value::ParseJson("{\"k\\u0000\":\"\xFF\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*(*parsed)[std::string_view("k\0", 2)].string(), "\xEF\xBF\xBD");
}

TEST(ValueTest, ValidUtf8LengthStopsAtTheFirstBadOrCutSequence) {
  // Long ASCII runs are checked many bytes at a time: a bad byte at every
  // place within and after such a step is found.
  for (size_t at : {0, 1, 7, 8, 15, 63, 64, 65, 127, 200}) {
    for (std::string_view bad : {"\x80", "\xFF", "\xC0\xAF", "\xED\xA0\x80"}) {
      std::string text(at, 'a');
      text += bad;
      text += std::string(100, 'z');
      EXPECT_EQ(ValidUtf8Length(text), at) << at << " " << bad.size();
    }
  }
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string text = std::string(70, 'a') + "\xC3\xA9" + emoji + std::string(70, 'b') + emoji;
  EXPECT_EQ(ValidUtf8Length(text), text.size());
  for (size_t cut = 1; cut < 4; ++cut) {  // a sequence cut by the end
    EXPECT_EQ(ValidUtf8Length(std::string_view(text).substr(0, text.size() - cut)),
              text.size() - 4);
  }
  EXPECT_EQ(ValidUtf8Length(""), 0u);
}

// Each level holds the level below twice: 2^30 paths to the leaf. Copies
// and comparisons visit each container once, so the copy keeps the sharing.
TEST(ValueTest, SharedSubtreesAreVisitedOnce) {
  auto chain = [](Value leaf) {
    Value level = leaf;
    for (int i = 0; i < 30; ++i) level = MakeArray({level, level});
    return level;
  };
  Value a = chain(MakeDictionary({{"x", 1}}));
  Value copy = a.deepCopy();
  EXPECT_EQ(copy, a);
  EXPECT_EQ(a, chain(MakeDictionary({{"x", 1.0}})));
  EXPECT_NE(a, chain(MakeDictionary({{"x", 2}})));
  Value original = a;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(copy.isArray());
    EXPECT_FALSE(copy.identical(original));
    EXPECT_TRUE(copy[size_t{0}].identical(copy[size_t{1}])) << "level " << i;
    Value below = copy[size_t{0}];
    copy = below;
    below = original[size_t{0}];
    original = below;
  }
  EXPECT_FALSE(copy.identical(original));  // the leaf dictionary is new too
  EXPECT_EQ(copy["x"].toInt64(), 1);
}

// Cycles made by native code end: two of the same shape are equal, and a
// copy is a cycle of its own.
TEST(ValueTest, ReferenceCyclesEnd) {
  auto cycle = [](Value item) {
    Value c = Value::NewArray();
    c.array()->push_back(c);
    c.array()->push_back(item);
    c.array()->push_back(c);
    return c;
  };
  Value a = cycle(1), b = cycle(1.0), other = cycle(2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  Value copy = a.deepCopy();
  ASSERT_TRUE(copy.isArray());
  EXPECT_FALSE(copy.identical(a));
  EXPECT_TRUE(copy[size_t{0}].identical(copy));
  EXPECT_TRUE(copy[size_t{2}].identical(copy));
  EXPECT_EQ(copy, a);
  for (Value* v : {&a, &b, &other, &copy}) v->array()->clear();  // so they can be freed
}

// A native object equal to another of its kind with the same number.
class Token : public NativeObject {
 public:
  explicit Token(int n) : n_(n) {}
  bool equals(const NativeObject& other) const override {
    auto* t = dynamic_cast<const Token*>(&other);
    return t && t->n_ == n_;
  }

 private:
  int n_;
};

TEST(ValueTest, NativeObjectKind) {
  auto token = std::make_shared<Token>(1);
  Value row = MakeDictionary({{"content", token}, {"id", "7"}});
  const Value& content = row["content"];
  ASSERT_TRUE(content.isNativeObject());
  EXPECT_EQ(content.nativeObjectAs<Token>().get(), token.get());

  // Identity, or the object's own equality.
  EXPECT_TRUE(content.identical(Value(token)));
  EXPECT_FALSE(content.identical(Value(std::make_shared<Token>(1))));
  EXPECT_EQ(content, Value(std::make_shared<Token>(1)));
  EXPECT_NE(content, Value(std::make_shared<Token>(2)));
  EXPECT_NE(content, Value());

  // Copies keep the object; JSON has no form for it.
  Value copy = row.deepCopy();
  EXPECT_FALSE(copy.identical(row));
  EXPECT_TRUE(copy["content"].identical(content));
  EXPECT_EQ(row.toJsonText(), R"({"content":null,"id":"7"})");

  // Every reader reads it as absent.
  EXPECT_FALSE(content.toBool());
  EXPECT_FALSE(content.toDouble());
  EXPECT_FALSE(content.toInt64());
  EXPECT_FALSE(content.toString());
  EXPECT_EQ(content.string(), nullptr);
  EXPECT_EQ(content.array(), nullptr);
  EXPECT_TRUE(content["x"].isNull());
  EXPECT_TRUE(Value(NativeObjectPtr()).isNull());
}

}  // namespace
}  // namespace foundation
