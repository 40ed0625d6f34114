// The chat's label: the factories' looks, the text setter's two forms and
// the flexbox node marked for measuring after each change.
#include "chat/views/label.h"

#include <gtest/gtest.h>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "platform/ui/flex_layout.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using graphics::Color;
using text::LineBreakMode;
using text::TextAlignment;

// Adds no members of its own; only the layout test below uses the fixture's window_.
class CVNLabelTest : public ChatFixture {};

// Each factory overload fills the arguments it omits: 0 lines, left alignment, word wrap, and a
// clear text colour when only the font is given. Every label from any overload has a clear
// background and ignores touches.
TEST_F(CVNLabelTest, Factories) {
  const graphics::Font font = primaryFontOfSize(12);
  const Color red{1, 0, 0, 1};
  // One case pairs the label built by one overload with the values it should report back.
  struct Case {
    const char* name;
    std::shared_ptr<CVNLabel> label;
    Color color;
    int lines;
    TextAlignment alignment;
    LineBreakMode mode;
  };
  const std::vector<Case> cases = {
      {"all five", CVNLabel::newWithFont(font, red, 2, TextAlignment::kCenter, LineBreakMode::kTruncateTail), red, 2,
       TextAlignment::kCenter, LineBreakMode::kTruncateTail},
      {"alignment", CVNLabel::newWithFont(font, red, 3, TextAlignment::kRight), red, 3, TextAlignment::kRight,
       LineBreakMode::kWordWrap},
      {"break mode", CVNLabel::newWithFont(font, red, 1, LineBreakMode::kClip), red, 1, TextAlignment::kLeft,
       LineBreakMode::kClip},
      {"lines", CVNLabel::newWithFont(font, red, 4), red, 4, TextAlignment::kLeft, LineBreakMode::kWordWrap},
      {"colour", CVNLabel::newWithFont(font, red), red, 0, TextAlignment::kLeft, LineBreakMode::kWordWrap},
      {"font only", CVNLabel::newWithFont(font), Color::Clear(), 0, TextAlignment::kLeft, LineBreakMode::kWordWrap},
  };
  // SCOPED_TRACE tags any failure with the case name, since the loop reuses the same assertions
  // for all six labels.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.label->className(), "CVNLabel");
    EXPECT_EQ(c.label->font(), font);
    EXPECT_EQ(c.label->textColor(), c.color);
    EXPECT_EQ(c.label->numberOfLines(), c.lines);
    EXPECT_EQ(c.label->textAlignment(), c.alignment);
    EXPECT_EQ(c.label->lineBreakMode(), c.mode);
    EXPECT_EQ(c.label->backgroundColor(), Color::Clear());
    EXPECT_FALSE(c.label->isUserInteractionEnabled());
  }
}

// setText takes a plain string as text without attributes and renders any other value, such as an
// array of nodes; an empty Value clears it.
TEST_F(CVNLabelTest, TextIsPlainForStringsAndRenderedOtherwise) {
  auto label = CVNLabel::newWithFont(primaryFontOfSize(12), Color::Black());
  label->setText(foundation::Value("plain"));
  EXPECT_EQ(label->text(), "plain");
  // A plain string carries no attributes, even at its first character.
  EXPECT_TRUE(label->attributedText().attributesAt(0).empty());

  // Options nil: a link without a colour of its own shows the default text colour.
  label->setText(Json(R"([{"type":"link","target":"https://a.example","content":[{"type":"text","content":"go"}]}])"));
  // Only the link's inner content becomes the text; its target is not shown.
  EXPECT_EQ(label->text(), "go");
  // The rendered link is not coloured with the label's black text colour.
  EXPECT_EQ(label->attributedText().attributesAt(0).foregroundColor, primary400Color());

  // An empty Value reads as no text, not as a failed render.
  label->setText(foundation::Value());
  EXPECT_EQ(label->text(), "");
}

// setText in both forms and setAttributedText each mark the label's flex node dirty, and the next
// layout pass re-measures it and clears the flag.
TEST_F(CVNLabelTest, EveryTextChangeMarksTheLayoutForMeasuring) {
  auto container = AddView(window_, {0, 0, 300, 400});
  // kFlexStart stops the child from stretching to the container's 300-point width, so the label's
  // width follows its measured text.
  container->configureLayout([](ui::FlexLayout& layout) { layout.setAlignItems(flex::Align::kFlexStart); });
  auto label = CVNLabel::newWithFont(primaryFontOfSize(10), Color::Black());
  // An empty configure block gives the label a flex node with default settings, which is enough
  // for it to be measured.
  label->configureLayout([](ui::FlexLayout&) {});
  container->addSubview(label);
  container->flexLayout().applyLayout(true);
  // Width with no text, the baseline the later widths are compared against.
  const double empty = label->frame().size.width;

  label->setText(foundation::Value("four"));
  // Dirty straight after the setter, before any layout pass has run.
  EXPECT_TRUE(label->flexLayout().isDirty());
  container->flexLayout().applyLayout(true);
  EXPECT_FALSE(label->flexLayout().isDirty());
  EXPECT_GT(label->frame().size.width, empty);
  const double four = label->frame().size.width;

  label->setText(Json(R"([{"type":"text","content":"four and more"}])"));
  EXPECT_TRUE(label->flexLayout().isDirty());
  container->flexLayout().applyLayout(true);
  EXPECT_GT(label->frame().size.width, four);

  // "x" is shorter than "four", so a width below that of "four" shows the new text was measured,
  // not just the flag set.
  label->setAttributedText(text::AttributedString("x"));
  EXPECT_TRUE(label->flexLayout().isDirty());
  container->flexLayout().applyLayout(true);
  EXPECT_LT(label->frame().size.width, four);
}

}  // namespace
}  // namespace cvn
