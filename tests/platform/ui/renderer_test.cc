#include "platform/ui/render/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "platform/foundation/file_manager.h"
#include "platform/image/codec.h"
#include "platform/text/attributed_string.h"
#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
#include "platform/text/utf16.h"
#include "platform/ui/button.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/layer.h"
#include "platform/ui/progress_view.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/text_measurement.h"
#include "platform/ui/route_picker_view.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/table_view_cell.h"
#include "platform/ui/text_view.h"
#include "platform/ui/visual_effect_view.h"
#include "platform/ui/rich_label.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Color;
using graphics::Rect;

const Color kRed{1, 0, 0, 1};
const Color kGreen{0, 1, 0, 1};
const Color kBlue{0, 0, 1, 1};

// Pixels are looked up in points at the render's scale.
graphics::Rgba8 At(const graphics::Image& image, double x, double y) {
  return image.pixel(static_cast<int>(x * image.scale()), static_cast<int>(y * image.scale()));
}

graphics::Rgba8 Opaque(const Color& c) { return graphics::PremultipliedPixel(c); }

class RendererTest : public UiFixture {
 protected:
  RendererTest() {
    window_->setFrame(Rect(0, 0, 100, 80));
    window_->setBackgroundColor(Color::White());
  }

  graphics::Image Render(double scale = 2) {
    std::string error;
    std::optional<graphics::Image> image = RenderView(*window_, scale, &error);
    EXPECT_TRUE(image) << error;
    return image ? *image : graphics::Image();
  }

  // A label over the whole window, any number of lines at 20 points.
  std::shared_ptr<Label> WindowLabel() {
    auto label = AddView<Label>(window_, Rect(0, 0, 100, 80));
    label->setNumberOfLines(0);
    label->setFont(graphics::Font{"Whitney-Book", 20});
    return label;
  }
  // The window's pixels at scale 1 with `label` showing `text`.
  std::vector<uint8_t> PixelsShowing(Label& label, std::string_view text) {
    label.setText(text);
    graphics::Image image = Render(1);
    return std::vector<uint8_t>(image.data(), image.data() + image.stride() * static_cast<size_t>(image.pixelHeight()));
  }
};

TEST_F(RendererTest, RoundedClippedViewClipsCornersAndSubviewsAndDrawsItsBorderInside) {
  auto card = AddView(window_, Rect(10, 10, 60, 40));
  card->setBackgroundColor(kRed);
  card->layer().setCornerRadius(12);
  card->layer().setBorderWidth(2);
  card->layer().setBorderColor(kGreen);
  card->setClipsToBounds(true);
  // Reaches past the card's right edge: cut there.
  auto inner = AddView(card, Rect(30, 10, 50, 20));
  inner->setBackgroundColor(kBlue);

  graphics::Image image = Render(2);
  ASSERT_EQ(image.pixelWidth(), 200);
  ASSERT_EQ(image.pixelHeight(), 160);
  EXPECT_EQ(At(image, 11, 11), Opaque(Color::White()));  // outside the rounded corner
  EXPECT_EQ(At(image, 20, 30), Opaque(kRed));
  EXPECT_EQ(At(image, 50, 30), Opaque(kBlue));
  EXPECT_EQ(At(image, 75, 30), Opaque(Color::White()));  // the clipped overhang
  EXPECT_EQ(At(image, 40, 10.5), Opaque(kGreen));        // border, inside the edge
  EXPECT_EQ(At(image, 40, 9.5), Opaque(Color::White()));
}

TEST_F(RendererTest, FlippedListShowsItsFirstRowAtTheBottomAndCellsUprightAgain) {
  auto list = AddView(window_, Rect(0, 0, 100, 80));
  list->setTransform(graphics::AffineTransform::VerticalFlip());
  auto first = AddView(list, Rect(0, 0, 100, 20));
  first->setTransform(graphics::AffineTransform::VerticalFlip());
  first->setBackgroundColor(kRed);
  // The top half of the cell, as the cell sees it.
  AddView(first, Rect(0, 0, 100, 10))->setBackgroundColor(kBlue);

  graphics::Image image = Render(1);
  EXPECT_EQ(At(image, 50, 65), Opaque(kBlue));
  EXPECT_EQ(At(image, 50, 75), Opaque(kRed));
  EXPECT_EQ(At(image, 50, 30), Opaque(Color::White()));
}

TEST_F(RendererTest, AlphaCompositesASubtreeAsOneGroupAndHiddenViewsAreSkipped) {
  auto group = AddView(window_, Rect(0, 0, 60, 40));
  group->setAlpha(0.5f);
  AddView(group, Rect(0, 0, 40, 40))->setBackgroundColor(Color::Black());
  // Overlaps the first child: as a group the overlap is no darker.
  AddView(group, Rect(20, 0, 40, 40))->setBackgroundColor(Color::Black());
  auto hidden = AddView(window_, Rect(0, 50, 100, 30));
  hidden->setBackgroundColor(kRed);
  hidden->setHidden(true);

  graphics::Image image = Render(1);
  graphics::Rgba8 alone = At(image, 10, 20), overlap = At(image, 30, 20);
  EXPECT_NEAR(alone.r, 128, 2);
  EXPECT_EQ(overlap, alone);
  EXPECT_EQ(At(image, 50, 60), Opaque(Color::White()));
}

TEST_F(RendererTest, GradientShapeAndImageLayersDrawWhereTheySay) {
  auto host = AddView(window_, Rect(0, 0, 100, 80));
  auto gradient = std::make_shared<GradientLayer>();
  gradient->setFrame(Rect(0, 0, 40, 80));
  gradient->setColors({kRed, kBlue});
  host->layer().addSublayer(gradient);
  auto oval = std::make_shared<ShapeLayer>();
  oval->setFrame(Rect(50, 0, 40, 40));
  oval->setOvalPath(Rect(0, 0, 40, 40));
  oval->setFillColor(kGreen);
  host->layer().addSublayer(oval);
  // A 2 x 2 pixel image at scale 1 fitted into a 20 x 10 box: 10 x 10 in
  // the middle.
  graphics::Image pixels(2, 2, 1);
  pixels.fill(kRed);
  auto picture = AddView<ImageView>(window_, Rect(50, 60, 20, 10));
  picture->setImage(std::make_shared<graphics::Image>(pixels));
  picture->setContentMode(ContentMode::kScaleAspectFit);

  graphics::Image image = Render(2);
  EXPECT_GT(At(image, 20, 1).r, 240);
  EXPECT_GT(At(image, 20, 79).b, 240);
  EXPECT_EQ(At(image, 70, 20), Opaque(kGreen));
  EXPECT_EQ(At(image, 51, 1), Opaque(Color::White()));  // outside the oval
  EXPECT_EQ(At(image, 60, 65), Opaque(kRed));
  EXPECT_EQ(At(image, 52, 65), Opaque(Color::White()));
}

TEST_F(RendererTest, BadGeometryIsSkippedOrRefusedWithAReason) {
  corvane::testing::PlatformLogCapture log;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  AddView(window_, Rect(kNaN, 0, 10, 10))->setBackgroundColor(kRed);
  AddView(window_, Rect(0, 0, kInf, 10))->setBackgroundColor(kRed);
  auto collapsed = AddView(window_, Rect(0, 0, 10, 10));
  collapsed->setTransform(graphics::AffineTransform::Scale(0, 1));
  collapsed->setBackgroundColor(kRed);
  auto layered = AddView(window_, Rect(0, 0, 100, 80));
  auto bad = std::make_shared<ShapeLayer>();
  bad->setFrame(Rect(0, 0, kNaN, 10));
  layered->layer().addSublayer(bad);
  layered->layer().setCornerRadius(kInf);
  auto picture = AddView<ImageView>(window_, Rect(0, 40, kNaN, 10));
  picture->setImage(std::make_shared<graphics::Image>(2, 2, 1));

  graphics::Image image = Render(1);
  EXPECT_EQ(At(image, 5, 5), Opaque(Color::White()));
  EXPECT_EQ(log.Count("geometry is not finite"), 3u);
  EXPECT_EQ(log.Count("frame is not finite"), 1u);

  struct Case {
    Rect frame;
    double scale;
    const char* reason;
  };
  const Case cases[] = {
      {Rect(0, 0, 0, 0), 1, "no area"},
      {Rect(0, 0, 100, 80), 0, "scale"},
      {Rect(0, 0, 100, 80), kNaN, "scale"},
      {Rect(0, 0, 100, 80), 1000, "16384"},
      {Rect(0, 0, kNaN, 80), 1, "not finite"},
  };
  for (const Case& c : cases) {
    window_->setFrame(c.frame);
    std::string error;
    EXPECT_FALSE(RenderView(*window_, c.scale, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(RendererTest, WritesAPngOfTheWindowsSizeTimesTheScale) {
  auto dir = std::filesystem::temp_directory_path() / ("renderer_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string error;
  ASSERT_TRUE(WriteViewPng(*window_, 3, dir / "out.png", &error)) << error;
  std::optional<std::string> data = foundation::ReadFile(dir / "out.png");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  graphics::ImagePtr decoded = image::DecodePng(*data, {}, &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->pixelWidth(), 300);
  EXPECT_EQ(decoded->pixelHeight(), 240);
  EXPECT_FALSE(WriteViewPng(*window_, 3, dir / "missing" / "out.png", &error));
  std::filesystem::remove_all(dir);
}

// With Pango measuring, each run's ink falls inside the rectangles the
// layout (and so hit testing) gives for it.
TEST_F(RendererTest, TextInkSitsInTheRectanglesHitTestingUses) {
  UsePango();
  if (HasFatalFailure()) return;

  window_->setFrame(Rect(0, 0, 300, 60));
  auto label = AddView<RichLabel>(window_, Rect(0, 0, 300, 60));
  label->setNumberOfLines(0);
  text::Attributes black, red;
  black.font = red.font = graphics::Font{"Whitney-Book", 20};
  black.foregroundColor = Color::Black();
  red.foregroundColor = kRed;
  red.highlight = std::make_shared<text::Highlight>();
  text::AttributedString s("WAVE ", black);
  s.append("wolf", red);
  s.append(" mmm", black);
  label->setAttributedText(s);

  graphics::Image image = Render(2);
  std::vector<Rect> redRects = label->currentLayout()->rectsForRange({5, 4});
  ASSERT_EQ(redRects.size(), 1u);
  const Rect r = redRects[0];
  int redInk = 0, darkInk = 0;
  for (int y = 0; y < image.pixelHeight(); ++y) {
    for (int x = 0; x < image.pixelWidth(); ++x) {
      graphics::Rgba8 p = image.pixel(x, y);
      const double px = (x + 0.5) / 2, py = (y + 0.5) / 2;
      const bool inside = px >= r.minX() - 1 && px <= r.maxX() + 1 && py >= r.minY() && py <= r.maxY();
      if (p.r > 200 && p.g < 80) {
        ++redInk;
        EXPECT_TRUE(inside) << "red ink at " << px << "," << py;
      } else if (p.r < 80 && p.g < 80) {
        ++darkInk;
        EXPECT_FALSE(px > r.minX() + 1 && px < r.maxX() - 1) << "black ink at " << px << "," << py;
      }
    }
  }
  EXPECT_GT(redInk, 20);
  EXPECT_GT(darkInk, 20);
}

// Controls and line breaks of every kind draw no ink: the text shows as
// it does without them.
TEST_F(RendererTest, ControlsAndLineBreaksDrawNothing) {
  UsePango();
  if (HasFatalFailure()) return;

  auto label = WindowLabel();
  auto pixels = [&](std::string_view text) { return PixelsShowing(*label, text); };
  struct Case {
    std::string with;
    const char* without;
  } cases[] = {
      {"ab\x0B\x0C\x1F", "ab"},
      {std::string("ab\0", 3), "ab"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\xE2\x80\xA8" "b", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_TRUE(pixels(c.with) == pixels(c.without)) << c.without;
}

// A soft hyphen shows as a hyphen where a line breaks at it, and as nothing
// elsewhere.
TEST_F(RendererTest, ASoftHyphenShowsAsAHyphenOnlyWhereALineBreaksAtIt) {
  UsePango();
  if (HasFatalFailure()) return;

  auto label = WindowLabel();
  auto pixels = [&](std::string_view text) { return PixelsShowing(*label, text); };
  EXPECT_TRUE(pixels("Donau\u00ADdampf") == pixels("Donau\u2010\ndampf"));
  EXPECT_TRUE(pixels("ab\u00ADcd") == pixels("abcd"));
}

// In a label 32 points wide at 30 points (an emoji picker's cell), each
// emoji sequence shows whole, never as "…", and in colour (the emoji face
// draws the family as a grey pictogram).
TEST_F(RendererTest, EmojiSequencesShowWholeInColourInANarrowLabel) {
  UsePango();
  if (HasFatalFailure()) return;

  auto label = AddView<Label>(window_, Rect(0, 0, 32, 32));
  label->setFont(graphics::Font{"Whitney-Book", 30});
  for (const auto& [emoji, colour] : kEmojiSequences) {
    SCOPED_TRACE(emoji);
    label->setText(emoji);
    const std::vector<text::LineFragment>& lines = label->currentLayout()->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].truncated);
    EXPECT_EQ(lines[0].range.length, label->attributedText().length());
    if (colour) {
      EXPECT_GT(ColouredPixels(Render(2), label->frame()), 50);
    }
  }
}

// Right-to-left text draws in reading order: an override reverses letters
// and mirrors brackets, a Hebrew paragraph sits at the right, and text that
// reads left to right draws as it does without the bidirectional step.
TEST_F(RendererTest, RightToLeftTextDrawsInReadingOrder) {
  UsePango();
  if (HasFatalFailure()) return;

  auto label = WindowLabel();
  auto pixels = [&](std::u16string_view text) { return PixelsShowing(*label, text::ToUtf8(text)); };
  struct Case {
    std::u16string with;
    std::u16string as;
  } cases[] = {
      {u"\u202E(ab]\u202C", u"[ba)"},
      // A right-to-left mark takes the line through the bidirectional step.
      {u"Hello (world) 42.\u200F", u"Hello (world) 42."},
      {u"ab\u200F\ncd 12", u"ab\ncd 12"},
  };
  for (const Case& c : cases) EXPECT_TRUE(pixels(c.with) == pixels(c.as)) << text::ToUtf8(c.as);

  label->setText("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");  // Hebrew "shalom"
  graphics::Image image = Render(1);
  int left = 0, right = 0;
  for (int y = 0; y < image.pixelHeight(); ++y) {
    for (int x = 0; x < image.pixelWidth(); ++x) {
      if (image.pixel(x, y).r < 128) ++(x < 50 ? left : right);
    }
  }
  EXPECT_EQ(left, 0);
  EXPECT_GT(right, 20);
}

// A pasted log of 20,000 lines draws only the lines at the clip, and they
// show as the same lines laid out alone would, at the top, the middle and
// the end of the text.
TEST_F(RendererTest, LongTextDrawsOnlyTheLinesAtTheClip) {
  auto layoutOf = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
    return std::make_unique<text::TextLayout>(text::AttributedString(s), text::TextLayoutOptions{},
                                              TextMeasurerInUse());
  };
  const int kLines = 20000;
  std::unique_ptr<text::TextLayout> all = layoutOf(0, kLines);
  ASSERT_EQ(all->lines().size(), static_cast<size_t>(kLines));
  const double lineHeight = all->lines()[1].rect.minY();
  ASSERT_GT(lineHeight, 0);
  const int shown = static_cast<int>(std::ceil(80 / lineHeight));
  auto draw = [&](const text::TextLayout& layout, double y, size_t* lines) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 80);
    cairo_t* cairo = cairo_create(surface);
    Canvas canvas(cairo, 1);
    canvas.drawText(layout, {0, y}, Rect(0, 0, 100, 80));
    *lines = canvas.textLinesDrawn();
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<uint8_t> pixels(data, data + cairo_image_surface_get_stride(surface) * 80);
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
    return pixels;
  };
  for (int first : {0, kLines / 2, kLines - shown}) {
    SCOPED_TRACE(first);
    size_t drawn = 0, alone = 0;
    std::vector<uint8_t> pixels = draw(*all, -all->lines()[static_cast<size_t>(first)].rect.minY(), &drawn);
    EXPECT_LE(drawn, static_cast<size_t>(shown) + 4);
    EXPECT_TRUE(pixels == draw(*layoutOf(first, first + shown), 0, &alone));
    EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), static_cast<long>(pixels.size())) << "ink";
  }
}

// A line of widthless direction runs (a mark after each right-to-left and
// left-to-right mark) drawn piece by piece, the pieces cut by controls or
// by alternating plain and bold: each piece looks only at the runs it
// meets, so the runs looked at stay near their number, not its square.
TEST_F(RendererTest, EachPieceOfALineLooksOnlyAtTheDirectionRunsItMeets) {
  constexpr int kPairs = 1000;
  text::Attributes bold;
  bold.font = graphics::Font{"Whitney-Bold", 15};
  for (bool byBold : {false, true}) {
    SCOPED_TRACE(byBold ? "bold" : "controls");
    text::AttributedString s;
    for (int i = 0; i < kPairs; ++i) {
      if (byBold) {
        s.append("\u200F\u0301");
        s.append("\u200E\u0301", bold);
      } else {
        s.append("\u200F\u0301\x01\u200E\u0301\x01");
      }
    }
    text::TextLayout layout(s, text::TextLayoutOptions{}, TextMeasurerInUse());
    ASSERT_EQ(layout.lines().size(), 1u);
    const size_t runs = layout.directionRuns(0).size();
    ASSERT_GE(runs, 2u * kPairs);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 80);
    cairo_t* cairo = cairo_create(surface);
    Canvas canvas(cairo, 1);
    canvas.drawText(layout, {0, 0}, Rect(0, 0, 100, 80));
    EXPECT_GE(canvas.textDirectionRunsVisited(), 2u * kPairs);
    EXPECT_LE(canvas.textDirectionRunsVisited(), 2 * runs);
    cairo_destroy(cairo);
    cairo_surface_destroy(surface);
  }
}

// Text ink stays inside the row it is drawn in: the 30 marks a letter
// keeps stack far above its line and show only inside the row, whichever
// kind of view draws them. Ordinary ink that stands out of a view's line box
// draws whole, as the text drawn without any clip: the marks over
// Vietnamese capitals, vocalised Arabic, marks below descenders in a
// username or a message row, and a colour emoji a little wider than its
// label in a picker's cell.
TEST_F(RendererTest, TextInkStaysInsideItsView) {
  UsePango();
  window_->setFrame(Rect(0, 0, 400, 240));
  const std::string pile = text::ToUtf8(u"a" + std::u16string(30, 0x0301));
  const graphics::Font font{"Whitney-Book", 15};
  auto row = AddView<TableViewCell>(window_, Rect(0, 120, 400, 80));
  const Rect frame(10, 25, 80, 30);  // in the row
  const Rect rowFrame = row->frame();
  struct Case {
    const char* name;
    std::function<std::shared_ptr<View>()> make;
    // For ordinary text: the layout the view shows and where its top left
    // sits in the window, drawn again without any clip.
    std::function<std::pair<std::shared_ptr<const text::TextLayout>, graphics::Point>()> unclipped;
  };
  auto label = [&](const std::string& text, const Rect& at, const graphics::Font& f, std::shared_ptr<View> parent) {
    auto view = AddView<Label>(parent, at);
    view->setFont(f);
    view->setText(text);
    return view;
  };
  std::shared_ptr<Label> shown;
  // A label as wide as the window, one line box high, in the row.
  auto ordinary = [&](std::string text) -> Case {
    return {"", [&, text] { return shown = label(text, Rect(10, 30, 380, 18), font, row); },
            [&] {
              auto layout = shown->currentLayout();
              const double spare = shown->bounds().size.height - layout->usedSize().height;
              return std::make_pair(layout, graphics::Point{rowFrame.minX() + 10, rowFrame.minY() + 30 + std::max(0.0, spare / 2)});
            }};
  };
  std::vector<Case> cases = {
      {"label", [&] { return label(pile, frame, font, row); }, nullptr},
      // Near the row's top edge, where an em around the view reaches out
      // of the row: only the row's own clip keeps the pile in.
      {"label at the row's top", [&] { return label(pile, Rect(10, 2, 80, 30), font, row); }, nullptr},
      {"rich label", [&] {
         auto view = AddView<RichLabel>(row, frame);
         view->setFont(font);
         view->setText(pile);
         return view;
       }, nullptr},
      {"text view", [&] {
         auto view = AddView<TextView>(row, frame);
         view->setFont(font);
         view->setText(pile);
         return view;
       }, nullptr},
      {"button", [&] {
         auto button = AddView<Button>(row, frame);
         button->setTitleFont(font);
         button->setTitleColor(Color::Black());
         button->setTitle(pile);
         return button;
       }, nullptr},
  };
  const char* scripts[][2] = {
      {"Vietnamese capitals", "\u1EAA\u1EA6\u1EA8 \u1ED6\u1ED2\u1ED4 \u1EB4\u1EB0\u1EB2 \u01FA \u1E2E \u1EC4\u1EC0 (VI\u1EC6T NAM)"},
      {"vocalised Arabic", "\u0628\u0650\u0633\u0652\u0645\u0650 \u0671\u0644\u0644\u0651\u064E\u0647\u0650 "
                           "\u0671\u0644\u0631\u0651\u064E\u062D\u0652\u0645\u064E\u0670\u0646\u0650 "
                           "\u0671\u0644\u0631\u0651\u064E\u062D\u0650\u064A\u0645\u0650"},
      {"marks below descenders", "g\u0330 y\u0324 a\u0323\u0323 p\u0327\u0328\u0331"},
      {"ordinary Latin", "The quick brown fox jumps over the lazy dog"},
  };
  for (const auto& [name, text] : scripts) {
    Case c = ordinary(text);
    c.name = name;
    cases.push_back(c);
  }
  // A picker's cell: a 30-point colour emoji in a 32-point label, no row.
  cases.push_back({"emoji cell", [&] {
                     auto cell = AddView<CollectionViewCell>(window_, Rect(20, 20, 32, 32));
                     shown = label("\xF0\x9F\x98\x80", Rect(0, 0, 32, 32), {"Whitney-Book", 30}, cell);
                     return cell;
                   },
                   [&] {
                     auto layout = shown->currentLayout();
                     const double spare = 32 - layout->usedSize().height;
                     return std::make_pair(layout, graphics::Point{20, 20 + std::max(0.0, spare / 2)});
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<View> view = c.make();
    graphics::Image image = Render(1);
    if (!c.unclipped) {
      int inside = 0, outside = 0;
      for (int y = 0; y < image.pixelHeight(); ++y) {
        for (int x = 0; x < image.pixelWidth(); ++x) {
          if (image.pixel(x, y) == Opaque(Color::White())) continue;
          (rowFrame.contains({x + 0.5, y + 0.5}) ? inside : outside)++;
        }
      }
      EXPECT_GT(inside, 0);
      EXPECT_EQ(outside, 0);
    } else {
      auto [layout, origin] = c.unclipped();
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.pixelWidth(), image.pixelHeight());
      cairo_t* cairo = cairo_create(surface);
      Canvas canvas(cairo, 1);
      canvas.fillRect(Rect(0, 0, image.pixelWidth(), image.pixelHeight()), Color::White());
      canvas.drawText(*layout, origin, Rect(-1000, -1000, 3000, 3000));
      cairo_surface_flush(surface);
      const unsigned char* data = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      int inked = 0, differ = 0;
      for (int y = 0; y < image.pixelHeight(); ++y) {
        for (int x = 0; x < image.pixelWidth(); ++x) {
          const uint32_t want = *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x);
          const graphics::Rgba8 got = image.pixel(x, y);
          const graphics::Rgba8 expected{static_cast<uint8_t>(want >> 16), static_cast<uint8_t>(want >> 8),
                                         static_cast<uint8_t>(want), static_cast<uint8_t>(want >> 24)};
          if (!(expected == Opaque(Color::White()))) ++inked;
          if (!(got == expected)) ++differ;
        }
      }
      cairo_destroy(cairo);
      cairo_surface_destroy(surface);
      EXPECT_GT(inked, 0);
      EXPECT_EQ(differ, 0) << "of " << inked << " inked";
    }
    view->removeFromSuperview();
  }
}

// The route button shows its glyph in its tint, inside its bounds.
TEST_F(RendererTest, RoutePickerDrawsItsGlyphInItsTint) {
  auto picker = AddView<RoutePickerView>(window_, Rect(20, 20, 30, 30));
  for (const Color& tint : {kRed, kBlue}) {
    picker->setTintColor(tint);
    graphics::Image image = Render(2);
    int inked = 0, outside = 0;
    for (int y = 0; y < image.pixelHeight(); ++y) {
      for (int x = 0; x < image.pixelWidth(); ++x) {
        if (image.pixel(x, y) == Opaque(Color::White())) continue;
        const bool inBounds = x >= 40 && x < 100 && y >= 40 && y < 100;
        if (!inBounds) ++outside;
        if (image.pixel(x, y) == Opaque(tint)) ++inked;
      }
    }
    EXPECT_GT(inked, 100);
    EXPECT_EQ(outside, 0);
  }
}

TEST_F(RendererTest, ScrollOffsetProgressBlurAndCaretDrawWhereTheySay) {
  // Content scrolled up by 20: the red band at content y 20..30 shows at 0..10.
  auto scroll = AddView<ScrollView>(window_, Rect(0, 0, 100, 30));
  scroll->setContentSize({100, 200});
  scroll->setClipsToBounds(true);
  auto band = AddView(scroll, Rect(0, 20, 100, 10));
  band->setBackgroundColor(kRed);
  scroll->setContentOffset({0, 20});

  auto bar = AddView<ProgressView>(window_, Rect(0, 40, 100, 4));
  bar->setProgress(0.25f);
  bar->setTrackTintColor(kGreen);
  bar->setProgressTintColor(kBlue);

  auto blur = Make<VisualEffectView>(VisualEffect::Blur(BlurStyle::kDark));
  blur->setFrame(Rect(0, 50, 50, 30));
  window_->addSubview(blur);

  auto text = AddView<TextView>(window_, Rect(50, 50, 50, 30));
  text->setTintColor(kRed);
  text->setFont({"System", 10});
  ASSERT_TRUE(text->becomeFirstResponder());
  Rect caret = text->caretRect();

  graphics::Image image = Render(2);
  EXPECT_EQ(At(image, 50, 5), Opaque(kRed));
  EXPECT_EQ(At(image, 50, 25), Opaque(Color::White()));
  EXPECT_EQ(At(image, 10, 42), Opaque(kBlue));
  EXPECT_EQ(At(image, 60, 42), Opaque(kGreen));
  graphics::Rgba8 dark = At(image, 25, 65);
  EXPECT_LT(dark.r, 100) << "darker than the white behind";
  EXPECT_GT(dark.r, 0) << "but translucent";
  EXPECT_EQ(At(image, 50 + caret.midX(), 50 + caret.midY()), Opaque(kRed));
  text->resignFirstResponder();
  EXPECT_EQ(At(Render(2), 50 + caret.midX(), 50 + caret.midY()), Opaque(Color::White()));
}

}  // namespace
}  // namespace ui
