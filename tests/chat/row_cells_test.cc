// The separator, system-message and chat-edge rows, and the separator's
// pill button.
#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "app/theme/fonts.h"
#include "chat/cells/custom_message_cell.h"
#include "chat/cells/separator_cell.h"
#include "chat/cells/system_message_cell.h"
#include "chat/content/text_highlight.h"
#include "chat/images/chat_assets.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/screen.h"
#include "platform/ui/script/converters.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using foundation::Value;

// The colours are held as doubles because script values carry numbers; the checks convert them
// with ui::script::ToColor rather than spelling the colour out.
constexpr double kGreen = 4278255360.0;   // opaque green as a script colour
constexpr double kBlue = 4278190335.0;    // opaque blue

// Puts `cell` in the window at its fitting size.
template <class Cell>
void Place(ui::Window& window, const std::shared_ptr<Cell>& cell) {
  // A height of 0 lets the cell choose its own height for the fixed width of 320.
  const graphics::Size size = cell->sizeThatFits({320, 0});
  cell->setFrame({0, 0, size.width, size.height});
  window.addSubview(cell);
  // Laying out here gives the subviews their frames before the tests hit-test or measure them.
  window.layoutIfNeeded();
}

graphics::Point CentreInWindow(const ui::View& view) {
  // Converting to a null view gives window coordinates, which is where the touches are sent.
  const graphics::Rect rect = view.convertRectTo(view.bounds(), nullptr);
  return {rect.midX(), rect.midY()};
}

class SeparatorCellTest : public ChatFixture {
 protected:
  // gtest builds a new fixture for each test, so every test starts with a fresh cell.
  std::shared_ptr<CVNSeparatorTableViewCell> cell_ = CVNTableViewCell::init<CVNSeparatorTableViewCell>();
};

TEST_F(SeparatorCellTest, TitleBetweenLinesWhenNoButtonKeys) {
  // An absent value, a JSON null and an empty dictionary all mean no button; the same cell is
  // reused across the cases, so each setText must restore the plain title.
  for (const Value& button : {Value(), Json("null"), Json("{}")}) {
    SCOPED_TRACE(button.toJsonText());
    cell_->setText("Today", button, kRed);
    EXPECT_FALSE(cell_->normalSeparatorContent()->isHidden());
    EXPECT_TRUE(cell_->normalSeparatorContent()->flexLayout().isIncludedInLayout());
    EXPECT_TRUE(cell_->button()->isHidden());
    EXPECT_FALSE(cell_->button()->flexLayout().isIncludedInLayout());
    EXPECT_EQ(cell_->titleLabel()->text(), "Today");
    EXPECT_EQ(cell_->titleLabel()->textColor(), kRed);
    // Both lines use the title colour at 0.2 alpha.
    EXPECT_EQ(cell_->separatorLeft()->backgroundColor(), kRed.withAlpha(0.2f));
    EXPECT_EQ(cell_->separatorRight()->backgroundColor(), kRed.withAlpha(0.2f));
  }
  const graphics::Size size = cell_->sizeThatFits({320, 0});
  const graphics::Rect title = cell_->titleLabel()->frame();
  // The row is 12 points taller than the title.
  EXPECT_NEAR(size.height, 12 + title.size.height, 0.01);
  // The lines share what the title leaves, 9 points from each side.
  EXPECT_EQ(cell_->separatorLeft()->frame().origin.x, 9);
  EXPECT_NEAR(cell_->separatorLeft()->frame().maxX() + 9, title.origin.x, 0.01);
  EXPECT_NEAR(cell_->separatorRight()->frame().maxX(), 320 - 9, 0.01);
  EXPECT_EQ(cell_->separatorLeft()->frame().size.height, 1);
}

TEST_F(SeparatorCellTest, ButtonKeepsItsActionAndColoursAndTakesTheRowText) {
  NotificationSpy spy;
  Value button = Json(R"({"action":{"type":"jump","id":"m9"},"text":"not this","borderColor":4278255360,
                          "backgroundColor":4278190335})");
  // The pill's title is the row's text argument, not the button's own "text" key, which is
  // ignored.
  cell_->setText("Jump to present", button, kRed);
  EXPECT_TRUE(cell_->normalSeparatorContent()->isHidden());
  EXPECT_FALSE(cell_->button()->isHidden());
  const auto& pill = *cell_->button();
  EXPECT_EQ(pill.title(ui::Button::kStateNormal), "Jump to present");
  EXPECT_EQ(pill.titleColor(ui::Button::kStateNormal), kRed);
  // Pressing the pill shows its title at half alpha.
  EXPECT_EQ(pill.titleColor(ui::Button::kStateHighlighted), kRed.withAlpha(0.5f));
  EXPECT_EQ(pill.titleFont(), primarySemiboldFontOfSize(12));
  EXPECT_EQ(pill.layer().borderWidth(), 1);
  EXPECT_EQ(pill.layer().cornerRadius(), 2);
  EXPECT_EQ(pill.layer().borderColor(), ui::script::ToColor(Value(kGreen)));
  EXPECT_EQ(pill.backgroundColor(), ui::script::ToColor(Value(kBlue)));
  EXPECT_EQ(pill.action(), Json(R"({"type":"jump","id":"m9"})"));
  // The row's dictionary stays as the script sent it.
  EXPECT_EQ(button["text"], Value("not this"));

  Place(*window_, cell_);
  // The row's height is the 26-point pill plus the same 12 points a plain title row adds.
  EXPECT_EQ(cell_->sizeThatFits({320, 0}).height, 26 + 12);
  // The pill is inset 9 points on each side, so it is 302 points wide at y 0.
  EXPECT_EQ(pill.frame(), (graphics::Rect{9, 0, 320 - 18, 26}));
  const graphics::Point centre = CentreInWindow(pill);
  // Pressing shows the highlighted colour; releasing inside the pill posts exactly one
  // didTapSeparator, carrying the action as its object.
  touches_.down(centre);
  EXPECT_EQ(pill.currentTitleColor(), kRed.withAlpha(0.5f));
  touches_.up();
  auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "didTapSeparator");
  EXPECT_EQ(posted[0].object, Json(R"({"type":"jump","id":"m9"})"));
}

TEST_F(SeparatorCellTest, ReusedCellLosesTheBorderAndFill) {
  cell_->setText("A", Json(R"({"action":1,"borderColor":4278255360,"backgroundColor":4278190335})"), kRed);
  // The second call has no colour keys, so the border width, corner radius and fill must go back
  // to their defaults instead of keeping the first row's values.
  cell_->setText("B", Json(R"({"action":2})"), kRed);
  const auto& pill = *cell_->button();
  EXPECT_EQ(pill.layer().borderWidth(), 0);
  EXPECT_EQ(pill.layer().cornerRadius(), 0);
  EXPECT_EQ(pill.backgroundColor(), graphics::Color::Clear());
  EXPECT_EQ(pill.action(), Value(2));
  EXPECT_EQ(pill.title(ui::Button::kStateNormal), "B");
}

// A title whose marks reach below its line box (a tilde under g, a diaeresis
// under y, a kasra under the last meem) draws them whole between two rows:
// every pixel the title inks when drawn with no clip at all shows in the
// window, and a Latin title keeps the row's height.
TEST_F(SeparatorCellTest, MarksBelowTheTitleDrawWholeBetweenTwoRows) {
  // UsePango reports its problems as a fatal failure; returning here stops the test from rendering
  // without it.
  UsePango();
  if (HasFatalFailure()) return;
  window_->setFrame({0, 0, 320, 120});
  window_->setBackgroundColor(graphics::Color::White());
  const graphics::Color black = graphics::Color::Black();
  // Titles whose ink stays in their line box keep the row as high as it.
  for (const char* title : {"Today", "Yesterday", "H\u00F4m nay", "VI\u1EC6T NAM"}) {
    SCOPED_TRACE(title);
    cell_->setText(title, Value(), black);
    const double height = cell_->sizeThatFits({320, 0}).height;
    EXPECT_NEAR(height, 12 + cell_->titleLabel()->frame().size.height, 0.01);
  }

  cell_->setText("VI\u1EC6T g\u0330y\u0324 \u0628\u0650\u0633\u0652\u0645\u0650 \u0627\u0644\u0644\u0651\u064E\u0647\u0650",
                 Value(), black);
  // The rows around it are opaque, as the list's cells are.
  auto above = ui::Make<ui::TableViewCell>();
  above->setBackgroundColor(graphics::Color::White());
  above->setFrame({0, 0, 320, 30});
  window_->addSubview(above);
  const graphics::Size size = cell_->sizeThatFits({320, 0});
  cell_->setFrame({0, 30, size.width, size.height});
  window_->addSubview(cell_);
  // The row below is added after the cell, so it paints over any ink the cell leaves below its own
  // frame; the pixel check below fails if such ink is hidden.
  auto below = ui::Make<ui::TableViewCell>();
  below->setBackgroundColor(graphics::Color::White());
  // The row below fills the rest of the 120-point window.
  below->setFrame({0, cell_->frame().maxY(), 320, 120 - cell_->frame().maxY()});
  window_->addSubview(below);
  window_->layoutIfNeeded();

  std::string error;
  // At the screen's scale, where rows end on whole pixels.
  const double scale = ui::Screen::Main().scale();
  // The window is rendered at the screen's scale, so the reference drawing below uses the same
  // pixel grid.
  std::optional<graphics::Image> image = ui::RenderView(*window_, scale, &error);
  ASSERT_TRUE(image) << error;

  // The title alone, drawn where the label draws it, with no clip.
  const auto& title = *cell_->titleLabel();
  auto layout = title.currentLayout();
  const graphics::Rect at = title.convertRectTo(title.bounds(), nullptr);
  // spare is the label's height minus the text's used height; half of it offsets the text the way
  // the label positions it, and max keeps overflowing text from being moved up.
  const double spare = at.size.height - layout->usedSize().height;
  // The reference surface has the same pixel size as the render, is filled white, and has the
  // title drawn with a huge clip so nothing is cut.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->pixelWidth(), image->pixelHeight());
  cairo_t* cairo = cairo_create(surface);
  cairo_scale(cairo, scale, scale);
  ui::Canvas canvas(cairo, scale);
  canvas.fillRect({0, 0, 320, 120}, graphics::Color::White());
  canvas.drawText(*layout, {at.minX(), at.minY() + std::max(0.0, spare / 2)}, {-1000, -1000, 3000, 3000});
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  int below_line_box = 0, missing = 0;
  for (int y = 0; y < image->pixelHeight(); ++y) {
    // Every row of pixels is scanned, but only the columns under the title's frame.
    for (int x = static_cast<int>(at.minX() * scale); x < static_cast<int>(at.maxX() * scale); ++x) {
      const uint32_t want = *reinterpret_cast<const uint32_t*>(data + y * stride + 4 * x);
      // Pixels still at the opaque white fill have every bit set in cairo's ARGB32 format; they
      // are not ink and are skipped.
      if (want == 0xFFFFFFFFu) continue;
      // Counts inked pixels at or below the label's bottom edge, which are the marks that reach
      // out of the line box.
      if (y >= at.maxY() * scale) ++below_line_box;
      const graphics::Rgba8 got = image->pixel(x, y);
      // cairo's ARGB32 keeps alpha in the top byte, then red, green and blue; they are unpacked
      // here into Rgba8 order.
      const graphics::Rgba8 expected{static_cast<uint8_t>(want >> 16), static_cast<uint8_t>(want >> 8),
                                     static_cast<uint8_t>(want), static_cast<uint8_t>(want >> 24)};
      if (!(got == expected)) ++missing;
    }
  }
  cairo_destroy(cairo);
  cairo_surface_destroy(surface);
  // A positive count shows the title really does reach below its line box, and zero missing means
  // every inked pixel also appears in the window.
  EXPECT_GT(below_line_box, 0);
  EXPECT_EQ(missing, 0) << "of " << below_line_box << " inked below the line box";
}

class SeparatorButtonTest : public ChatFixture {};

TEST_F(SeparatorButtonTest, SetupWithoutColoursIsPlain) {
  auto button = CVNSeparatorButton::make();
  // With no colours, setup leaves no border and a clear fill, and a null action stays null.
  button->setup(Json(R"({"text":"Show","action":null})"), std::nullopt);
  EXPECT_EQ(button->title(ui::Button::kStateNormal), "Show");
  EXPECT_EQ(button->layer().borderWidth(), 0);
  EXPECT_EQ(button->backgroundColor(), graphics::Color::Clear());
  EXPECT_TRUE(button->action().isNull());
}

class SystemMessageCellTest : public ChatFixture {
 protected:
  // Registering the chat assets lets ImageNamed resolve the icon names in the checks.
  SystemMessageCellTest() { RegisterChatAssets(); }

  // The content is stored as an AttributedString wrapped in a Value, not as a JSON string, which
  // is the form setMessage is given here.
  Value Message(const std::string& json, const std::string& content = "Ada joined.") {
    Value message = Json(json);
    message.dictionary()->set("content", Value(std::make_shared<text::AttributedString>(content)));
    return message;
  }

  std::shared_ptr<CVNSystemMessageTableViewCell> cell_ = CVNTableViewCell::init<CVNSystemMessageTableViewCell>();
};

TEST_F(SystemMessageCellTest, IconByType) {
  struct Case {
    const char* json;
    const char* icon;
  } cases[] = {
      {R"({"type":1})", "ic_group_join_18px"},
      {R"({"type":2})", "ic_group_leave_18px"},
      {R"({"type":3})", "ic_group_call_started_18px"},
      {R"({"type":3,"missed":true})", "ic_group_call_missed_18px"},
      {R"({"type":3,"missed":false})", "ic_group_call_started_18px"},
      {R"({"type":4})", "ic_group_edit_18px"},
      {R"({"type":5})", "ic_group_edit_18px"},
      {R"({"type":6})", "icon-pinned-message"},
      {R"({"type":7})", "ic_group_join_18px"},
      {R"({"type":8})", "ic_group_edit_18px"},
      {R"({"type":"1"})", "ic_group_edit_18px"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The static name lookup and the icon shown by the cell must agree for each case.
    EXPECT_EQ(CVNSystemMessageTableViewCell::iconNameForMessage(Json(c.json)), c.icon);
    cell_->setMessage(Message(c.json));
    EXPECT_EQ(cell_->iconView()->image(), image::ImageNamed(c.icon));
  }
}

TEST_F(SystemMessageCellTest, ActionLinkAndTimestamp) {
  NotificationSpy spy;
  Value message = Message(R"({"type":1,"action":{"content":"#general","color":4278255360,"channelId":"c9"},
                              "timestamp":"Today at 9:00","timestampColor":4278190335})");
  cell_->setMessage(message);
  const auto& label = cell_->messageLabel();
  const text::AttributedString& shown = label->attributedText();
  // The shown text is the content, a space, the action's content, a space, then the timestamp.
  EXPECT_EQ(shown.utf8(), "Ada joined. #general Today at 9:00");
  // "Ada joined. " is 12 characters long, so index 12 is the "#" that starts the link.
  const text::Attributes& link = shown.attributesAt(12);
  EXPECT_EQ(link.foregroundColor, ui::script::ToColor(Value(kGreen)));
  EXPECT_EQ(link.font, primaryFontOfSize(15));
  auto highlight = std::dynamic_pointer_cast<const CVNTextHighlight>(link.highlight);
  ASSERT_TRUE(highlight);
  EXPECT_EQ(highlight->notificationName(), "didTapChannel");
  // The link's object carries only the channelId, not the rest of the action.
  EXPECT_EQ(highlight->object(), Json(R"({"channelId":"c9"})"));
  // The last character belongs to the timestamp, which has its own colour, a 12-point regular font
  // and no highlight.
  const text::Attributes& time = shown.attributesAt(shown.length() - 1);
  EXPECT_EQ(time.foregroundColor, ui::script::ToColor(Value(kBlue)));
  EXPECT_EQ(time.font, primaryRegularFontOfSize(12));
  EXPECT_FALSE(time.highlight);

  Place(*window_, cell_);
  // The label starts at x 31: the 9-point margin, the 18-point icon and a 4-point gap.
  EXPECT_EQ(label->frame().origin.x, 9 + 18 + 4);
  EXPECT_EQ(label->frame().origin.y, 12);
  EXPECT_EQ(cell_->iconView()->frame(), (graphics::Rect{9, 13, 18, 18}));
  // The range of 8 characters from index 12 is exactly "#general"; tapping the centre of its first
  // rect must post the channel tap once.
  auto rects = label->currentLayout()->rectsForRange({12, 8});
  ASSERT_FALSE(rects.empty());
  const graphics::Point point = label->convertPointTo({rects[0].midX(), rects[0].midY()}, nullptr);
  touches_.tap(point);
  auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "didTapChannel");
  EXPECT_EQ(posted[0].object, Json(R"({"channelId":"c9"})"));
}

TEST_F(SystemMessageCellTest, OnlyTheContentAndMissingContentIsEmpty) {
  cell_->setMessage(Message(R"({"type":2})", "Ada left."));
  EXPECT_EQ(cell_->messageLabel()->attributedText().utf8(), "Ada left.");
  // Everything is set again: nothing of the previous message stays.
  cell_->setMessage(Json(R"({"type":2,"action":"junk"})"));
  EXPECT_EQ(cell_->messageLabel()->attributedText().utf8(), "");
}

class CustomMessageCellTest : public ChatFixture {
 protected:
  std::shared_ptr<CVNCustomMessageTableViewCell> cell_ = CVNTableViewCell::init<CVNCustomMessageTableViewCell>();
  const Value image_ = Json(R"({"uri":"https://cdn.example/wave.png","width":120,"height":80})");

  // In the end arrangement the title comes before the image: the title is 16 points down and the
  // image 16 points below it at 120 by 80, with the row ending at the image's bottom.
  void ExpectEnd() {
    const auto& body = *cell_->bodyView();
    ASSERT_EQ(body.subviews().size(), 2u);
    EXPECT_EQ(body.subviews()[0], cell_->titleLabel());
    EXPECT_EQ(body.subviews()[1], cell_->imageView());
    const graphics::Size size = cell_->sizeThatFits({320, 0});
    const graphics::Rect title = cell_->titleLabel()->frame();
    const graphics::Rect picture = cell_->imageView()->frame();
    EXPECT_EQ(title.origin.y, 16);
    EXPECT_NEAR(picture.origin.y, title.maxY() + 16, 0.01);
    EXPECT_EQ(picture.size, (graphics::Size{120, 80}));
    // The image is centred on 149, half of the 298 points left after 8 and 14 are taken from the
    // 320.
    EXPECT_NEAR(picture.midX(), (320 - 8 - 14) / 2.0, 0.5);
    EXPECT_NEAR(size.height, picture.maxY(), 0.01);
  }
  // In the beginning arrangement the image comes first, at (0, 8), with the title left-aligned
  // directly below it.
  void ExpectBeginning() {
    const auto& body = *cell_->bodyView();
    EXPECT_EQ(body.subviews()[0], cell_->imageView());
    EXPECT_EQ(body.subviews()[1], cell_->titleLabel());
    cell_->sizeThatFits({320, 0});
    const graphics::Rect title = cell_->titleLabel()->frame();
    const graphics::Rect picture = cell_->imageView()->frame();
    EXPECT_EQ(picture, (graphics::Rect{0, 8, 120, 80}));
    EXPECT_EQ(title.origin.x, 0);
    EXPECT_NEAR(title.origin.y, picture.maxY(), 0.01);
  }
};

// One cell is switched end, beginning, end, so each setter must reorder the body's subviews from
// either arrangement; the first call must also queue a load for the image URL.
TEST_F(CustomMessageCellTest, BothArrangementsAndReuseEitherWay) {
  cell_->setEndChatText("That's all", image_, kRed);
  EXPECT_EQ(cell_->titleLabel()->text(), "That's all");
  EXPECT_EQ(cell_->titleLabel()->textColor(), kRed);
  ASSERT_FALSE(loader_->pending().empty());
  EXPECT_EQ(loader_->pending().back().url, "https://cdn.example/wave.png");
  ExpectEnd();
  cell_->setBeginningChatText("Welcome", image_, kRed);
  ExpectBeginning();
  cell_->setEndChatText("That's all", image_, kRed);
  ExpectEnd();
}

}  // namespace
}  // namespace cvn
