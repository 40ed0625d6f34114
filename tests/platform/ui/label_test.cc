/*
 * Checks how Label measures, lays out and draws text and how it caches its layouts. It uses a
 * fixed-metric measurer that counts each measuring pass, so tests can see when a layout is reused.
 * The fixture sets the main screen to scale 2 and installs that measurer. MakeLabel builds a
 * 10-point label with the given text and line limit. Tests compare sizes, the attributes the
 * label's layout keeps, rendered ink rows, measuring counts and flexbox frames.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/attributed_string.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/label.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/tap_recognizer.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Font;
using graphics::Point;
using graphics::Rect;
using graphics::Size;
using namespace std::chrono_literals;

// Fixed metrics that count the runs measured.
class CountingMeasurer : public text::FixedMetricMeasurer {
 public:
  // Counts each advances call before passing it on; runs is the number the caching tests compare.
  std::vector<double> advances(std::u16string_view text, const Font& font) override {
    ++runs;
    return FixedMetricMeasurer::advances(text, font);
  }
  int runs = 0;
};

// Labels at 10 points: a character 5 wide, a space 2.5, lines 12 high; a
// screen of scale 2 keeps the halves exact.
class LabelViewTest : public UiFixture {
 protected:
  LabelViewTest() {
    Screen::Main().setScale(2);
    SetTextMeasurer(measurer_);
  }

  std::shared_ptr<Label> MakeLabel(const std::string& text, int lines = 1) {
    auto label = Make<Label>();
    label->setFont({"Body", 10});
    label->setNumberOfLines(lines);
    label->setText(text);
    return label;
  }

  std::shared_ptr<CountingMeasurer> measurer_ = std::make_shared<CountingMeasurer>();
};

TEST_F(LabelViewTest, SizeThatFitsWrapsWithinTheWidth) {
  auto label = MakeLabel("aaa bbb ccc", 0);
  // At 10 points a letter is 5 wide and a space 2.5, so the whole text is 45 + 5 = 50. At 35, "aaa
  // bbb" (32.5) fits and "ccc" wraps to a second line. At 20, each 15-wide word takes its own
  // line, giving three lines of 12.
  EXPECT_EQ(label->sizeThatFits({0, 0}), (Size{50, 12}));  // no limit
  EXPECT_EQ(label->sizeThatFits({35, 0}), (Size{32.5, 24}));
  EXPECT_EQ(label->sizeThatFits({20, 0}), (Size{15, 36}));

  label->setNumberOfLines(1);
  label->setLineBreakMode(text::LineBreakMode::kTruncateTail);
  EXPECT_EQ(label->sizeThatFits({40, 0}), (Size{37.5, 12}));
  EXPECT_TRUE(label->textLayout(40)->lines()[0].truncated);

  // Rounded up to the screen's pixels.
  Screen::Main().setScale(3);
  label->setText("aaa bbb");
  // "aaa bbb" is 32.5 points, which is 97.5 pixels at scale 3, rounded up to 98.
  EXPECT_EQ(label->sizeThatFits({0, 0}).width, 98.0 / 3);
}

TEST_F(LabelViewTest, DrawsOnlyItsOwnKindsAndTakesNoTouches) {
  text::Attributes rich;
  rich.highlight = std::make_shared<text::Highlight>();
  rich.backgroundBorder = text::BackgroundBorder{graphics::Color::Black(), 2};
  text::Attachment box;
  box.size = {40, 40};
  rich.attachment = box;
  rich.underline = text::Decoration{};
  rich.foregroundColor = graphics::Color::White();
  text::AttributedString s("a");
  s.append("\xEF\xBF\xBC", rich);

  auto label = MakeLabel("");
  label->setAttributedText(s);
  std::shared_ptr<const text::TextLayout> layout = label->textLayout(100);
  // The layout keeps underline and foreground colour but drops highlight, background border and
  // attachment, so no attachment frames are laid out.
  const text::Attributes& shown = layout->text().attributesAt(1);
  EXPECT_TRUE(shown.underline);
  EXPECT_TRUE(shown.foregroundColor);
  EXPECT_FALSE(shown.highlight);
  EXPECT_FALSE(shown.backgroundBorder);
  EXPECT_TRUE(layout->attachmentFrames().empty());
  EXPECT_EQ(label->sizeThatFits({0, 0}), (Size{10, 12}));  // the U+FFFC as a character
  EXPECT_EQ(label->attributedText(), s);                   // kept whole

  // Taps go to the view behind it.
  auto parent = AddView(window_, Rect(0, 0, 200, 100));
  int taps = 0;
  parent->addGestureRecognizer(Make<TapRecognizer>([&](GestureRecognizer&) { ++taps; }));
  label->setFrame(Rect(0, 0, 100, 20));
  parent->addSubview(label);
  EXPECT_EQ(window_->hitTest({5, 5}), parent);
  touches_.tap({5, 5});
  EXPECT_EQ(taps, 1);
}

TEST_F(LabelViewTest, TextShorterThanTheBoundsIsDrawnInTheirMiddle) {
  // The first and last rows with ink, in pixels.
  auto inkRows = [](const graphics::Image& image) {
    int first = -1, last = -1;
    for (int y = 0; y < image.pixelHeight(); ++y) {
      for (int x = 0; x < image.pixelWidth(); ++x) {
        if (image.pixel(x, y).a == 0) continue;
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
    return std::pair{first, last};
  };
  auto label = MakeLabel("HHH");
  label->setTextColor(graphics::Color::Black());
  label->setFrame(Rect(0, 0, 40, 12));
  auto fitted = RenderView(*label, 2);
  label->setFrame(Rect(0, 0, 40, 52));
  auto tall = RenderView(*label, 2);
  ASSERT_TRUE(fitted && tall);
  auto [fittedTop, fittedBottom] = inkRows(*fitted);
  auto [tallTop, tallBottom] = inkRows(*tall);
  ASSERT_GE(fittedTop, 0);
  // 40 spare points: the line moves 20 points (40 pixels) down.
  EXPECT_EQ(tallTop, fittedTop + 40);
  EXPECT_EQ(tallBottom, fittedBottom + 40);
}

TEST_F(LabelViewTest, LayoutIsKeptPerWidthUntilAnythingChanges) {
  auto label = MakeLabel("aaa bbb ccc", 0);
  // The cache keeps one layout per width: 35 is measured once and reused by the later sizeThatFits
  // and textLayout calls. Width 20 costs one more run, and returning to 35 costs none.
  label->sizeThatFits({35, 0});
  EXPECT_EQ(measurer_->runs, 1);
  label->sizeThatFits({35, 0});
  label->textLayout(35);
  EXPECT_EQ(measurer_->runs, 1);
  label->sizeThatFits({20, 0});
  label->sizeThatFits({35, 0});
  EXPECT_EQ(measurer_->runs, 2);

  // Each change drops every width.
  int before = measurer_->runs;
  label->setText("other");
  label->sizeThatFits({35, 0});
  label->setFont({"Body", 20});
  label->sizeThatFits({35, 0});
  label->setNumberOfLines(2);
  label->sizeThatFits({35, 0});
  label->setTextAlignment(text::TextAlignment::kCenter);
  label->sizeThatFits({35, 0});
  label->setLineBreakMode(text::LineBreakMode::kCharWrap);
  label->sizeThatFits({35, 0});
  // Each of the five setters drops the cached layouts, so each following measurement is one new
  // run.
  EXPECT_EQ(measurer_->runs, before + 5);
  // At 20 points a character is 10 wide; with character wrapping in 35, "oth" (30) fills a line
  // and "er" goes to the next, giving two 24-point lines.
  EXPECT_EQ(label->sizeThatFits({35, 0}), (Size{30, 48}));  // "oth" / "er" at 20 points

  // So does another measurer.
  auto second = std::make_shared<CountingMeasurer>();
  SetTextMeasurer(second);
  label->sizeThatFits({35, 0});
  EXPECT_EQ(second->runs, 1);
}

// A cell 200 wide whose column holds a label and a fixed view below it:
// Yoga sizes the label through its layout, measured once per change.
TEST_F(LabelViewTest, InAFlexboxCellMeasuredAgainOnlyAfterAChange) {
  auto cell = Make<View>();
  cell->setFrame(Rect(0, 0, 200, 0));
  cell->configureLayout([](FlexLayout& l) { l.setPadding(flex::Edge::kAll, 10); });
  auto label = MakeLabel("aaaa bbbb cccc dddd eeee", 0);
  // An empty configuration puts the label in flex layout with default settings, and the column
  // stretches it to 180: the cell's 200 less 10 padding on each side.
  label->configureLayout({});
  cell->addSubview(label);
  auto below = Make<View>();
  below->configureLayout([](FlexLayout& l) { l.setHeight(5); });
  cell->addSubview(below);

  cell->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  // The text is 20 letters (100) and 4 spaces (10), 110 in all, so it fits on one 12-point line
  // and below starts at 10 + 12.
  EXPECT_EQ(label->frame(), Rect(10, 10, 180, 12));  // stretched across the column
  EXPECT_EQ(below->frame().origin.y, 22);
  int measured = measurer_->runs;
  EXPECT_GT(measured, 0);

  cell->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  cell->setFrame(Rect(0, 0, 200, 500));
  cell->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  EXPECT_EQ(measurer_->runs, measured);

  label->setText("aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk");
  cell->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  EXPECT_GT(measurer_->runs, measured);
  EXPECT_EQ(label->frame(), Rect(10, 10, 180, 24));
  // Eleven words make 245 points, two lines in 180. That gives a height of 24, below at 10 + 24,
  // and the cell at 10 + 24 + 5 + 10 = 49.
  EXPECT_EQ(below->frame().origin.y, 34);
  EXPECT_EQ(cell->frame().size.height, 49);

  measured = measurer_->runs;
  label->setFont({"Body", 20});
  cell->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  EXPECT_GT(measurer_->runs, measured);
  // At 20 points a word is 40 wide and a space 5: four words take 175 and five would need 220, so
  // the eleven words make three lines of 24.
  EXPECT_EQ(label->frame().size.height, 3 * 24);
}

}  // namespace
}  // namespace ui
