/*
 * Tests AttributedString, which keeps text as UTF-16 units taken in and given back as UTF-8, split
 * into runs that each carry one Attributes set. Edits, substrings and attribute changes take
 * ranges clamped to the text, and neighbouring runs with equal attributes merge. Attributes act as
 * values although nested revealed sets are shared between copies, while highlights and attachments
 * compare by pointer. FontRuns flattens font runs into strings so a whole layout is checked in one
 * expectation.
 */
#include "platform/text/attributed_string.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/value.h"

namespace text {
namespace {

using graphics::Color;
using graphics::Font;

// Font size is always 15, so font equality in these tests comes down to the name.
Attributes WithFont(const std::string& name) {
  Attributes a;
  a.font = Font{name, 15};
  return a;
}

Attributes WithColor(Color c) {
  Attributes a;
  a.foregroundColor = c;
  return a;
}

// "name@start+length" per run, for compact expectations.
std::vector<std::string> FontRuns(const AttributedString& s, Direction d = Direction::kForward) {
  std::vector<std::string> out;
  // Runs of the font kind alone, so a colour change inside a run does not split it.
  for (const AttributeRun& run : s.runs(AttributeKey::kFont, s.wholeRange(), d)) {
    const auto& font = run.attributes().font;
    // A run without a font prints "-"; "A@0+5" is font A over units 0 to 4.
    out.push_back((font ? font->name : "-") + "@" + std::to_string(run.range.location) + "+" +
                  std::to_string(run.range.length));
  }
  return out;
}

// Length counts UTF-16 units, not bytes: the four-byte emoji is two units, plus "!" makes 3. Each
// byte of the encoded surrogate is replaced on its own, giving three units and three replacement
// characters.
TEST(AttributedStringTest, Utf8InAndOutCountsUtf16Units) {
  struct Case {
    std::string in;
    size_t units;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"h\xC3\xA9", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", 3, "\xF0\x9F\x98\x80!"},       // a surrogate pair
      {"a\xFF" "b", 3, "a\xEF\xBF\xBD" "b"},               // invalid byte
      {"\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    AttributedString s(c.in);
    EXPECT_EQ(s.length(), c.units) << c.in;
    EXPECT_EQ(s.utf8(), c.out) << c.in;
  }
  // A lone surrogate left by a cut through a pair reads back as U+FFFD.
  AttributedString emoji("\xF0\x9F\x98\x80");
  // Range {0, 1} ends inside the pair, keeping only its first unit.
  EXPECT_EQ(emoji.utf8({0, 1}), "\xEF\xBF\xBD");
  EXPECT_EQ(AttributedString(std::u16string(u"a\xDC00")).utf8(), "a\xEF\xBF\xBD");
}

TEST(AttributedStringTest, EditsKeepRunsAndClampRanges) {
  AttributedString s("hello", WithFont("A"));
  s.append(" world", WithFont("B"));
  EXPECT_EQ(FontRuns(s), (std::vector<std::string>{"A@0+5", "B@5+6"}));

  // Same font as the run before the insertion point, so that run grows: A@0+6, B@6+6.
  s.insert(5, AttributedString(",", WithFont("A")));  // joins the run before it
  EXPECT_EQ(s.utf8(), "hello, world");
  EXPECT_EQ(FontRuns(s), (std::vector<std::string>{"A@0+6", "B@6+6"}));

  s.replace({7, 5}, "there");  // takes the replaced text's attributes
  EXPECT_EQ(s.utf8(), "hello, there");
  EXPECT_EQ(FontRuns(s), (std::vector<std::string>{"A@0+6", "B@6+6"}));

  // A replacement with its own attributes splits the run: C@0+1, and A shrinks to 1+5.
  s.replace({0, 1}, AttributedString("J", WithFont("C")));
  EXPECT_EQ(FontRuns(s), (std::vector<std::string>{"C@0+1", "A@1+5", "B@6+6"}));

  // Units 4 to 7 of "Jello, there"; runs are rebased to the substring's start, two units from A
  // and two from B.
  AttributedString sub = s.substring({4, 4});
  EXPECT_EQ(sub.utf8(), "o, t");
  EXPECT_EQ(FontRuns(sub), (std::vector<std::string>{"A@0+2", "B@2+2"}));

  // Past the end: clamped, never a crash.
  EXPECT_EQ(s.substring({10, 100}).utf8(), "re");
  EXPECT_EQ(s.substring({100, 5}).length(), 0u);
  // {11, 50} is cut to {11, 1}, replacing the final "e".
  s.replace({11, 50}, "y!");
  EXPECT_EQ(s.utf8(), "Jello, thery!");
  s.insert(1000, AttributedString("?"));
  EXPECT_EQ(s.utf8(), "Jello, thery!?");
  // A SIZE_MAX length clears everything; an empty string then has no runs at all, not one empty
  // run.
  s.replace({0, SIZE_MAX}, "");
  EXPECT_EQ(s.length(), 0u);
  EXPECT_TRUE(s.runs(s.wholeRange()).empty());

  // A string edited with itself.
  AttributedString twice("ab", WithFont("A"));
  // Source and destination are one object; the appended half has the same font, so the result is
  // one run.
  twice.append(twice);
  EXPECT_EQ(twice.utf8(), "abab");
  EXPECT_EQ(FontRuns(twice), (std::vector<std::string>{"A@0+4"}));
}

TEST(AttributedStringTest, AttributesAtRunsAndEditsOverRanges) {
  // After these calls the runs are [0,2) A, [2,4) A white, [4,6) B white, [6,8) B; the font range
  // {4, 100} is clamped to the end.
  AttributedString s("abcdefgh", WithFont("A"));
  s.addAttributes(WithColor(Color::White()), {2, 4});
  s.addAttributes(WithFont("B"), {4, 100});

  Range effective;
  // The effective range is the run holding index 3, where the whole set is the same.
  const Attributes& at3 = s.attributesAt(3, &effective);
  EXPECT_EQ(at3.font->name, "A");
  EXPECT_EQ(at3.foregroundColor, Color::White());
  EXPECT_EQ(effective, (Range{2, 2}));

  // One kind: the longest range where it is the same.
  Attributes color = s.attributeAt(AttributeKey::kForegroundColor, 5, &effective);
  // White spans both font runs, so the range for colour alone is {2, 4}.
  EXPECT_EQ(effective, (Range{2, 4}));
  // attributeAt returns only the asked kind, leaving the font empty.
  EXPECT_FALSE(color.font);
  s.attributeAt(AttributeKey::kFont, 0, &effective);
  EXPECT_EQ(effective, (Range{0, 4}));
  // Past the end: empty attributes and a zero-length range at the end, {8, 0}.
  EXPECT_TRUE(s.attributesAt(99, &effective).empty());
  EXPECT_EQ(effective, (Range{8, 0}));

  // {1, 6} cuts the first and last runs: {1,1}, {2,2}, {4,2}, {6,1}.
  std::vector<AttributeRun> runs = s.runs({1, 6});
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].range, (Range{1, 1}));
  EXPECT_EQ(runs[3].range, (Range{6, 1}));
  std::vector<AttributeRun> reverse = s.runs({1, 6}, Direction::kReverse);
  EXPECT_EQ(reverse.front().range, (Range{6, 1}));
  EXPECT_EQ(FontRuns(s, Direction::kReverse), (std::vector<std::string>{"B@4+4", "A@0+4"}));

  // Runs of one kind include the stretches without it.
  std::vector<AttributeRun> colors = s.runs(AttributeKey::kForegroundColor, s.wholeRange());
  ASSERT_EQ(colors.size(), 3u);
  EXPECT_FALSE(colors[0].attributes().foregroundColor);
  EXPECT_EQ(colors[1].range, (Range{2, 4}));

  s.removeAttribute(AttributeKey::kForegroundColor, {0, 100});
  // With colour removed and font A set on the last four units, every unit carries the same set, so
  // all merge into one run equal to a freshly built string.
  s.setAttributes(WithFont("A"), {4, 4});
  EXPECT_EQ(FontRuns(s), (std::vector<std::string>{"A@0+8"}));
  EXPECT_EQ(s.runs(s.wholeRange()).size(), 1u);  // equal neighbours merged
  EXPECT_EQ(s, AttributedString("abcdefgh", WithFont("A")));
}

// A message shown as failed is restyled on a copy: hidden spoiler text stays
// clear and turns red once revealed; the stored original keeps its colours.
TEST(AttributedStringTest, RestylingACopyLeavesTheOriginalIntact) {
  const Color red{0.94f, 0.28f, 0.28f, 1};
  Attributes spoiler = WithColor(Color::Clear());
  Attributes revealed;
  revealed.backgroundBorder = BackgroundBorder{Color::White().withAlpha(0.1f), 0};
  spoiler.revealed = revealed;
  auto stored = std::make_shared<AttributedString>("see ", WithColor(Color::Black()));
  stored->append("secret", spoiler);
  const AttributedString pristine = *stored;
  foundation::Value row = foundation::MakeDictionary({{"content", stored}});

  // Dereferencing copies the string out of the row, so the edits below touch only copy.
  AttributedString copy = *row["content"].nativeObjectAs<AttributedString>();
  Range all = copy.wholeRange();
  // Red over everything also turns the clear spoiler text red; the loop below puts clear back on
  // those runs.
  copy.removeAttribute(AttributeKey::kForegroundColor, all);
  copy.addAttributes(WithColor(red), all);
  // Each revealed run gets red inside its revealed set and clear outside, keeping other revealed
  // fields such as backgroundBorder.
  for (const AttributeRun& run : copy.runs(AttributeKey::kRevealedAttributes, all)) {
    if (!run.attributes().revealed) continue;
    Attributes inner = *run.attributes().revealed;
    inner.foregroundColor = red;
    Attributes update = WithColor(Color::Clear());
    update.revealed = inner;
    copy.addAttributes(update, run.range);
  }

  // Index 0 is in "see ", index 5 inside "secret", which starts at 4.
  EXPECT_EQ(copy.attributesAt(0).foregroundColor, red);
  EXPECT_EQ(copy.attributesAt(5).foregroundColor, Color::Clear());
  EXPECT_EQ(copy.attributesAt(5).revealed->foregroundColor, red);
  EXPECT_TRUE(copy.attributesAt(5).revealed->backgroundBorder);

  EXPECT_EQ(*stored, pristine);
  EXPECT_EQ(stored->attributesAt(0).foregroundColor, Color::Black());
  EXPECT_FALSE(stored->attributesAt(5).revealed->foregroundColor);
  // Value compares strings by content: a new pointer to the pristine text is equal, one to the
  // restyled copy is not.
  EXPECT_NE(row["content"], foundation::Value(std::make_shared<AttributedString>(copy)));
  EXPECT_EQ(row["content"], foundation::Value(std::make_shared<AttributedString>(pristine)));
}

TEST(AttributedStringTest, HighlightsAndAttachmentsCompareByIdentity) {
  auto highlight = std::make_shared<Highlight>();
  Attributes a;
  a.highlight = highlight;
  Attributes b;
  b.highlight = std::make_shared<Highlight>();
  EXPECT_NE(a, b);
  b.highlight = highlight;
  EXPECT_EQ(a, b);

  auto view = std::make_shared<int>(7);
  Attachment attachment;
  attachment.setContent(view);
  EXPECT_EQ(attachment.contentAs<int>(), view);
  EXPECT_EQ(attachment.contentAs<double>(), nullptr);  // another type is never handed out
  Attachment other = attachment;
  other.setContent(std::make_shared<int>(7));
  // A new pointer holding the same 7 still makes the attachments unequal.
  EXPECT_FALSE(attachment == other);
}

TEST(AttributedStringTest, AppendingASharedSetHoldsItAndMergesEqualNeighbours) {
  auto bold = std::make_shared<const Attributes>(WithFont("Bold"));
  AttributedString s;
  s.append("ab", bold);
  // An equal but separate set continues the run.
  s.append("c", std::make_shared<const Attributes>(WithFont("Bold")));  // equal: one run
  s.append("", WithFont("Other"));
  // Empty text adds no run; a null set and an empty set both mean no attributes, so "d" and "e"
  // form one run.
  s.append("d", nullptr);
  s.append("e", std::make_shared<const Attributes>());
  EXPECT_EQ(FontRuns(s), (std::vector<std::string>{"Bold@0+3", "-@3+2"}));
  std::vector<AttributeRun> runs = s.runs(s.wholeRange());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].attributesPtr, bold);  // the set itself, not a copy
  EXPECT_TRUE(runs[1].attributes().empty());
  AttributedString expected("abc", WithFont("Bold"));
  expected.append("de");
  // Equality compares contents, so a string built from values equals one built from shared sets.
  EXPECT_EQ(s, expected);
}

// Nested sets are shared between copies; a change to one copy (however it
// was made: copy, assignment, a copy of a copy, of a const set held by a
// run) never shows in the others.
TEST(AttributedStringTest, NestedSetsBehaveAsValues) {
  Attributes spoiler = WithColor(Color::Clear());
  spoiler.revealed = WithFont("Shown");
  spoiler.revealed->revealed = WithFont("Deeper");

  Attributes copy = spoiler;
  Attributes copyOfCopy = copy;
  Attributes assigned;
  assigned = copyOfCopy;
  // Writing through a copy's revealed changes only that copy; spoiler and the other copies keep
  // their nested sets.
  copy.revealed->foregroundColor = Color::White();
  copyOfCopy.revealed->revealed->font = Font{"Changed", 15};
  assigned.revealed.reset();

  EXPECT_EQ(spoiler.revealed->font, (Font{"Shown", 15}));
  EXPECT_FALSE(spoiler.revealed->foregroundColor);
  EXPECT_EQ(spoiler.revealed->revealed->font, (Font{"Deeper", 15}));
  EXPECT_EQ(copy.revealed->foregroundColor, Color::White());
  EXPECT_EQ(copy.revealed->revealed->font, (Font{"Deeper", 15}));
  EXPECT_FALSE(copyOfCopy.revealed->foregroundColor);
  EXPECT_EQ(copyOfCopy.revealed->revealed->font, (Font{"Changed", 15}));
  EXPECT_FALSE(assigned.revealed);
  EXPECT_NE(copy, spoiler);

  // The original changed after the copies were made.
  Attributes before = spoiler;
  spoiler.revealed->font = Font{"Later", 15};
  EXPECT_EQ(before.revealed->font, (Font{"Shown", 15}));

  // A set held by a run, copied on several threads at once and changed on
  // each; the run keeps its own.
  AttributedString s("x", spoiler);
  // held refers to the set inside s's run, whose revealed font is "Later".
  const Attributes& held = s.attributesAt(0);
  std::vector<std::thread> threads;
  std::vector<Attributes> changed(4);
  for (size_t i = 0; i < changed.size(); ++i) {
    // Four threads copy held at once and write through their copy's nested set; each keeps its own
    // font and the run keeps "Later".
    threads.emplace_back([&, i] {
      changed[i] = held;
      changed[i].revealed->font = Font{std::to_string(i), 15};
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(s.attributesAt(0).revealed->font, (Font{"Later", 15}));
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_EQ(changed[i].revealed->font, (Font{std::to_string(i), 15}));
}

}  // namespace
}  // namespace text
