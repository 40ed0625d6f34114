#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
#include "platform/text/text_measurer.h"
#include "platform/text/utf16.h"

namespace text {
namespace {

using graphics::Font;

double Width(TextMeasurer& m, const std::string& utf8, const Font& font) {
  std::vector<double> a = m.advances(ToUtf16(utf8), font);
  return std::accumulate(a.begin(), a.end(), 0.0);
}

TEST(FixedMeasurerTest, AdvancesTable) {
  FixedMetricMeasurer m;
  const Font font{"Any", 10};
  struct Case {
    std::u16string text;
    std::vector<double> advances;
  } cases[] = {
      {u"ab", {5, 5}},
      {u" ", {2.5}},
      {u"\U0001F600", {10, 0}},          // a surrogate pair is one code point
      {u"\u4E2D\uAC00", {10, 10}},       // CJK and Hangul are wide
      {u"\u2764\uFE0F", {10, 0}},        // the variation selector adds nothing
      {u"\xD800" u"a", {5, 5}},          // a lone surrogate is one character
      {u"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(m.advances(c.text, font), c.advances);

  FontMetrics metrics = m.metrics(font);
  EXPECT_DOUBLE_EQ(metrics.ascent, 8);
  EXPECT_DOUBLE_EQ(metrics.descent, 2);
  EXPECT_DOUBLE_EQ(metrics.lineHeight, 12);
  for (double bad : {0.0, -3.0, std::nan("")}) {
    EXPECT_EQ(m.advances(u"ab", {"Any", bad}), (std::vector<double>{0, 0}));
    EXPECT_EQ(m.metrics({"Any", bad}).lineHeight, 0);
  }
}

class PangoMeasurerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    std::optional<FaceTable> table = FaceTable::LoadDefault(&error);
    ASSERT_TRUE(table) << error;
    table_ = *table;
    measurer_ = PangoMeasurer::Create(table_, &error);
    ASSERT_TRUE(measurer_) << error;
  }

  FaceTable table_;
  std::unique_ptr<PangoMeasurer> measurer_;
};

TEST_F(PangoMeasurerTest, RealWidthsFollowFaceAndLength) {
  const Font regular{"Whitney-Book", 15};
  const Font bold{"Whitney-Bold", 15};
  const std::string text = "Hello, world";
  EXPECT_GT(Width(*measurer_, text, bold), Width(*measurer_, text, regular));
  EXPECT_GT(Width(*measurer_, text + " again", regular), Width(*measurer_, text, regular));
  EXPECT_NEAR(Width(*measurer_, text, {"Whitney-Book", 30}), 2 * Width(*measurer_, text, regular),
              0.01);
  // The code font is monospaced.
  const Font code{"Courier", 15};
  EXPECT_NEAR(Width(*measurer_, "i", code), Width(*measurer_, "m", code), 1e-6);
  EXPECT_LT(Width(*measurer_, "i", regular), Width(*measurer_, "m", regular));
  // Unknown names take the default face.
  EXPECT_EQ(Width(*measurer_, text, {"No-Such-Font", 15}), Width(*measurer_, text, regular));

  FontMetrics m = measurer_->metrics(regular);
  EXPECT_GT(m.ascent, 10);
  EXPECT_GT(m.descent, 2);
  EXPECT_GE(m.lineHeight, m.ascent + m.descent - 1e-6);
}

TEST_F(PangoMeasurerTest, RunsAreCachedPerFontAndText) {
  const Font font{"Whitney-Book", 15};
  std::vector<double> first = measurer_->advances(u"cached run", font);
  uint64_t misses = measurer_->cacheMisses();
  EXPECT_EQ(measurer_->advances(u"cached run", font), first);
  EXPECT_EQ(measurer_->cacheHits(), 1u);
  EXPECT_EQ(measurer_->cacheMisses(), misses);
  measurer_->advances(u"cached run", {"Whitney-Bold", 15});
  EXPECT_EQ(measurer_->cacheMisses(), misses + 1);

  for (size_t i = 0; i < PangoMeasurer::kCacheCapacity + 10; ++i) {
    measurer_->advances(ToUtf16(std::to_string(i)), font);
  }
  EXPECT_EQ(measurer_->cachedRuns(), PangoMeasurer::kCacheCapacity);
}

TEST_F(PangoMeasurerTest, UnsupportedAndBrokenTextMeasuresWithoutCrash) {
  const Font font{"Whitney-Book", 15};
  std::u16string text = u"\u4E2D\u6587 \U0001F600\u200D\U0001F466 \xD800 a\u0301\u0000z\n";
  std::vector<double> a = measurer_->advances(text, font);
  ASSERT_EQ(a.size(), text.size());
  for (double v : a) EXPECT_TRUE(std::isfinite(v) && v >= 0);
  EXPECT_GT(std::accumulate(a.begin(), a.end(), 0.0), 0);
  EXPECT_EQ(a[5], 0);  // the second unit of the pair

  for (double size : {0.0, -1.0, std::nan(""), 1e12}) {
    std::vector<double> b = measurer_->advances(u"ab", {"Whitney-Book", size});
    for (double v : b) EXPECT_TRUE(std::isfinite(v) && v >= 0) << size;
  }
}

// Draws `text` in black with its baseline at (10, 40) of a `width` x 60
// surface, and calls `visit(x, y, coloured)` for every inked pixel.
template <class Visit>
void DrawInk(PangoMeasurer& measurer, std::u16string_view text, const Font& font, int width,
             Visit visit) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, 60);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 10, 40);
  measurer.drawGlyphs(cr, text, font);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* px = data + y * stride + x * 4;  // B, G, R, A
      if (px[3] == 0) continue;
      visit(x, y, std::abs(px[2] - px[1]) > 40 || std::abs(px[1] - px[0]) > 40);
    }
  }
  cairo_surface_destroy(surface);
}

// Emoji the faces lack come from the emoji face, drawn in colour at the
// text's size (a bitmap face scaled down, not at its own pixel size).
TEST_F(PangoMeasurerTest, EmojiDrawInColourAtTheTextSize) {
  const Font font{"Whitney-Book", 20};
  const double thumb = Width(*measurer_, "\U0001F44D", font);
  EXPECT_GT(thumb, 15);
  EXPECT_LT(thumb, 30);

  int coloured = 0, inkedOutside = 0;
  DrawInk(*measurer_, u"\U0001F44D\U0001F389", font, 160, [&](int x, int y, bool colour) {
    coloured += colour;
    // Two emoji of about an em each, on the baseline at (10, 40).
    if (x > 10 + 2 * thumb + 4 || y < 40 - 24 || y > 40 + 8) ++inkedOutside;
  });
  EXPECT_GT(coloured, 100) << "not boxes";
  EXPECT_EQ(inkedOutside, 0);
}

// Emoji presentation takes the colour face even where a text face has the
// character (DejaVu has most of these in monochrome); text presentation
// keeps the text face.
TEST_F(PangoMeasurerTest, EmojiPresentationTakesTheColourFace) {
  const Font font{"Whitney-Medium", 30};
  struct Case {
    const char16_t* text;
    bool colour;
  };
  const Case cases[] = {
      {u"\U0001F600", true},   // grinning face
      {u"\U0001F602", true},   // tears of joy
      {u"\u2764\uFE0F", true},  // heart, asked for as emoji
      {u"\u2B50", true},       // star, emoji by default
      {u"\u2764", false},      // heart, text by default
      {u"\u2605", false},      // black star: text only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    int inked = 0, coloured = 0;
    DrawInk(*measurer_, c.text, font, 60, [&](int, int, bool colour) {
      ++inked;
      coloured += colour;
    });
    EXPECT_GT(inked, 20);
    if (c.colour) {
      EXPECT_GT(coloured, 50);
    } else {
      EXPECT_EQ(coloured, 0);
    }
  }
}

// Combining marks no face has (U+0354-U+035B are not in DejaVu) are left
// out rather than drawn as hex boxes over their letters; other missing
// characters keep the box.
TEST_F(PangoMeasurerTest, CombiningMarksNoFaceHasDrawNothing) {
  const Font font{"Whitney-Book", 20};
  auto inkOf = [&](std::u16string_view text) {
    int inked = 0;
    DrawInk(*measurer_, text, font, 60, [&](int, int, bool) { ++inked; });
    return inked;
  };
  const int letter = inkOf(u"a");
  for (char16_t mark = 0x0354; mark <= 0x035B; ++mark) {
    if (mark == 0x0357 || mark == 0x0358 || mark == 0x035A) continue;  // DejaVu has these
    SCOPED_TRACE(int(mark));
    const std::u16string text = {u'a', mark};
    EXPECT_EQ(inkOf(text), letter);
    EXPECT_EQ(measurer_->advances(text, font)[1], 0);
  }
  // A combining mark the face has still draws.
  EXPECT_GT(inkOf(u"a\u0301"), letter);
  // A missing character that is not a mark keeps its box.
  EXPECT_GT(inkOf(u"\U0001D400"), 0);
}

// A letter keeps its first 30 combining marks in a row, of any kinds; the
// rest are neither shaped nor drawn and take no room. A base (any
// character neither a mark nor invisible) starts the count again.
TEST_F(PangoMeasurerTest, APileOfMarksKeepsItsFirstThirty) {
  const Font font{"Whitney-Book", 8};
  auto pixels = [&](std::u16string_view text) {
    constexpr int kWidth = 60, kHeight = 400;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_move_to(cr, 10, kHeight - 10);
    measurer_->drawGlyphs(cr, text, font);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<unsigned char> out(data, data + cairo_image_surface_get_stride(surface) * kHeight);
    cairo_surface_destroy(surface);
    return out;
  };
  auto marks = [](char16_t mark, int n) { return std::u16string(static_cast<size_t>(n), mark); };
  // Each mark stacks on the one before: the 30th still shows.
  EXPECT_FALSE(pixels(u"a" + marks(0x0301, 30)) == pixels(u"a" + marks(0x0301, 29)));
  struct Case {
    std::u16string text;
    std::u16string drawsAs;
  } cases[] = {
      {u"a" + marks(0x0301, 31), u"a" + marks(0x0301, 30)},
      {u"a" + marks(0x0301, 5000), u"a" + marks(0x0301, 30)},
      {u"a" + marks(0x0300, 20) + marks(0x0301, 20), u"a" + marks(0x0300, 20) + marks(0x0301, 10)},
      {u"a" + marks(0x0301, 40) + u"b" + marks(0x0301, 40), u"a" + marks(0x0301, 30) + u"b" + marks(0x0301, 30)},
      // A surrogate pair is one mark (U+1D185, a musical mark DejaVu lacks:
      // it counts, and draws nothing).
      {u"a" + marks(0x0301, 29) + u"\U0001D185\u0301", u"a" + marks(0x0301, 29)},
      // Invisible characters between marks do not part them: the marks
      // still pile onto the letter.
      {u"a" + marks(0x0301, 30) + u"\u00AD" + marks(0x0301, 30) + u"\u00AD", u"a" + marks(0x0301, 30) + u"\u00AD\u00AD"},
      {u"a" + marks(0x0301, 30) + u"\u200B" + marks(0x0301, 30) + u"\u200B", u"a" + marks(0x0301, 30) + u"\u200B\u200B"},
      {u"a" + marks(0x0301, 30) + u"\u200C" + marks(0x0301, 30) + u"\u200C", u"a" + marks(0x0301, 30) + u"\u200C\u200C"},
      {u"a" + marks(0x0301, 20) + u"\u200E\uFEFF" + marks(0x0301, 20), u"a" + marks(0x0301, 20) + u"\u200E\uFEFF" + marks(0x0301, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.drawsAs));
    EXPECT_TRUE(pixels(c.text) == pixels(c.drawsAs));
  }
  // What is left out takes no room and moves nothing after it.
  const std::u16string text = u"a" + marks(0x0301, 40) + u"b";
  std::vector<double> advances = measurer_->advances(text, font);
  ASSERT_EQ(advances.size(), text.size());
  EXPECT_EQ(advances.front(), measurer_->advances(u"a", font)[0]);
  EXPECT_EQ(advances.back(), measurer_->advances(u"b", font)[0]);
  for (size_t i = 1; i + 1 < advances.size(); ++i) EXPECT_EQ(advances[i], 0) << i;
}

TEST_F(PangoMeasurerTest, MissingFontFileIsAnErrorAtSetUp) {
  FaceTable broken = table_;
  broken.faces["Whitney-Bold"] = "NoSuchFace-Bold.ttf";
  std::string error;
  EXPECT_FALSE(PangoMeasurer::Create(broken, &error));
  EXPECT_NE(error.find("NoSuchFace-Bold.ttf"), std::string::npos) << error;

  // A failed replacement keeps the faces in use.
  double before = Width(*measurer_, "abc", {"Whitney-Bold", 15});
  EXPECT_FALSE(measurer_->setFaceTable(broken, &error));
  EXPECT_EQ(Width(*measurer_, "abc", {"Whitney-Bold", 15}), before);

  std::optional<FaceTable> escaping = FaceTable::FromValue(
      *foundation::Value::ParseJson(R"({"directory": "/tmp", "faces": {"A": "../x.ttf"},
                                        "default": "x.ttf"})"),
      "/", &error);
  EXPECT_FALSE(escaping);
}

}  // namespace
}  // namespace text
