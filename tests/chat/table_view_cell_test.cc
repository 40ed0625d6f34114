// The base cell's sizing and layout, and the two subview searches.
#include <gtest/gtest.h>

#include "chat/cells/table_view_cell.h"
#include "chat/views/view.h"
#include "platform/ui/flex_layout.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

// Two fixed boxes stacked with padding: 8 + 30 + 20 + 8 high.
class TwoBoxCell : public CVNTableViewCell {
 protected:
  void configureSubviews() override {
    contentView().configureLayout([](ui::FlexLayout& layout) { layout.setPadding(flex::Edge::kVertical, 8); });
    for (double height : {30.0, 20.0}) {
      auto box = ui::Make<ui::View>();
      box->configureLayout([height](ui::FlexLayout& layout) { layout.setHeight(height); });
      contentView().addSubview(box);
    }
  }
};

class CVNTableViewCellTest : public ChatFixture {};

TEST_F(CVNTableViewCellTest, SizesToItsContentAtTheOfferedWidth) {
  auto cell = CVNTableViewCell::init<TwoBoxCell>();
  EXPECT_EQ(cell->selectionStyle(), ui::CellSelectionStyle::kNone);
  EXPECT_TRUE(cell->contentView().flexLayout().isEnabled());
  ASSERT_EQ(cell->contentView().subviews().size(), 2u);

  // The offered height does not matter.
  EXPECT_EQ(cell->sizeThatFits({320, 0}), (graphics::Size{320, 66}));
  EXPECT_EQ(cell->sizeThatFits({320, 10000}), (graphics::Size{320, 66}));
  EXPECT_EQ(cell->contentView().subviews()[1]->frame(), (graphics::Rect{0, 38, 320, 20}));

  // The width stays on the content view for later layouts.
  cell->setFrame({0, 0, 200, 10});
  cell->layoutIfNeeded();
  EXPECT_EQ(cell->contentView().frame(), (graphics::Rect{0, 0, 320, 66}));
}

TEST_F(CVNTableViewCellTest, LaysOutAtItsOwnWidthAndAnEmptyCellIsZeroHigh) {
  auto cell = CVNTableViewCell::init<TwoBoxCell>();
  cell->setFrame({0, 0, 250, 10});
  cell->layoutIfNeeded();
  EXPECT_EQ(cell->contentView().frame(), (graphics::Rect{0, 0, 250, 66}));

  auto empty = CVNTableViewCell::init();
  EXPECT_EQ(empty->sizeThatFits({320, 0}), (graphics::Size{320, 0}));
}

class VideoLike : public ui::View {};
class VideoSubclass : public VideoLike {};

class SubviewSearchTest : public ChatFixture {};

TEST_F(SubviewSearchTest, ContainmentAtAnyDepthButNotItself) {
  auto root = ui::Make<ui::View>();
  auto child = ui::Make<ui::View>();
  auto grandchild = ui::Make<ui::View>();
  auto stranger = ui::Make<ui::View>();
  EXPECT_FALSE(hasSubview(*root, *child));
  root->addSubview(child);
  child->addSubview(grandchild);
  EXPECT_TRUE(hasSubview(*root, *child));
  EXPECT_TRUE(hasSubview(*root, *grandchild));
  EXPECT_FALSE(hasSubview(*root, *root));
  EXPECT_FALSE(hasSubview(*root, *stranger));
  EXPECT_FALSE(hasSubview(*grandchild, *root));
}

TEST_F(SubviewSearchTest, FirstSubviewOfAClass) {
  // [A(deep video), B(video)]: the direct match wins.
  auto root = ui::Make<ui::View>();
  auto a = ui::Make<ui::View>();
  auto a1 = ui::Make<ui::View>();
  auto deep = ui::Make<VideoSubclass>();
  auto b = ui::Make<VideoLike>();
  root->addSubview(a);
  a->addSubview(a1);
  a1->addSubview(deep);
  root->addSubview(b);
  EXPECT_EQ(getSubviewWithClass<VideoLike>(*root), b);
  // [A] alone: the one inside A, found as a subclass.
  b->removeFromSuperview();
  EXPECT_EQ(getSubviewWithClass<VideoLike>(*root), deep);
  EXPECT_EQ(getSubviewWithClass<VideoSubclass>(*root), deep);
  // The first direct subview whose search finds one.
  auto c = ui::Make<ui::View>();
  auto later = ui::Make<VideoLike>();
  c->addSubview(later);
  root->insertSubview(c, 0);
  EXPECT_EQ(getSubviewWithClass<VideoLike>(*root), later);
  // Not itself; nothing below a leaf.
  EXPECT_EQ(getSubviewWithClass<VideoSubclass>(*deep), nullptr);
}

}  // namespace
}  // namespace cvn
