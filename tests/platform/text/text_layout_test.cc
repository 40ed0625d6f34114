#include "platform/text/text_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/utf16.h"

namespace text {
namespace {

using graphics::Font;
using graphics::Point;
using graphics::Rect;

// Fixed metrics at 10 points: a character 5 wide, a space 2.5, an emoji 10;
// ascent 8, descent 2, line height 12.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Font kFont{"Body", 10};

TextLayout Layout(const AttributedString& s, double width, int lines = 0,
                  LineBreakMode mode = LineBreakMode::kWordWrap) {
  static FixedMetricMeasurer measurer;
  TextLayoutOptions options;
  options.width = width;
  options.maximumLines = lines;
  options.lineBreakMode = mode;
  options.font = kFont;
  return TextLayout(s, options, measurer);
}

// The text of each line as shown.
std::vector<std::string> Lines(const TextLayout& layout) {
  std::vector<std::string> out;
  for (const LineFragment& line : layout.lines()) {
    std::string t = layout.text().utf8(line.range);
    if (line.truncated) t += "\xE2\x80\xA6";
    out.push_back(t);
  }
  return out;
}

ParagraphStyle Indents(double first, double rest) {
  ParagraphStyle p;
  p.firstLineHeadIndent = first;
  p.headIndent = rest;
  return p;
}

TEST(TextLayoutTest, WrappingTable) {
  struct Case {
    const char* name;
    std::string text;
    double width;
    std::vector<std::string> lines;
  } cases[] = {
      {"after spaces, which hang", "aaa bbb ccc", 35, {"aaa bbb ", "ccc"}},
      {"after hyphens", "well-known fact", 30, {"well-", "known ", "fact"}},
      {"a long word between characters", "abcdefghij", 20, {"abcd", "efgh", "ij"}},
      {"line breaks", "ab\n\ncd", 100, {"ab\n", "\n", "cd"}},
      {"a trailing line break adds no line", "ab\n", 100, {"ab\n"}},
      {"an emoji pair at the break", "ab\xF0\x9F\x98\x80" "cd", 12, {"ab", "\xF0\x9F\x98\x80", "cd"}},
      {"zero width: a character per line", "ab c", 0, {"a", "b ", "c"}},
      {"negative width", "abc", -50, {"a", "b", "c"}},
      {"a pair alone in no width", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 0,
       {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      {"NaN width: unbounded", "aaa bbb ccc", kNaN, {"aaa bbb ccc"}},
      {"empty", "", 100, {}},
  };
  for (const Case& c : cases) {
    TextLayout layout = Layout(AttributedString(c.text), c.width);
    EXPECT_EQ(Lines(layout), c.lines) << c.name;
  }

  TextLayout chars = Layout(AttributedString("aaa bbb"), 20, 0, LineBreakMode::kCharWrap);
  EXPECT_EQ(Lines(chars), (std::vector<std::string>{"aaa ", "bbb"}));
}

// Every line break the platform knows ends a paragraph; other C0 controls
// take no room, and a tab is as wide as a space.
TEST(TextLayoutTest, LineBreaksAndControls) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } breaks[] = {
      {"a\r\nb", {"a\r\n", "b"}},
      {"a\rb", {"a\r", "b"}},
      {"a\xE2\x80\xA8" "b", {"a\xE2\x80\xA8", "b"}},
      {"a\xE2\x80\xA9" "b", {"a\xE2\x80\xA9", "b"}},
      {"a\r\n\r\nb", {"a\r\n", "\r\n", "b"}},
  };
  for (const Case& c : breaks) {
    TextLayout layout = Layout(AttributedString(c.text), 100);
    EXPECT_EQ(Lines(layout), c.lines) << c.text;
    EXPECT_EQ(layout.usedSize().width, 5) << c.text;
  }

  struct Width {
    std::string text;
    double width;
  } widths[] = {
      {"a\x0B" "b", 10},
      {"a\x0C" "b", 10},
      {std::string("a\0b", 3), 10},
      {"a\x1F" "b", 10},
      {"a\tb", 12.5},
  };
  for (const Width& w : widths) {
    TextLayout layout = Layout(AttributedString(w.text), 100);
    EXPECT_EQ(layout.lines().size(), 1u) << w.width;
    EXPECT_EQ(layout.usedSize().width, w.width) << w.width;
  }
}

TEST(TextLayoutTest, GeometryOfLines) {
  // Trailing spaces do not count towards a line's width.
  TextLayout plain = Layout(AttributedString("aaa bbb ccc"), 35);
  ASSERT_EQ(plain.lines().size(), 2u);
  EXPECT_EQ(plain.lines()[0].rect, Rect(0, 0, 32.5, 12));
  EXPECT_EQ(plain.lines()[0].baseline, 8);
  EXPECT_EQ(plain.lines()[1].rect, Rect(0, 12, 15, 12));
  EXPECT_EQ(plain.usedSize(), (graphics::Size{32.5, 24}));

  // Head indents: the first line's, then the others'.
  Attributes indented;
  indented.paragraphStyle = Indents(10, 5);
  TextLayout indents = Layout(AttributedString("aaaa bbbb cccc", indented), 30);
  EXPECT_EQ(Lines(indents), (std::vector<std::string>{"aaaa ", "bbbb ", "cccc"}));
  EXPECT_EQ(indents.lines()[0].rect.origin.x, 10);
  EXPECT_EQ(indents.lines()[1].rect.origin.x, 5);
  EXPECT_EQ(indents.usedSize().width, 30);

  // Minimum = maximum line height 20: every line is 20 high, the text at its
  // bottom.
  Attributes fixed;
  ParagraphStyle twenty;
  twenty.minimumLineHeight = twenty.maximumLineHeight = 20;
  fixed.paragraphStyle = twenty;
  TextLayout tall = Layout(AttributedString("aaa bbb", fixed), 20);
  ASSERT_EQ(tall.lines().size(), 2u);
  EXPECT_EQ(tall.lines()[1].rect, Rect(0, 20, 15, 20));
  EXPECT_EQ(tall.lines()[1].baseline, 36);
  EXPECT_EQ(tall.usedSize().height, 40);

  // Alignment from the options, or from the paragraph style.
  TextLayoutOptions centred;
  centred.width = 100;
  centred.font = kFont;
  centred.alignment = TextAlignment::kCenter;
  FixedMetricMeasurer measurer;
  EXPECT_EQ(TextLayout(AttributedString("ab"), centred, measurer).lines()[0].rect.origin.x, 45);
  Attributes right;
  right.paragraphStyle = ParagraphStyle{};
  right.paragraphStyle->alignment = TextAlignment::kRight;
  TextLayout r(AttributedString("ab", right), centred, measurer);
  EXPECT_EQ(r.lines()[0].rect.origin.x, 90);
  EXPECT_EQ(r.usedSize().width, 10);
}

TEST(TextLayoutTest, AttachmentSitsCentredOnItsFontsLine) {
  Attachment emoji;
  emoji.size = {16, 16};
  emoji.alignmentFont = kFont;
  emoji.centeredVertically = true;
  Attributes a;
  a.attachment = emoji;
  AttributedString s("a");
  s.append("\xEF\xBF\xBC", a);
  s.append("b");
  TextLayout layout = Layout(s, 100);
  ASSERT_EQ(layout.attachmentFrames().size(), 1u);
  EXPECT_EQ(layout.attachmentFrames()[0].index, 1u);
  // The font's line centre is 3 above the baseline: 8 above it, 8 below.
  const LineFragment& line = layout.lines()[0];
  EXPECT_EQ(line.rect, Rect(0, 0, 26, 16));
  EXPECT_EQ(line.baseline, 11);
  EXPECT_EQ(layout.attachmentFrames()[0].frame, Rect(5, 0, 16, 16));

  // Under a fixed line height of 20 it stays on the text's line.
  ParagraphStyle twenty;
  twenty.minimumLineHeight = twenty.maximumLineHeight = 20;
  Attributes fixed;
  fixed.paragraphStyle = twenty;
  s.addAttributes(fixed, s.wholeRange());
  TextLayout tall = Layout(s, 100);
  EXPECT_EQ(tall.lines()[0].rect.size.height, 20);
  EXPECT_EQ(tall.attachmentFrames()[0].frame, Rect(5, 4, 16, 16));

  // Past a truncation it is not shown.
  AttributedString cut("aaaaaaaa ");
  cut.append(s);
  EXPECT_TRUE(Layout(cut, 40, 1, LineBreakMode::kTruncateTail).attachmentFrames().empty());
}

TEST(TextLayoutTest, TailTruncationAtTheLineLimit) {
  struct Case {
    std::string text;
    double width;
    int lines;
    LineBreakMode mode;
    std::vector<std::string> shown;
  } cases[] = {
      {"aaa bbb ccc ddd", 40, 1, LineBreakMode::kTruncateTail, {"aaa bbb\xE2\x80\xA6"}},
      {"aaaa bbbb cccc dddd", 25, 3, LineBreakMode::kTruncateTail,
       {"aaaa ", "bbbb ", "cccc\xE2\x80\xA6"}},
      {"aaaa bbbb cccc", 25, 3, LineBreakMode::kTruncateTail, {"aaaa ", "bbbb ", "cccc"}},
      {"one\ntwo", kNaN, 1, LineBreakMode::kTruncateTail, {"one\xE2\x80\xA6"}},
      {"aaa bbb ccc ddd", 40, 1, LineBreakMode::kWordWrap, {"aaa bbb "}},
      {"abcdef", 0, 1, LineBreakMode::kTruncateTail, {"\xE2\x80\xA6"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(Layout(AttributedString(c.text), c.width, c.lines, c.mode)), c.shown) << c.text;
  }
  TextLayout one = Layout(AttributedString("aaa bbb ccc ddd"), 40, 1, LineBreakMode::kTruncateTail);
  EXPECT_EQ(one.lines()[0].rect.size.width, 37.5);
  EXPECT_EQ(one.lines()[0].ellipsisWidth, 5);
  EXPECT_EQ(one.usedSize(), (graphics::Size{37.5, 12}));
}

TEST(TextLayoutTest, RectsForRangeAndIndexAtPoint) {
  TextLayout layout = Layout(AttributedString("aaa bbb"), 20);  // "aaa " / "bbb"
  EXPECT_EQ(layout.rectsForRange({2, 3}),
            (std::vector<Rect>{Rect(10, 0, 7.5, 12), Rect(0, 12, 5, 12)}));
  EXPECT_EQ(layout.rectsForRange({5, 100}), (std::vector<Rect>{Rect(5, 12, 10, 12)}));
  EXPECT_TRUE(layout.rectsForRange({50, 2}).empty());

  struct Case {
    Point point;
    size_t index;
  } cases[] = {
      {{0, 0}, 0},      {{12, 5}, 2},  {{100, 5}, 3},   // past the end of line 1: its last
      {{100, 13}, 6},   {{-5, -5}, 0}, {{3, 500}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout.indexAtPoint(c.point), c.index) << c.point.x << "," << c.point.y;
  }
  EXPECT_FALSE(layout.indexAtPoint({kNaN, 0}));
  EXPECT_FALSE(Layout(AttributedString(""), 20).indexAtPoint({0, 0}));

  // A surrogate pair is one character: its second unit is never given, and
  // a range through its middle covers all of it.
  TextLayout pair = Layout(AttributedString("a\xF0\x9F\x98\x80" "b"), 100);
  EXPECT_EQ(pair.indexAtPoint({6, 5}), 1u);
  EXPECT_EQ(pair.indexAtPoint({14, 5}), 1u);
  EXPECT_EQ(pair.indexAtPoint({16, 5}), 3u);
  EXPECT_EQ(pair.rectsForRange({2, 1}), (std::vector<Rect>{Rect(5, 0, 10, 12)}));

  // An empty line gives its line break.
  TextLayout empty = Layout(AttributedString("a\n\nb"), 100);
  EXPECT_EQ(empty.indexAtPoint({50, 15}), 2u);
}

TEST(TextLayoutTest, BadSizesNeverHang) {
  Attributes wild;
  wild.font = Font{"Body", kNaN};
  ParagraphStyle p = Indents(kNaN, -1e300);
  p.minimumLineHeight = kNaN;
  p.maximumLineHeight = -5;
  wild.paragraphStyle = p;
  Attachment huge;
  huge.size = {std::numeric_limits<double>::infinity(), kNaN};
  Attributes attached;
  attached.attachment = huge;
  AttributedString s("abc def", wild);
  s.append("\xEF\xBF\xBC", attached);
  s.append("z");
  for (double width : {0.0, -1.0, kNaN, 1e-300, 3.0}) {
    TextLayout layout = Layout(s, width, 0);
    EXPECT_FALSE(layout.lines().empty());
    EXPECT_TRUE(std::isfinite(layout.usedSize().width));
    EXPECT_TRUE(std::isfinite(layout.usedSize().height));
  }
  AttributedString lone(std::u16string(u"a\xD800" u"b\xDC00"));
  EXPECT_EQ(Layout(lone, 0).lines().size(), 4u);
}

}  // namespace
}  // namespace text
