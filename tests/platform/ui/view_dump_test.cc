/*
 * Tests DumpView and DumpViewJson, which turn a view tree into a foundation::Value tree of class
 * names, geometry, layer settings and per-class keys, along with the number and colour formatting
 * they use. The fixture builds the tree into its window; Build can run again on a second window to
 * show that identical trees give identical text. The image asset registered in Build is
 * unregistered in the destructor so it does not outlive the test.
 */
#include "platform/ui/render/view_dump.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/image/assets.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/layer.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/tap_recognizer.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using foundation::MakeArray;
using foundation::Value;
using graphics::Color;
using graphics::Rect;

// Window (0,0,200,100) > a rounded clipped card > a flipped list with a
// counter-flipped cell holding a rich label "Hi link" (10 points, fixed
// metrics: "link" from x 12.5, 20 wide, 12 high) with a highlight on
// "link", a named image and a button.
class ViewDumpTest : public UiFixture {
 protected:
  ViewDumpTest() { Build(window_); }

  void Build(const std::shared_ptr<Window>& window) {
    window->setFrame(Rect(0, 0, 200, 100));
    auto card = AddView(window, Rect(10, 10, 180, 80));
    card->setTag(7);
    card->setBackgroundColor(Color{1, 0, 0, 0.5f});
    card->layer().setCornerRadius(8);
    card->setClipsToBounds(true);
    card->addGestureRecognizer(Make<TapRecognizer>());
    auto list = AddView(card, Rect(0, 0, 180, 80));
    list->setTransform(graphics::AffineTransform::VerticalFlip());
    // A height of 40/3 checks rounding: the dump shows it as 13.33.
    auto cell = AddView(list, Rect(0, 0, 180, 40.0 / 3));
    cell->setTransform(graphics::AffineTransform::VerticalFlip());
    auto label = AddView<RichLabel>(cell, Rect(0, 0, 100, 40));
    label->setFont({"Body", 10});
    text::AttributedString s("Hi ");
    text::Attributes link;
    link.highlight = std::make_shared<text::Highlight>();
    s.append("link", link);
    label->setAttributedText(s);
    image::RegisterAsset("dump-test-dot", [] {
      // This 6 × 3 image at scale 3 is expected to dump as size [2, 1] with scale 3.
      return std::make_shared<graphics::Image>(6, 3, 3);
    });
    AddView<ImageView>(cell, Rect(100, 0, 10, 10))->setImage(image::ImageNamed("dump-test-dot"));
    AddView<Button>(cell, Rect(120, 0, 50, 10))->setTitle("Go");
  }

  ~ViewDumpTest() override { image::UnregisterAsset("dump-test-dot"); }
};

TEST_F(ViewDumpTest, NamesEveryViewWithItsGeometryLayerAndOwnKeys) {
  Value dump = DumpView(*window_);
  EXPECT_EQ(dump["class"], Value("UIWindow"));
  EXPECT_EQ(dump["frame"], MakeArray({0, 0, 200, 100}));
  const Value& card = dump["subviews"][size_t{0}];
  EXPECT_EQ(card["class"], Value("UIView"));
  EXPECT_EQ(card["tag"], Value(7));
  // Alpha 0.5 × 255 = 127.5 rounds to 128, which is the trailing "80".
  EXPECT_EQ(card["backgroundColor"], Value("#ff000080"));
  // Only the settings changed on the layer appear here; the cell's untouched layer dumps as null.
  EXPECT_EQ(card["layer"], foundation::MakeDictionary({{"cornerRadius", 8}, {"masksToBounds", true}}));
  EXPECT_EQ(card["recognizers"], MakeArray({"UITapGestureRecognizer"}));
  const Value& list = card["subviews"][size_t{0}];
  // The vertical flip dumps as the six transform numbers a, b, c, d, tx, ty.
  EXPECT_EQ(list["transform"], MakeArray({1, 0, 0, -1, 0, 0}));
  const Value& cell = list["subviews"][size_t{0}];
  EXPECT_EQ(cell["frame"], MakeArray({0, 0, 180, 13.33}));
  EXPECT_TRUE(cell["layer"].isNull());

  const Value& label = cell["subviews"][size_t{0}];
  EXPECT_EQ(label["class"], Value("RichLabel"));
  EXPECT_EQ(label["text"], Value("Hi link"));
  // The range is start and length: "link" starts at index 3 of "Hi link" and is 4 long.
  EXPECT_EQ(label["highlights"],
            MakeArray({foundation::MakeDictionary(
                {{"range", MakeArray({3, 4})}, {"rects", MakeArray({MakeArray({12.5, 0, 20, 12})})}})}));
  const Value& image = cell["subviews"][size_t{1}];
  EXPECT_EQ(image["class"], Value("UIImageView"));
  EXPECT_EQ(image["image"], foundation::MakeDictionary(
                                {{"source", "dump-test-dot"}, {"size", MakeArray({2, 1})}, {"scale", 3}}));
  const Value& button = cell["subviews"][size_t{2}];
  EXPECT_EQ(button["class"], Value("UIButton"));
  EXPECT_EQ(button["title"], Value("Go"));
}

TEST_F(ViewDumpTest, TextIsStableWithFixedKeyOrder) {
  const std::string first = DumpViewJson(*window_);
  EXPECT_EQ(DumpViewJson(*window_), first);
  // The same tree built again dumps the same.
  auto other = Make<Window>();
  Build(other);
  EXPECT_EQ(DumpViewJson(*other), first);

  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // the keys in fixed order: class, tag, frame.
  EXPECT_EQ(first.rfind("{\n  \"class\": \"UIWindow\",\n  \"tag\": 0,\n  \"frame\": [0, 0, 200, 100],\n", 0),
            0u)
      << first;
  EXPECT_LT(first.find("\"text\": \"Hi link\""), first.find("\"class\": \"UIImageView\""));
  // Parsing the text back must give the same Value tree, so the JSON loses nothing the dump holds.
  std::optional<Value> parsed = foundation::Value::ParseJson(first);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, DumpView(*window_));
}

TEST(ViewDumpNumbersTest, RoundsToHundredthsAndWritesNoNonsense) {
  struct Case {
    double in;
    Value out;
  };
  // Values round to hundredths: 2.006 becomes 2.01 and -0.001 becomes 0. NaN and infinity become a
  // null Value instead of a number.
  const Case cases[] = {
      {1.0 / 3, Value(0.33)},  {2.006, Value(2.01)}, {-0.001, Value(0)},
      {42.0, Value(42)},       {-7.5, Value(-7.5)},
      {std::numeric_limits<double>::quiet_NaN(), Value()},
      {std::numeric_limits<double>::infinity(), Value()},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpNumber(c.in), c.out) << c.in;
  // Channels are clamped to 0–1 before scaling: 0.5 becomes 0x80 and alpha 2 becomes ff.
  EXPECT_EQ(DumpColor({1, 0.5f, 0, 2}), Value("#ff8000ff"));
  // A NaN channel and a negative alpha both come out as 00.
  EXPECT_EQ(DumpColor({std::numeric_limits<float>::quiet_NaN(), 0, 0, -1}), Value("#00000000"));
}

}  // namespace
}  // namespace ui
