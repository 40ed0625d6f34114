#include "platform/text/text_layout.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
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
                  LineBreakMode mode = LineBreakMode::kWordWrap,
                  TextAlignment alignment = TextAlignment::kLeft) {
  static FixedMetricMeasurer measurer;
  TextLayoutOptions options;
  options.width = width;
  options.maximumLines = lines;
  options.lineBreakMode = mode;
  options.alignment = alignment;
  options.font = kFont;
  return TextLayout(s, options, measurer);
}

// The text of each line as shown.
std::vector<std::string> Lines(const TextLayout& layout) {
  std::vector<std::string> out;
  for (const LineFragment& line : layout.lines()) {
    std::string t = layout.text().utf8(line.range);
    if (line.truncated) t += "\xE2\x80\xA6";
    if (line.hyphenWidth > 0) t += "\u2010";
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
      {"not after a hyphen before a digit", "call +972-3-1234567 now", 75, {"call ", "+972-3-1234567 ", "now"}},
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
      // Unicode's line breaking (ICU's), which the widths of Pango's layout
      // check below with real faces.
      {"at a soft hyphen, shown as a hyphen that must fit", "aa\u00ADbb\u00ADcc", 20, {"aa\u00AD\u2010", "bb\u00ADcc"}},
      {"a soft hyphen that does not break takes no room", "aa\u00ADbb", 20, {"aa\u00ADbb"}},
      {"a letter goes down with a soft hyphen whose hyphen does not fit", "aaa\u00ADbb", 15, {"aa", "a\u00ADbb"}},
      {"a letter alone keeps its soft hyphen's hyphen, never a line of its own", "a\u00ADbb", 8,
       {"a\u00AD\u2010", "b", "b"}},
      {"at a zero width space", "aaa\u200Bbbb", 20, {"aaa\u200B", "bbb"}},
      {"after a slash in a URL", "see a.io/bb/cc", 40, {"see ", "a.io/bb/", "cc"}},
      {"around a dash", "aa\u2014bb", 12, {"aa", "\u2014", "bb"}},
      {"between ideographs, never before a closing comma", "\u4E2D\u6587\uFF0C\u4E2D\u6587", 20,
       {"\u4E2D", "\u6587\uFF0C", "\u4E2D\u6587"}},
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
      // Thumbs up with a skin tone, 20 wide, twice: cut between clusters.
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 25, 1,
       LineBreakMode::kTruncateTail, {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xE2\x80\xA6"}},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 22, 1,
       LineBreakMode::kTruncateTail, {"\xE2\x80\xA6"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(Layout(AttributedString(c.text), c.width, c.lines, c.mode)), c.shown) << c.text;
  }
  TextLayout one = Layout(AttributedString("aaa bbb ccc ddd"), 40, 1, LineBreakMode::kTruncateTail);
  EXPECT_EQ(one.lines()[0].rect.size.width, 37.5);
  EXPECT_EQ(one.lines()[0].ellipsisWidth, 5);
  EXPECT_EQ(one.usedSize(), (graphics::Size{37.5, 12}));
}

// Emoji sequences and a letter with its mark are one cluster each: a line
// narrower than one still shows it whole, never "…" for its remainder.
TEST(TextLayoutTest, GraphemeClustersStayWhole) {
  const char* clusters[] = {
      "\xE2\x9D\xA4\xEF\xB8\x8F",                  // heart, U+FE0F
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",          // flag: two regional indicators
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",          // thumbs up, skin tone
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // family: ZWJs
      "#\xEF\xB8\x8F\xE2\x83\xA3",                   // keycap
      "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88",  // rainbow flag
      "e\xCC\x81",                                     // e, combining acute
  };
  for (const char* c : clusters) {
    SCOPED_TRACE(c);
    TextLayout alone = Layout(AttributedString(c), 4, 1, LineBreakMode::kTruncateTail);
    ASSERT_EQ(alone.lines().size(), 1u);
    EXPECT_FALSE(alone.lines()[0].truncated);
    EXPECT_EQ(Lines(alone), (std::vector<std::string>{c}));
    EXPECT_EQ(Lines(Layout(AttributedString(std::string(c) + c), 4)), (std::vector<std::string>{c, c}));
    EXPECT_EQ(Lines(Layout(AttributedString(std::string(c) + c), 4, 0, LineBreakMode::kCharWrap)),
              (std::vector<std::string>{c, c}));
  }
}

// Fixed metrics: Hebrew letters 5 wide like Latin ones. A paragraph whose
// first strong character is Hebrew reads from the right: natural alignment,
// head indent and ellipsis follow; digits inside keep their order; an
// override goes on past a wrap; the next paragraph has its own direction.
TEST(TextLayoutTest, RightToLeftParagraphs) {
  const TextAlignment natural = TextAlignment::kNatural;
  // Alef bet, space, gimel dalet: "דג בא" from the left, at the right.
  TextLayout hebrew = Layout(AttributedString(u"\u05D0\u05D1 \u05D2\u05D3"), 100, 0,
                             LineBreakMode::kWordWrap, natural);
  ASSERT_EQ(hebrew.lines().size(), 1u);
  EXPECT_TRUE(hebrew.lines()[0].rightToLeft);
  EXPECT_EQ(hebrew.lines()[0].rect, Rect(77.5, 0, 22.5, 12));
  EXPECT_EQ(hebrew.rectsForRange({0, 1}), (std::vector<Rect>{Rect(95, 0, 5, 12)}));
  EXPECT_EQ(hebrew.rectsForRange({3, 2}), (std::vector<Rect>{Rect(77.5, 0, 10, 12)}));
  EXPECT_EQ(hebrew.indexAtPoint({96, 5}), 0u);
  EXPECT_EQ(hebrew.indexAtPoint({78, 5}), 4u);
  EXPECT_EQ(hebrew.indexAtPoint({10, 5}), 4u);  // the nearest: the leftmost
  // Left stays left.
  EXPECT_EQ(Layout(AttributedString(u"\u05D0\u05D1"), 100).lines()[0].rect.origin.x, 0);

  // Alef bet, space, "12": the number reads left to right at the left.
  TextLayout number = Layout(AttributedString(u"\u05D0\u05D1 12"), 100, 0, LineBreakMode::kWordWrap, natural);
  EXPECT_EQ(number.rectsForRange({3, 1}), (std::vector<Rect>{Rect(77.5, 0, 5, 12)}));
  EXPECT_EQ(number.rectsForRange({4, 1}), (std::vector<Rect>{Rect(82.5, 0, 5, 12)}));
  EXPECT_EQ(number.rectsForRange({0, 1}), (std::vector<Rect>{Rect(95, 0, 5, 12)}));

  // Truncated: "…" at the left end, the first letters at the right.
  TextLayout cut = Layout(AttributedString(u"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5"), 22, 1,
                          LineBreakMode::kTruncateTail, natural);
  ASSERT_TRUE(cut.lines()[0].truncated);
  EXPECT_EQ(cut.lines()[0].rect, Rect(2, 0, 20, 12));
  EXPECT_EQ(cut.rectsForRange({0, 3}), (std::vector<Rect>{Rect(7, 0, 15, 12)}));

  // The head indent is at the right.
  Attributes indented;
  indented.paragraphStyle = Indents(10, 10);
  TextLayout indent = Layout(AttributedString(u"\u05D0\u05D1", indented), 100, 0, LineBreakMode::kWordWrap, natural);
  EXPECT_EQ(indent.lines()[0].rect, Rect(80, 0, 10, 12));

  // Right-to-left override of "ab cd", wrapped after "ab ": both lines
  // reversed, the hanging space at the right of a left-to-right paragraph.
  TextLayout over = Layout(AttributedString(u"\u202Eab cd\u202C"), 15);
  ASSERT_EQ(over.lines().size(), 2u);
  EXPECT_FALSE(over.lines()[0].rightToLeft);
  EXPECT_EQ(over.rectsForRange({1, 1}), (std::vector<Rect>{Rect(5, 0, 5, 12)}));   // a
  EXPECT_EQ(over.rectsForRange({2, 1}), (std::vector<Rect>{Rect(0, 0, 5, 12)}));   // b
  EXPECT_EQ(over.rectsForRange({4, 1}), (std::vector<Rect>{Rect(5, 12, 5, 12)}));  // c
  EXPECT_EQ(over.rectsForRange({5, 1}), (std::vector<Rect>{Rect(0, 12, 5, 12)}));  // d

  // Each paragraph its own direction: Latin after Hebrew sits at the left.
  TextLayout two = Layout(AttributedString(u"\u05D0\nab"), 100, 0, LineBreakMode::kWordWrap, natural);
  ASSERT_EQ(two.lines().size(), 2u);
  EXPECT_TRUE(two.lines()[0].rightToLeft);
  EXPECT_FALSE(two.lines()[1].rightToLeft);
  EXPECT_EQ(two.lines()[0].rect.origin.x, 95);
  EXPECT_EQ(two.lines()[1].rect.origin.x, 0);
  EXPECT_TRUE(two.directionRuns(1).empty() || !two.directionRuns(1)[0].rightToLeft);
}

// Each line's shown characters from the left, with whether they read right
// to left; zero-width controls left out.
using VisualOrder = std::vector<std::vector<std::pair<size_t, bool>>>;

bool Invisible(char32_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == u'\n' || (c >= 0x1C && c <= 0x1E) || c == 0x85;
}

VisualOrder OrderOf(const TextLayout& layout) {
  const std::u16string& s = layout.text().string();
  VisualOrder out;
  for (size_t l = 0; l < layout.lines().size(); ++l) {
    std::vector<std::pair<double, std::pair<size_t, bool>>> shown;
    const Range range = layout.lines()[l].range;
    for (size_t i = range.location; i < range.end();) {
      size_t units;
      char32_t c = CodePointAt(s, i, &units);
      if (!Invisible(c)) {
        std::optional<Rect> rect = layout.rectOnLine(l, {i, units});
        bool rtl = false;
        for (const DirectionRun& run : layout.directionRuns(l)) {
          if (i >= run.range.location && i < run.range.end()) rtl = run.rightToLeft;
        }
        if (rect) shown.push_back({rect->minX(), {i, rtl}});
      }
      i += units;
    }
    std::sort(shown.begin(), shown.end());
    out.emplace_back();
    for (const auto& [x, character] : shown) out.back().push_back(character);
  }
  return out;
}

// Per byte of the text's UTF-8 where a character starts, its UTF-16 index
// (the text's length at the end).
std::vector<size_t> UnitAtByte(const std::u16string& text, size_t bytes) {
  std::vector<size_t> unitAt(bytes + 1, text.size());
  for (size_t i = 0, byte = 0; i < text.size();) {
    size_t units;
    char32_t c = CodePointAt(text, i, &units);
    unitAt[byte] = i;
    byte += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    i += units;
  }
  return unitAt;
}

// The same from Pango's own paragraph layout of the text (no width: one
// line a paragraph), run by run from the left.
VisualOrder PangoOrderOf(const std::u16string& text) {
  const std::string utf8 = ToUtf8(text);
  const std::vector<size_t> unitAt = UnitAtByte(text, utf8.size());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cairo = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cairo);
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
  VisualOrder out;
  for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
    out.emplace_back();
    for (GSList* r = static_cast<PangoLayoutLine*>(l->data)->runs; r; r = r->next) {
      const PangoItem* item = static_cast<PangoGlyphItem*>(r->data)->item;
      const bool rtl = item->analysis.level % 2;
      std::vector<std::pair<size_t, bool>> characters;
      for (const char* p = utf8.data() + item->offset; p < utf8.data() + item->offset + item->length;
           p = g_utf8_next_char(p)) {
        if (!Invisible(g_utf8_get_char(p))) characters.push_back({unitAt[p - utf8.data()], rtl});
      }
      if (rtl) std::reverse(characters.begin(), characters.end());
      out.back().insert(out.back().end(), characters.begin(), characters.end());
    }
  }
  g_object_unref(layout);
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  return out;
}

TEST(TextLayoutTest, VisualOrderIsPangosOwn) {
  const std::u16string texts[] = {
      u"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 123 hello "
      u"\u05E9\u05DC\u05D5\u05DD 456",
      u"\u05E9\u05DC\u05D5\u05DD [\u05E2\u05D5\u05DC\u05DD] abc",
      u"abc [\u05E9\u05DC\u05D5\u05DD (def)] 123",
      u"[\u05E9\u05DC\u05D5\u05DD] a (b) \u05D2.",
      u"123 \u05E9 (45) x?",
      // (Pango takes an override for a strong character in choosing the
      // paragraph's direction: one comes first here.)
      u"x \u202Eabc def\u202C ghi",
      u"\u202B\u05D0\u05D1 cd\u202C ef",
      u"abc \u2067\u05E9\u05DC\u05D5\u05DD 12\u2069 def",
      u"\u0661\u0662\u0663 \u0664\u0665\u0666 abc",
      u"\u05E9\u05DC\u05D5\u05DD\nhello \u05D0 world\n\u0645\u0631\u062D\u0628\u0627 1-2-3.",
      u"\u05E9\u05DC\u05D5\u05DD abc\u001Cdef \u05D0\u05D1\u05D2",
  };
  for (const std::u16string& t : texts) {
    SCOPED_TRACE(ToUtf8(t));
    EXPECT_EQ(OrderOf(Layout(AttributedString(t), kNaN)), PangoOrderOf(t));
  }
}

// The runs a range meets, found by search, are the ones a walk over every
// run finds, in the same (visual) order, for every range of lines that
// wrap and reorder (also across a separator control).
TEST(TextLayoutTest, DirectionRunsOverARangeAreTheOnesItMeets) {
  const std::u16string texts[] = {
      u"abc \u05D0\u05D1 12 def \u05D2(x)\u05D3 \u202Eghi\u202C \u0661\u0662 j",
      u"\u05D0\u05D1 cd \u05D2\u001C\u05D3 ef \u05D4\u0085gh \u05D5",
  };
  for (const std::u16string& t : texts) {
    SCOPED_TRACE(ToUtf8(t));
    for (double width : {kNaN, 40.0}) {
      TextLayout layout = Layout(AttributedString(t), width);
      ASSERT_GT(layout.directionRuns(0).size(), 2u);
      std::vector<size_t> found;
      for (size_t l = 0; l < layout.lines().size(); ++l) {
        std::span<const DirectionRun> runs = layout.directionRuns(l);
        for (size_t from = 0; from <= t.size(); ++from) {
          for (size_t to = from; to <= t.size(); ++to) {
            std::vector<size_t> walked;
            for (size_t r = 0; r < runs.size(); ++r) {
              if (std::max(from, runs[r].range.location) < std::min(to, runs[r].range.end())) walked.push_back(r);
            }
            layout.directionRunsOver(l, {from, to - from}, found);
            ASSERT_EQ(found, walked) << "width " << width << ", line " << l << ", [" << from << ", " << to << ")";
          }
        }
      }
    }
  }
}

// Controls that ICU takes for paragraph ends (U+001C-U+001E, U+0085) end
// no line, and a line holding one is still reordered as Pango shows it:
// each part in its own direction, the parts placed as the bidirectional
// algorithm places runs of their levels (the Hebrew word right of "abc"),
// so two right-to-left parts read from the right, the first at the right.
TEST(TextLayoutTest, SeparatorControlsInsideAParagraphSplitItsOrder) {
  const std::u16string shalom = u"\u05E9\u05DC\u05D5\u05DD", abg = u"\u05D0\u05D1\u05D2";
  const std::u16string pango[][2] = {
      {shalom + u" abc", u"def " + abg},
      {shalom + u" \u05E2\u05D5\u05DC\u05DD", abg + u" \u05D3\u05D4"},
      {u"abc", abg},
      {shalom, u"abc"},
  };
  for (const auto& [first, second] : pango) {
    for (char16_t c : {u'\u001C', u'\u001D', u'\u001E', u'\u0085'}) {
      const std::u16string text = first + std::u16string(1, c) + second;
      SCOPED_TRACE(ToUtf8(text) + " at " + std::to_string(static_cast<int>(c)));
      TextLayout layout = Layout(AttributedString(text), 200, 0, LineBreakMode::kWordWrap, TextAlignment::kNatural);
      ASSERT_EQ(layout.lines().size(), 1u);
      EXPECT_EQ(layout.lines()[0].rightToLeft, first[0] >= 0x590);
      EXPECT_EQ(OrderOf(layout), PangoOrderOf(text));
    }
  }
  // Two right-to-left parts, one holding a left-to-right word (where Pango
  // sets the second part's "ef" at the far right): the first part wholly
  // right of the second.
  const std::u16string rightToLeft[][2] = {
      {shalom, abg},
      {u"\u05D0\u05D1 cd", u"\u05D2\u05D3 ef"},
  };
  for (const auto& [first, second] : rightToLeft) {
    const std::u16string text = first + u"\u001C" + second;
    SCOPED_TRACE(ToUtf8(text));
    TextLayout layout = Layout(AttributedString(text), 200);
    ASSERT_EQ(layout.lines().size(), 1u);
    double firstLeft = 1e9, secondRight = -1e9;
    for (size_t i = 0; i < text.size(); ++i) {
      std::optional<Rect> rect = layout.rectOnLine(0, {i, 1});
      if (!rect) continue;
      if (i < first.size()) firstLeft = std::min(firstLeft, rect->minX());
      if (i > first.size()) secondRight = std::max(secondRight, rect->maxX());
    }
    EXPECT_LE(secondRight, firstLeft);
  }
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

// Ordinary chat text (words, sentence punctuation, apostrophes and hyphens
// inside words, emoticons between spaces) takes a quicker way to its break
// opportunities than ICU's iterator: at every width it breaks as the same
// text does on ICU's way (which a zero width space at its end takes it).
TEST(TextLayoutTest, OrdinaryTextBreaksAsUnicodesRulesDo) {
  const char16_t* pieces[] = {u"a", u"Zz", u"7", u" ", u"  ", u",", u".", u"!", u"?", u":", u";",
                              u"'", u"-", u"\U0001F600", u"\U0001F64F", u"(", u"\u00E9"};
  std::mt19937 random(7);
  auto pick = [&](std::initializer_list<const char16_t*> from) { return std::u16string(from.begin()[random() % from.size()]); };
  for (int n = 0; n < 3000; ++n) {
    std::u16string text;
    const size_t length = 1 + random() % 24;
    if (n % 4 == 0) {
      // Anything, mostly taking ICU's way.
      while (text.size() < length) text += pieces[random() % std::size(pieces)];
    } else {
      // Words: letters and digits, joined by a hyphen or an apostrophe,
      // ending in punctuation; emoticons; one or two spaces between.
      while (text.size() < length) {
        if (!text.empty()) text += pick({u" ", u"  "});
        if (random() % 6 == 0) {
          text += pick({u"\U0001F600", u"\U0001F64F"});
          continue;
        }
        for (int parts = 1 + random() % 2; parts > 0; --parts) {
          for (int k = 1 + random() % 3; k > 0; --k) text += pick({u"a", u"Zz", u"7"});
          if (parts > 1) text += pick({u"-", u"'"});
        }
        if (random() % 3 == 0) text += pick({u",", u".", u"!", u"?", u":", u";"});
      }
    }
    // (Spaces before the zero width space would not hang.)
    while (!text.empty() && text.back() == u' ') text.pop_back();
    if (text.empty()) continue;
    for (double width = 5; width <= 60; width += 5) {
      std::vector<std::string> lines = Lines(Layout(AttributedString(text), width));
      std::vector<std::string> icu = Lines(Layout(AttributedString(text + u"\u200B"), width));
      icu.back().erase(icu.back().size() - 3);  // the zero width space
      if (icu.back().empty()) icu.pop_back();
      ASSERT_EQ(lines, icu) << ToUtf8(text) << " at " << width;
    }
  }
}

// Where Pango's own layout breaks lines, over the same faces at 72 dpi,
// unhinted (the system's fonts are the faces' files): the line starts at
// 46 widths, and at a soft hyphen the hyphen's width in the line's. Where a
// word is wider than the line Pango lets it stand out, and the layout
// wraps it between characters as the platform does: such widths are left
// out.
class PangoLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    std::optional<FaceTable> table = FaceTable::LoadDefault(&error);
    ASSERT_TRUE(table) << error;
    measurer_ = PangoMeasurer::Create(*table, &error);
    ASSERT_TRUE(measurer_) << error;
    fontMap_ = pango_cairo_font_map_new();
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap_), 72);
    context_ = pango_font_map_create_context(fontMap_);
    pango_cairo_context_set_resolution(context_, 72);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context_, FALSE);
  }
  void TearDown() override {
    if (context_) g_object_unref(context_);
    if (fontMap_) g_object_unref(fontMap_);
  }

  struct Line {
    size_t start;
    double width;  // when it shows a hyphen, else 0
    bool operator==(const Line&) const = default;
  };
  static double Rounded(double v) { return std::round(v * 10) / 10; }

  std::vector<Line> ours(const std::u16string& text, double width, TextMeasurer& measurer, double size = 15) {
    TextLayoutOptions options;
    options.width = width;
    options.font = Font{"Whitney-Book", size};
    TextLayout layout(AttributedString(text), options, measurer);
    std::vector<Line> out;
    for (const LineFragment& line : layout.lines()) {
      out.push_back({line.range.location, line.hyphenWidth > 0 ? Rounded(line.rect.width()) : 0});
    }
    return out;
  }

  // Empty when a line stands out of the width. With `advances`, each
  // character takes the width given (a shape of its own), so the faces'
  // coverage plays no part. PANGO_WRAP_WORD_CHAR: a word wider than the
  // line breaks between characters (with a hyphen inside a word, which the
  // layout does not draw).
  std::vector<Line> pangos(const std::u16string& text, double width, const std::vector<double>* advances = nullptr,
                           PangoWrapMode wrap = PANGO_WRAP_WORD, double size = 15) {
    const std::string utf8 = ToUtf8(text);
    const std::vector<size_t> unitAt = UnitAtByte(text, utf8.size());
    PangoLayout* layout = pango_layout_new(context_);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, wrap);
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    if (advances) {
      // One shape over each stretch of equal widths: Pango breaks Thai
      // within a run, not across runs of a character each.
      PangoAttrList* list = pango_attr_list_new();
      for (size_t i = 0, byte = 0; i < text.size();) {
        const double w = (*advances)[i];
        const size_t first = byte;
        while (i < text.size() && (*advances)[i] == w) {
          size_t units;
          char32_t c = CodePointAt(text, i, &units);
          byte += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
          i += units;
        }
        PangoRectangle box{0, -12 * PANGO_SCALE, static_cast<int>(std::lround(w * PANGO_SCALE)), 15 * PANGO_SCALE};
        PangoAttribute* shape = pango_attr_shape_new(&box, &box);
        shape->start_index = static_cast<guint>(first);
        shape->end_index = static_cast<guint>(byte);
        pango_attr_list_insert(list, shape);
      }
      pango_layout_set_attributes(layout, list);
      pango_attr_list_unref(list);
    }
    std::vector<Line> out;
    for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next) {
      auto* line = static_cast<PangoLayoutLine*>(l->data);
      const size_t end = static_cast<size_t>(line->start_index + line->length);
      const bool soft = end >= 2 && end < utf8.size() && utf8.compare(end - 2, 2, "\u00AD") == 0;
      PangoRectangle logical;
      pango_layout_line_get_extents(line, nullptr, &logical);
      // Trailing spaces hang (at the left of a right-to-left line).
      size_t shown = end;
      while (shown > static_cast<size_t>(line->start_index) && utf8[shown - 1] == ' ') --shown;
      int x = logical.width;
      if (shown < end) {
        int* ranges = nullptr;
        int count = 0;
        pango_layout_line_get_x_ranges(line, static_cast<int>(shown), static_cast<int>(end), &ranges, &count);
        for (int r = 0; r < count; ++r) x -= ranges[2 * r + 1] - ranges[2 * r];
        g_free(ranges);
      }
      if (x / double(PANGO_SCALE) > width + 0.01) {
        out.clear();
        break;
      }
      out.push_back({unitAt[static_cast<size_t>(line->start_index)], soft ? Rounded(logical.width / double(PANGO_SCALE)) : 0});
    }
    g_object_unref(layout);
    return out;
  }

  std::unique_ptr<PangoMeasurer> measurer_;
  PangoFontMap* fontMap_ = nullptr;
  PangoContext* context_ = nullptr;
};

// French spacing: no-break spaces inside guillemets and before "!" and ":".
const std::u16string kFrench =
    u"\u00AB\u00A0Bonjour tout le monde\u00A0!\u00A0\u00BB Puis il dit\u202F: au revoir\u202F!";
// Hebrew with soft hyphens: after a letter (where Unicode's rules allow no
// break) and after digits (where they do).
const std::u16string kHebrew = u"\u05D1\u05E8\u05D0\u05E9\u05D9\u05EA \u05D1\u05E8\u05D0\u00AD"
                               u"\u05D0\u05DC\u05D4\u05D9\u05DD \u05D0\u05EA \u05D4\u05E9\u05DE\u05D9\u05DD";
const std::u16string kHebrewDigits = u"\u05E9\u05DC\u05D5\u05DD \u05DC\u05DB\u05DD 2024\u00AD"
                                     u"\u05D7\u05D3\u05E9\u05D4 \u05D8\u05D5\u05D1\u05D4";

// Compounds and long words with soft hyphens in German, French and Arabic.
const std::u16string kGerman = u"Rindfleisch\u00ADetikettierungs\u00AD\u00FCberwachungs\u00ADaufgaben";
const std::u16string kFrenchHyphenated =
    u"C\u2019est anti\u00ADcon\u00ADsti\u00ADtu\u00ADtion\u00ADnel\u00ADle\u00ADment in\u00ADcom\u00ADpr\u00E9\u00AD"
    u"hen\u00ADsible\u00A0!";
const std::u16string kArabic = u"\u0627\u0644\u0645\u0633\u062A\u00AD\u0634\u0641\u064A\u00AD\u0627\u062A "
                               u"\u0627\u0644\u062C\u0627\u00AD\u0645\u0639\u064A\u00AD\u0629";

TEST_F(PangoLinesTest, LinesBreakWherePangosDo) {
  std::u16string marked;
  for (int i = 0; i < 60; ++i) marked += u" \u0301";
  const std::u16string latin =
      u"The quick brown fox jumps over the lazy dog. Call +972-3-1234567 now, it's a well-known (old) fact!";
  const struct {
    std::u16string text;
    bool faces;  // the faces have its glyphs
  } texts[] = {
      {u"Donau\u00ADdampf\u00ADschiff\u00ADfahrts\u00ADgesell\u00ADschafts\u00ADkapit\u00E4n und Kauf\u00ADmann", true},
      {u"zero\u200Bwidth\u200Bspaces\u200Bbetween\u200Bevery\u200Bword\u200Bhere", true},
      {u"dashes\u2014everywhere \u2013 en\u2013dash, em\u2014dash and well-known pre-war years", true},
      {u"see https://example.com/path/to/some/resource?query=value&other=thing now", true},
      {marked, true},
      {latin, true},
      {kFrench, true},
      {kHebrew, true},
      {kHebrewDigits, true},
      {u"\u6211\u4EEC\u662F\u670B\u53CB\uFF0C\u4F60\u597D\u5417\uFF1F\u4ECA\u5929\u5929\u6C14\u5F88\u597D\uFF0C"
       u"\u6211\u4EEC\u53BB\u516C\u56ED\u6563\u6B65\u5427\u3002", false},
      {u"\u0E40\u0E02\u0E32\u0E44\u0E1B\u0E15\u0E25\u0E32\u0E14\u0E02\u0E32\u0E22\u0E1B\u0E25\u0E32"
       u"\u0E41\u0E21\u0E27\u0E2B\u0E21\u0E32\u0E01\u0E32\u0E41\u0E1F\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22", false},
      {u"\u0F40\u0F0B\u0F41\u0F0B\u0F42\u0F0B\u0F44\u0F0B\u0F45\u0F0B\u0F46\u0F0B\u0F47\u0F0B\u0F49\u0F0B"
       u"\u0F4F\u0F0B\u0F50\u0F0B\u0F51\u0F0B\u0F53\u0F0B\u0F54\u0F0B\u0F55\u0F0B\u0F56\u0F0B\u0F58\u0F0B", false},
  };
  FixedMetricMeasurer fixed;
  auto compare = [&](const std::u16string& text, TextMeasurer& measurer, bool sameWidths) {
    const Font font{"Whitney-Book", 15};
    const std::vector<double> advances = measurer.advances(text, font);
    int differ = 0, compared = 0;
    for (int w = 0; w < 46; ++w) {
      const double width = 40 + 5 * w;
      std::vector<Line> theirs = pangos(text, width, sameWidths ? &advances : nullptr);
      if (theirs.empty()) continue;
      ++compared;
      std::vector<Line> mine = ours(text, width, measurer);
      if (mine != theirs) {
        ++differ;
        std::string shown;
        for (const Line& l : mine) shown += std::to_string(l.start) + "/" + std::to_string(l.width) + " ";
        shown += "| Pango ";
        for (const Line& l : theirs) shown += std::to_string(l.start) + "/" + std::to_string(l.width) + " ";
        ADD_FAILURE() << "width " << width << ": " << shown;
      }
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GE(compared, 10);
  };
  for (const auto& [text, faces] : texts) {
    SCOPED_TRACE(ToUtf8(text));
    if (faces) compare(text, *measurer_, false);
    // Scripts the faces lack (boxes of another width than Pango's own
    // fallback draws), and ordinary text, at the widths each measurer gives.
    if (!faces || text == latin) {
      compare(text, *measurer_, true);
      compare(text, fixed, true);
    }
  }
}

// Where no break opportunity fits, the layout breaks between characters
// and Pango lets the word stand out; Pango's own fallback to character
// breaks (which also hyphenates inside a word) ends such a line as the
// layout does at a no-break space, which hangs there and never starts the
// next line, and at a soft hyphen, which shows as a hyphen counted in the
// line, whatever the script. Where that hyphen does not fit, the line gives
// up the letter before it: no line ends before a soft hyphen, so none
// starts with one or is its hyphen alone; a letter alone on its line keeps
// its hyphen, which then stands out.
TEST_F(PangoLinesTest, ForcedBreaksEndAtSpacesAndSoftHyphensAsPangosDo) {
  const struct {
    std::u16string text;
    // Arabic letters take another form before a hyphen: Pango shapes it,
    // the layout keeps the form measured in the word.
    bool comparable;
  } texts[] = {{kFrench, true}, {kHebrew, true}, {kGerman, true}, {kFrenchHyphenated, true}, {kArabic, false}};
  for (const auto& [text, comparable] : texts) {
    SCOPED_TRACE(ToUtf8(text));
    int compared = 0;
    for (int width = 20; width <= 400; ++width) {
      SCOPED_TRACE(width);
      std::vector<Line> theirs = pangos(text, width, nullptr, PANGO_WRAP_WORD_CHAR);
      TextLayoutOptions options;
      options.width = width;
      options.font = Font{"Whitney-Book", 15};
      TextLayout layout(AttributedString(text), options, *measurer_);
      const std::vector<LineFragment>& lines = layout.lines();
      for (size_t l = 0; l + 1 < lines.size(); ++l) {
        const size_t start = lines[l].range.location, end = lines[l + 1].range.location;
        EXPECT_NE(text[end], u'\u00A0');
        EXPECT_NE(text[end], u'\u202F');
        EXPECT_NE(text[end], u'\u00AD');
        const bool soft = text[end - 1] == u'\u00AD';
        if (soft) {
          EXPECT_GT(lines[l].hyphenWidth, 0);
        }
        if (!soft || layout.clusterEnd(start, end) + 1 < end) {
          EXPECT_LE(lines[l].rect.width(), width + 1e-9);
        }
        if (!comparable || (!soft && text[end - 1] != u'\u00A0' && text[end - 1] != u'\u202F')) continue;
        auto same = std::find_if(theirs.begin(), theirs.end(), [&](const Line& p) { return p.start == start; });
        if (same == theirs.end() || same + 1 == theirs.end()) continue;
        ++compared;
        EXPECT_EQ((same + 1)->start, end) << "line from " << start;
        EXPECT_EQ(same->width, soft ? Rounded(lines[l].rect.width()) : 0) << "line from " << start;
      }
    }
    if (comparable) {
      EXPECT_GE(compared, 5);
    }
  }
}

// A line too narrow for "etikettierungs" and its hyphen ends a letter
// early, as Pango's does, and the next shows "s" and the hyphen.
TEST_F(PangoLinesTest, ACompoundTooWideForItsHyphenBreaksAsPangos) {
  const std::vector<Line> mine = ours(kGerman, 117, *measurer_, 16);
  EXPECT_EQ(mine, pangos(kGerman, 117, nullptr, PANGO_WRAP_WORD_CHAR, 16));
  EXPECT_EQ(mine.size(), 5u);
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
