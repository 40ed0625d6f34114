// The emoji picker as the script drives it: data, scrolling and taps
// through the bridge into a real grid in the key window.
#include "chat/emoji/emoji_picker_collection_view.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/theme/colors.h"
#include "chat/emoji/emoji_collection_view_cell.h"
#include "chat/emoji/emoji_picker_header_view.h"
#include "platform/ui/impact_feedback.h"
#include "platform/ui/render/renderer.h"
#include "tests/chat/script_view_fixture.h"

namespace cvn {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

// `sections` sections of `items` text emoji each, titled "Section N" with
// category "cN".
std::string Sections(int sections, int items) {
  // Each section is one JSON object, and a comma goes before every element after the first, so the
  // output stays valid JSON; for example, Sections(0, n) gives "[]".
  std::string json = "[";
  for (int s = 0; s < sections; ++s) {
    json += std::string(s ? "," : "") + R"({"title": "Section )" + std::to_string(s) + R"(", "category": "c)" +
            std::to_string(s) + R"(", "emojis": [)";
    // Every item carries useSpriteSheet and text surrogates, so these cells show text and load no
    // image.
    for (int i = 0; i < items; ++i) json += std::string(i ? "," : "") + R"({"useSpriteSheet": true, "surrogates": "x"})";
    json += "]}";
  }
  return json + "]";
}

// Tests drive the grid only through the script bridge: "createView", the manager's methods and
// "updateView". They read its results as emitted events and as the live view state.
class EmojiPickerTest : public ChatScriptViewFixture {
 protected:
  // A grid 390 x 300 under the root: nine emoji a line.
  std::shared_ptr<CVNEmojiPickerCollectionView> Grid(int64_t tag, const std::string& extraProps = "") {
    // Any extra props are spliced in after the style object and before the closing brace, so they
    // sit at the top level of the props.
    auto grid = Create<CVNEmojiPickerCollectionView>(
        tag, "CVNEmojiPicker",
        std::string(R"({"onFocusSection": true, "onSelectEmoji": true, "style": {"height": 300})") +
            (extraProps.empty() ? "" : ", " + extraProps) + "}");
    // On failure this records the error but still hands the empty pointer back to the caller.
    EXPECT_TRUE(grid);
    return grid;
  }
  // Sends every call to the CVNEmojiPickerManager module by method name.
  void Method(const std::string& method, const std::string& argsJson) {
    Call("CVNEmojiPickerManager", method, argsJson);
  }
  void Update(int64_t tag, const std::string& dataJson) {
    // The arguments are the tag, the sections JSON and a trailing true, which every Update call
    // passes.
    Method("updateData", "[" + std::to_string(tag) + ", " + dataJson + ", true]");
  }
  std::vector<std::string> FocusedCategories() {
    std::vector<std::string> categories;
    // Keeps one entry per onFocusSection event, in order. A missing or non-string category becomes
    // "?" so the count still matches the event count.
    for (const Value& body : Events("onFocusSection")) categories.push_back(body["category"].toString().value_or("?"));
    return categories;
  }
};

// The width comes from the root and the height from the style prop; there is no data yet, so the
// grid has zero sections.
TEST_F(EmojiPickerTest, GridSettings) {
  auto grid = Grid(2);
  EXPECT_EQ(grid->layout().itemSize, (graphics::Size{32, 32}));
  EXPECT_EQ(grid->layout().minimumLineSpacing, 4);
  EXPECT_TRUE(grid->layout().sectionHeadersPinToVisibleBounds);
  EXPECT_EQ(grid->numberOfSections(), 0);
  EXPECT_EQ(grid->frame(), graphics::Rect(0, 0, 390, 300));
}

TEST_F(EmojiPickerTest, SectionInsets) {
  auto grid = Grid(2);
  using graphics::EdgeInsets;
  struct Case {
    int sections;
    std::vector<EdgeInsets> insets;
  };
  // Both cases run on the same grid, going from one section to three. A lone section gets 10 on
  // every side. With several sections the top inset is 0, and only the last section gets a bottom
  // inset of 10.
  const Case cases[] = {{1, {{10, 10, 10, 10}}},
                        {3, {{0, 10, 0, 10}, {0, 10, 0, 10}, {0, 10, 10, 10}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sections);
    Update(2, Sections(c.sections, 12));
    for (int s = 0; s < c.sections; ++s) EXPECT_EQ(grid->insetForSection(*grid, s), c.insets[s]) << s;
  }
  // One section: below its header, 10 in.
  Update(2, Sections(1, 12));
  // x is the 10-point left inset. y is 36: the 26-point header plus the 10-point top inset.
  EXPECT_EQ(grid->layoutAttributesForItem({0, 0}), graphics::Rect(10, 36, 32, 32));
}

// Null title: no header; absent: an empty 26-point one; text in capitals
// (full case mapping); colours by "dark" when configured.
TEST_F(EmojiPickerTest, Headers) {
  auto grid = Grid(2);
  // The first section's title is null, the second has no title key, and the last two have text.
  // Categories are given as numbers here.
  Update(2, R"([{"title": null, "category": 0, "emojis": [{"useSpriteSheet": 1}]},
               {"category": 1, "emojis": [{"useSpriteSheet": 1}]},
               {"title": "Smileys & People", "category": 2, "emojis": [{"useSpriteSheet": 1}]},
               {"title": "straße", "category": 3, "emojis": [{"useSpriteSheet": 1}]}])");
  // A null title gives height 0; an absent title still gives a 26-point header.
  const double heights[] = {0, 26, 26, 26};
  for (int s = 0; s < 4; ++s) EXPECT_EQ(grid->referenceSizeForHeader(*grid, s)->height, heights[s]) << s;
  // Header views exist only after layout, so headerForSection depends on this pass.
  grid->layoutIfNeeded();
  EXPECT_EQ(grid->headerForSection(0), nullptr);
  // "straße" becomes "STRASSE": full case mapping turns one letter into two, which a per-character
  // uppercase would not.
  const char* texts[] = {nullptr, "", "SMILEYS & PEOPLE", "STRASSE"};
  for (int s = 1; s < 4; ++s) {
    auto header = std::dynamic_pointer_cast<CVNEmojiPickerHeaderView>(grid->headerForSection(s));
    ASSERT_TRUE(header) << s;
    EXPECT_EQ(header->title().text(), texts[s]);
    // Light-theme header: primary400 text on white.
    EXPECT_EQ(header->title().textColor(), primary400Color());
    EXPECT_EQ(header->backgroundColor(), graphics::Color::White());
    EXPECT_EQ(header->layer().zPosition(), 0);
    EXPECT_EQ(header->frame().height(), 26);
    // Margins 10 and a bottom padding 6 around the title.
    EXPECT_EQ(header->title().frame(), graphics::Rect(10, 0, 370, 20));
  }

  // Dark applies to headers configured from now on.
  Ui("updateView", R"([2, "CVNEmojiPicker", {"dark": true}])");
  // Header 2 was configured before the flag changed, so it keeps its white background.
  EXPECT_EQ(grid->headerForSection(2)->backgroundColor(), graphics::Color::White());
  // New data makes the grid configure section 0's header again, and that header now picks up the
  // dark colour.
  Update(2, R"([{"title": "Recent", "emojis": [{"useSpriteSheet": 1}]}])");
  grid->layoutIfNeeded();
  EXPECT_EQ(grid->headerForSection(0)->backgroundColor(), primary600Color());
}

// Emoji of several characters show whole in their 32-point cells, never
// as "…", and in colour where the emoji face has them so.
TEST_F(EmojiPickerTest, EmojiSequencesShowWholeInColour) {
  // Needs real text shaping. If the setup failed fatally, the rest of the test is skipped.
  UsePango();
  if (HasFatalFailure()) return;
  auto grid = Grid(2);
  std::string items;
  // Each entry pairs an emoji string with a flag saying whether it should render in colour.
  for (const auto& [emoji, colour] : ui::kEmojiSequences) {
    items += std::string(items.empty() ? "" : ", ") + R"({"useSpriteSheet": true, "surrogates": ")" + emoji + "\"}";
  }
  Update(2, R"([{"title": "People", "emojis": [)" + items + "]}]");
  grid->layoutIfNeeded();
  std::string error;
  // Renders the window's view tagged 2; on failure the reason is written to error.
  std::optional<graphics::Image> image = ui::RenderView(*window_, 2, &error);
  ASSERT_TRUE(image) << error;
  for (int item = 0; item < static_cast<int>(std::size(ui::kEmojiSequences)); ++item) {
    SCOPED_TRACE(ui::kEmojiSequences[item].first);
    auto cell = std::dynamic_pointer_cast<CVNEmojiCollectionViewCell>(grid->cellForItem({0, item}));
    ASSERT_TRUE(cell);
    const ui::Label& label = cell->unicodeEmojiLabel();
    EXPECT_EQ(label.text(), ui::kEmojiSequences[item].first);
    const std::vector<text::LineFragment>& lines = label.currentLayout()->lines();
    // A single, untruncated line whose range covers the whole attributed text means no character
    // was dropped or replaced by an ellipsis.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].truncated);
    EXPECT_EQ(lines[0].range.length, label.attributedText().length());
    if (ui::kEmojiSequences[item].second) {
      // Counts coloured pixels inside the label's bounds converted into window coordinates. Only
      // flagged entries are checked.
      EXPECT_GT(ui::ColouredPixels(*image, label.convertRectTo(label.bounds(), window_.get())), 50);
    }
  }
}

// Text shows when the useSpriteSheet key exists, even as false or null. Only the item without that
// key, which has a url, uses the image view.
TEST_F(EmojiPickerTest, CellsShowTextWheneverUseSpriteSheetIsPresent) {
  auto grid = Grid(2);
  Update(2, R"([{"title": "t", "emojis": [
      {"useSpriteSheet": false, "surrogates": "\ud83d\ude00"},
      {"useSpriteSheet": null, "surrogates": "b"},
      {"url": "https://cdn.example/emojis/1.png", "surrogates": "c"}]}])");
  grid->layoutIfNeeded();
  auto cell = [&](int item) {
    return std::dynamic_pointer_cast<CVNEmojiCollectionViewCell>(grid->cellForItem({0, item}));
  };
  for (int item : {0, 1}) {
    ASSERT_TRUE(cell(item));
    EXPECT_FALSE(cell(item)->unicodeEmojiLabel().isHidden()) << item;
    EXPECT_TRUE(cell(item)->emojiView().isHidden()) << item;
    EXPECT_EQ(cell(item)->indexPath(), (ui::IndexPath{0, item}));
  }
  // The JSON surrogate-pair escape must arrive as one four-byte UTF-8 sequence.
  EXPECT_EQ(cell(0)->unicodeEmojiLabel().text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cell(1)->unicodeEmojiLabel().text(), "b");
  EXPECT_EQ(cell(0)->unicodeEmojiLabel().font().size, 30);
  ASSERT_TRUE(cell(2));
  EXPECT_TRUE(cell(2)->unicodeEmojiLabel().isHidden());
  EXPECT_FALSE(cell(2)->emojiView().isHidden());
  // The url load is still pending, so the image view meanwhile holds the light loading
  // placeholder.
  EXPECT_TRUE(loader_->pendingFor("https://cdn.example/emojis/1.png"));
  ASSERT_TRUE(cell(2)->emojiView().image());
  EXPECT_EQ(cell(2)->emojiView().image()->source(), "ic_loading_emoji_light");
  // Light grid: black text.
  EXPECT_EQ(cell(0)->unicodeEmojiLabel().textColor(), graphics::Color::Black());

  // A monochrome emoji takes the label's colour: light on the dark grid.
  Ui("updateView", R"([2, "CVNEmojiPicker", {"dark": true}])");
  Update(2, R"([{"title": "t", "emojis": [{"useSpriteSheet": true, "surrogates": "☹"}]}])");
  grid->layoutIfNeeded();
  ASSERT_TRUE(cell(0));
  // The dark grid switches the label to white.
  EXPECT_EQ(cell(0)->unicodeEmojiLabel().textColor(), graphics::Color::White());
}

TEST_F(EmojiPickerTest, UpdateDataBatchesOnlyWhenSectionsDoNotGrow) {
  auto grid = Grid(2);
  // None -> some: a reload, laid out at once.
  Update(2, Sections(5, 3));
  // A reload adds no update record.
  EXPECT_TRUE(grid->updateRecords().empty());
  EXPECT_EQ(grid->numberOfSections(), 5);

  // Equal data: untouched (the old array stays).
  Value before = grid->data();
  Update(2, Sections(5, 3));
  // identical means the same stored array, not an equal copy, so equal data skips all work.
  EXPECT_TRUE(grid->data().identical(before));
  EXPECT_TRUE(grid->updateRecords().empty());

  // 5 -> 3: one batch replacing every section.
  Update(2, Sections(3, 4));
  ASSERT_EQ(grid->updateRecords().size(), 1u);
  // Shrinking gives one record that deletes all five old sections and inserts all three new ones,
  // with no full reload.
  EXPECT_EQ(grid->updateRecords()[0].deletedSections, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(grid->updateRecords()[0].insertedSections, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE(grid->updateRecords()[0].reloadedData);
  EXPECT_EQ(grid->numberOfItems(2), 4);

  // 3 -> 5: a reload.
  Update(2, Sections(5, 2));
  // Still one record: growing to five sections reloads instead of batching. needsLayout is false,
  // so the layout already ran.
  EXPECT_EQ(grid->updateRecords().size(), 1u);
  EXPECT_EQ(grid->numberOfSections(), 5);
  EXPECT_EQ(grid->numberOfItems(4), 2);
  EXPECT_FALSE(grid->needsLayout());

  // Not an array: no sections.
  Update(2, R"({"title": "x"})");
  // Data that is not an array clears the grid to zero sections.
  EXPECT_EQ(grid->numberOfSections(), 0);
}

// The topmost visible header's category on every scroll callback; silent
// from a scroll to a section until a scrolling animation ends.
TEST_F(EmojiPickerTest, FocusSection) {
  auto grid = Grid(2);
  Update(2, Sections(5, 30) + "");
  // Snapshots the events so far, since loading data may already have reported a focus.
  size_t seen = FocusedCategories().size();
  Method("scrollTo", "[2, 0, 100, false]");
  Method("scrollTo", "[2, 0, 101, false]");
  Method("scrollTo", "[2, 0, 102, false]");
  std::vector<std::string> focused = FocusedCategories();
  // Each of the three scrolls emits an event, even though the focused category does not change.
  ASSERT_EQ(focused.size(), seen + 3);
  EXPECT_EQ(focused.back(), "c0");
  EXPECT_EQ(focused[seen], "c0") << "repeats while the section stays";

  // Scrolling to a section: silent while it runs (also once a scroll
  // without animation stopped it), back after an animation's end.
  Method("scrollToSection", "[2, 3]");
  // Starting a scroll to a section turns on ignoreOnScroll at once.
  EXPECT_TRUE(grid->ignoreOnScroll());
  // Subtracting the 26-point header height turns section 3's first item position into the offset
  // where its header reaches the top.
  double target = std::floor(grid->layoutAttributesForItem({3, 0})->minY() - 26);
  touches_.wait(100ms);
  // A non-animated scroll stops the animation without clearing the flag, so no events arrive.
  Method("scrollTo", "[2, 0, 50, false]");
  touches_.wait(1s);
  EXPECT_EQ(FocusedCategories().size(), seen + 3);
  EXPECT_TRUE(grid->ignoreOnScroll());
  // Only the end of an animated scroll clears the flag, and that scroll itself reports nothing.
  Method("scrollTo", std::string("[2, 0, ") + std::to_string(target) + ", true]");
  touches_.wait(1s);
  EXPECT_EQ(grid->contentOffset().y, target);
  EXPECT_FALSE(grid->ignoreOnScroll());
  EXPECT_EQ(FocusedCategories().size(), seen + 3);
  // With section 3's header now topmost, the next plain scroll reports c3.
  Method("scrollTo", std::string("[2, 0, ") + std::to_string(target + 1) + ", false]");
  EXPECT_EQ(FocusedCategories().back(), "c3");

  // Already there: no animation runs, so focus reporting stays on.
  Method("scrollTo", std::string("[2, 0, ") + std::to_string(target) + ", false]");
  size_t count = FocusedCategories().size();
  Method("scrollToSection", "[2, 3]");
  EXPECT_FALSE(grid->ignoreOnScroll());
  Method("scrollTo", "[2, 0, 40, false]");
  EXPECT_EQ(FocusedCategories().size(), count + 1);
  EXPECT_EQ(FocusedCategories().back(), "c0");
}

// A section out of range or without items has no first row: ignored.
TEST_F(EmojiPickerTest, ScrollToSectionWithoutAFirstItemIsIgnored) {
  // The middle section has no items.
  auto grid = Grid(2);
  Update(2, R"([{"title": "a", "emojis": [{"useSpriteSheet": 1}]}, {"title": "b", "emojis": []},
               {"title": "c", "emojis": [{"useSpriteSheet": 1}]}])");
  Method("scrollTo", "[2, 0, 20, false]");
  // Cases: an empty section, one past the end, a negative index and a huge number.
  for (const char* section : {"1", "3", "-1", "1e12"}) {
    Method("scrollToSection", std::string("[2, ") + section + "]");
    // Waiting gives any animation time to run. The offset stays 20 and the flag stays off.
    touches_.wait(1s);
    EXPECT_EQ(grid->contentOffset().y, 20) << section;
    EXPECT_FALSE(grid->ignoreOnScroll()) << section;
  }
}

TEST_F(EmojiPickerTest, ScrollToTruncatesAndOtherViewsAreLeftAlone) {
  auto grid = Grid(2);
  Update(2, Sections(3, 40));
  // Fractional offsets are truncated: 10.7 becomes 10 and 20.9 becomes 20.
  Method("scrollTo", "[2, 10.7, 20.9, false]");
  EXPECT_EQ(grid->contentOffset(), (graphics::Point{10, 20}));
  // Tag 3 is a plain view and tag 99 does not exist. Calls to all three methods aimed at them
  // leave the grid's offset unchanged.
  Ui("createView", R"([3, "View", 1, {"style": {"height": 10}}])");
  for (const char* tag : {"3", "99"}) {
    Method("scrollTo", std::string("[") + tag + ", 0, 0, false]");
    Method("scrollToSection", std::string("[") + tag + ", 1]");
    Method("updateData", std::string("[") + tag + ", [], false]");
  }
  EXPECT_EQ(grid->contentOffset(), (graphics::Point{10, 20}));
}

// A tap anywhere: a medium impact, the emoji scales to 0.8 and back, and
// every grid reports the item with its own category for that section.
TEST_F(EmojiPickerTest, TapsReachEveryGrid) {
  auto first = Grid(2);
  auto second = Grid(3);
  Update(2, R"([{"title": "a", "category": "a0", "emojis": [{"useSpriteSheet": 1}, {"useSpriteSheet": 1}]},
               {"title": "b", "category": {"id": "a1"}, "emojis": [{"useSpriteSheet": 1}, {"useSpriteSheet": 1},
                                                               {"useSpriteSheet": 1}]}])");
  Update(3, R"([{"title": "c", "category": "b0", "emojis": [{"useSpriteSheet": 1}, {"useSpriteSheet": 1},
                                                            {"useSpriteSheet": 1}]}])");
  // Clears the recorded impacts so only this test's taps are counted.
  ui::ImpactFeedbackGenerator::ClearRecorded();
  auto tapCell = [&](CVNEmojiPickerCollectionView& grid, ui::IndexPath path) {
    auto cell = std::dynamic_pointer_cast<CVNEmojiCollectionViewCell>(grid.cellForItem(path));
    EXPECT_TRUE(cell);
    if (!cell) return cell;
    // (16, 16) is the centre of a 32 x 32 cell, converted out of the cell's coordinates for the
    // touch driver.
    touches_.tap(cell->convertPointTo({16, 16}, nullptr));
    return cell;
  };

  auto cell = tapCell(*first, {1, 2});
  ASSERT_TRUE(cell);
  std::vector<Value> fromFirst = Events("onSelectEmoji", 2);
  ASSERT_EQ(fromFirst.size(), 1u);
  // The category object is passed through unchanged, and target is the tag of the grid that
  // reports.
  EXPECT_EQ(fromFirst[0], Json(R"({"item": 2, "category": {"id": "a1"}, "target": 2})"));
  EXPECT_TRUE(Events("onSelectEmoji", 3).empty()) << "section 1 is not in the second grid's data";
  // The scale pulse runs on the cell's button layer under the key "scale".
  const auto* scale = dynamic_cast<const ui::BasicAnimation*>(cell->button().layer().animationForKey("scale"));
  ASSERT_TRUE(scale);
  EXPECT_EQ(scale->keyPath, "transform.scale");
  EXPECT_EQ(scale->fromValue, 1.0);
  EXPECT_EQ(scale->toValue, 0.8);
  EXPECT_EQ(scale->duration, 0.2);
  EXPECT_TRUE(scale->autoreverses);
  touches_.wait(500ms);
  // A 0.2 s duration with autoreverse lasts 0.4 s, so after 500 ms the animation has been removed.
  EXPECT_EQ(cell->button().layer().animationForKey("scale"), nullptr) << "gone after 0.4 s";

  // One tap makes both grids report. Each grid reports item 1 with its own category for section 0:
  // a0 from the first grid, b0 from the second.
  tapCell(*second, {0, 1});
  fromFirst = Events("onSelectEmoji", 2);
  std::vector<Value> fromSecond = Events("onSelectEmoji", 3);
  ASSERT_EQ(fromFirst.size(), 2u);
  ASSERT_EQ(fromSecond.size(), 1u);
  EXPECT_EQ(fromFirst[1], Json(R"({"item": 1, "category": "a0", "target": 2})"));
  EXPECT_EQ(fromSecond[0], Json(R"({"item": 1, "category": "b0", "target": 3})"));

  std::vector<ui::ImpactFeedbackGenerator::Impact> impacts = ui::ImpactFeedbackGenerator::Recorded();
  // One impact per tap, each prepared before it fired.
  ASSERT_EQ(impacts.size(), 2u);
  for (const auto& impact : impacts) {
    EXPECT_EQ(impact.style, ui::ImpactFeedbackGenerator::Style::kMedium);
    EXPECT_TRUE(impact.prepared);
  }
}

}  // namespace
}  // namespace cvn
