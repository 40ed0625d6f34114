// Upload rows: the progress model's reading rules, the progress box (icon,
// gradient bar, updates, close), and the cell's boxes with the fast path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chat/cells/upload_progress_cell.h"
#include "chat/images/chat_assets.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/script/converters.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using foundation::Value;
using graphics::Color;

// Checks upload rows at three levels: CVNUploadProgressModel reading a JSON item key by key,
// CVNUploadProgressView building its background, header line, bar and close box from that model,
// and CVNUploadProgressTableViewCell stacking one box per progress item and updating those boxes
// in place. The model tests fix which keys overwrite a field, clear it or are ignored. The view
// tests then depend on that same model to decide which subviews exist at all, so a field absent at
// build time means no icon, label, gradient or fill. Colours are compared through ScriptColor,
// which converts a raw number with the same script converter the code under test uses. The cell
// tests reuse one cell across setMessage and setProgress calls, and the layout tests switch text
// measurement to Pango first.
std::optional<Color> ScriptColor(double argb) { return ui::script::ToColor(Value(argb)); }

// A complete item with every key the model reads. The colours are raw script numbers, so each
// expectation converts the same number through ScriptColor instead of restating a Color.
constexpr const char* kFull = R"({"headerText":"cat.png","headerColor":4294901760,"subHeaderText":"10 KB of 40 KB",
    "subHeaderColor":4278255360,"backgroundColor":4278190335,"progress":0.25,"fileId":"f1","fileType":"image",
    "progressTrackColor":4286611584,"progressStartColor":4294901760,"progressEndColor":4278190335,
    "borderColor":4294967295,"iconTintColor":4278255360,"closeTintColor":4294901760})";

// setModel merges into the fields already set rather than starting over, which is why the header
// text and the id survive a null and the type survives a number. Colours behave differently: a
// null clears them, while a string is treated as absent.
TEST(UploadProgressModelTest, PresentKeysOverwriteAndNullsFollowTheirKind) {
  CVNUploadProgressModel model = CVNUploadProgressModel::initWithModel(Json(kFull));
  EXPECT_EQ(model.headerText(), "cat.png");
  EXPECT_EQ(model.headerColor(), ScriptColor(4294901760));
  EXPECT_EQ(model.subHeaderText(), "10 KB of 40 KB");
  EXPECT_EQ(model.subHeaderColor(), ScriptColor(4278255360));
  EXPECT_EQ(model.backgroundColor(), ScriptColor(4278190335));
  EXPECT_EQ(model.progress(), 0.25);
  EXPECT_EQ(model.fileId(), "f1");
  EXPECT_EQ(model.fileType(), "image");
  EXPECT_EQ(model.progressTrackColor(), ScriptColor(4286611584));
  EXPECT_EQ(model.progressStartColor(), ScriptColor(4294901760));
  EXPECT_EQ(model.progressEndColor(), ScriptColor(4278190335));
  EXPECT_EQ(model.borderColor(), ScriptColor(4294967295));
  EXPECT_EQ(model.iconTintColor(), ScriptColor(4278255360));
  EXPECT_EQ(model.closeTintColor(), ScriptColor(4294901760));

  // Absent keys keep their fields; null colours clear, a null progress is
  // 0, null texts and values of the wrong kind count as absent.
  Value update = Json(R"({"subHeaderText":"20 KB of 40 KB","headerText":null,"fileId":null,"fileType":3,
                          "headerColor":null,"borderColor":"white","progress":null})");
  model.setModel(update);
  // model() hands back the very value last passed in, not a merged copy, so identity is checked
  // rather than equality.
  EXPECT_TRUE(model.model().identical(update));
  EXPECT_EQ(model.subHeaderText(), "20 KB of 40 KB");
  EXPECT_EQ(model.headerText(), "cat.png");
  EXPECT_EQ(model.fileId(), "f1");
  EXPECT_EQ(model.fileType(), "image");
  EXPECT_EQ(model.headerColor(), std::nullopt);
  EXPECT_EQ(model.borderColor(), ScriptColor(4294967295));
  // Progress is a number field, so a null resets it to 0 instead of keeping 0.25.
  EXPECT_EQ(model.progress(), 0);
  EXPECT_EQ(model.backgroundColor(), ScriptColor(4278190335));
  model.setModel(Json(R"({"progress":"half"})"));
  EXPECT_EQ(model.progress(), 0);
  // A valid number is taken again after the wrong-kind value.
  model.setModel(Json(R"({"progress":0.5})"));
  EXPECT_EQ(model.progress(), 0.5);

  // A new model starts from the defaults.
  CVNUploadProgressModel empty = CVNUploadProgressModel::initWithModel(Json("{}"));
  // Unset optional fields test false; progress has a numeric default of 0 instead of being empty.
  EXPECT_FALSE(empty.headerText());
  EXPECT_FALSE(empty.fileId());
  EXPECT_FALSE(empty.backgroundColor());
  EXPECT_EQ(empty.progress(), 0);
}

// Registers the chat image set in every fixture so that the file icons and the close image resolve
// by name.
class UploadProgressViewTest : public ChatFixture {
 protected:
  UploadProgressViewTest() { RegisterChatAssets(); }
};

TEST_F(UploadProgressViewTest, BuildsTheBoxFromItsItem) {
  auto box = CVNUploadProgressView::initWithRawModel(Json(kFull));
  // The background comes first among the three children and the close box last; the middle child
  // is not pinned here.
  ASSERT_EQ(box->subviews().size(), 3u);
  EXPECT_EQ(box->subviews()[0], box->background());
  EXPECT_EQ(box->subviews()[2], box->closeBox());
  const ui::View& background = *box->background();
  EXPECT_EQ(background.backgroundColor(), ScriptColor(4278190335));
  // The radius of 5 and the border width of 1 are set by the view itself; only the border colour
  // comes from the item.
  EXPECT_EQ(background.layer().cornerRadius(), 5);
  EXPECT_EQ(background.layer().borderWidth(), 1);
  EXPECT_EQ(background.layer().borderColor(), ScriptColor(4294967295));
  // The icon, the file name and the sub-header sit side by side in this order. The layout tests
  // below rely on this when they compare the sub-header's left edge with the name's right edge.
  const auto& header = box->headerLine()->subviews();
  ASSERT_EQ(header.size(), 3u);
  EXPECT_EQ(header[0], box->fileIcon());
  EXPECT_EQ(header[1], box->headerLabel());
  EXPECT_EQ(header[2], box->subHeaderText());
  EXPECT_EQ(box->headerLabel()->text(), "cat.png");
  EXPECT_EQ(box->headerLabel()->textColor(), ScriptColor(4294901760));
  EXPECT_EQ(box->subHeaderText()->text(), "10 KB of 40 KB");
  EXPECT_EQ(box->subHeaderText()->textColor(), ScriptColor(4278255360));
  EXPECT_EQ(box->fileIcon()->tintColor(), ScriptColor(4278255360));
  EXPECT_EQ(box->progressView()->progress(), 0.25f);
  // The value given at build time is applied with animation as well, not only later updates.
  EXPECT_TRUE(box->progressView()->lastChangeAnimated());
  EXPECT_EQ(box->progressView()->trackTintColor(), ScriptColor(4286611584));
  // The close image is a template, so closeTintColor recolours it.
  EXPECT_TRUE(box->close()->image()->isTemplate());
  EXPECT_EQ(box->close()->tintColor(), ScriptColor(4294901760));

  // Nothing but the bar and the close box: no icon, labels, fill or border.
  auto plain = CVNUploadProgressView::initWithRawModel(Json("{}"));
  EXPECT_TRUE(plain->headerLine()->subviews().empty());
  EXPECT_FALSE(plain->subHeaderText());
  EXPECT_EQ(plain->background()->backgroundColor(), std::nullopt);
  EXPECT_EQ(plain->background()->layer().borderWidth(), 0);
  EXPECT_EQ(plain->progressView()->progress(), 0);
  EXPECT_FALSE(plain->progressView()->progressImage());
  EXPECT_EQ(plain->close()->tintColor(), ui::SystemTintColor());
}

// fileType picks the icon. Video and image have their own assets, and any other string, even an
// empty one, gets the upload icon. An absent or null type gets no icon view at all.
TEST_F(UploadProgressViewTest, IconByFileType) {
  struct Case {
    const char* item;
    const char* asset;
  } cases[] = {
      {R"({"fileType":"video"})", "ic-videocam-24-px"},
      {R"({"fileType":"image"})", "ic-insert-photo-24-px"},
      {R"({"fileType":"pdf"})", "ic-file-upload-24-px"},
      {R"({"fileType":""})", "ic-file-upload-24-px"},
      {R"({})", nullptr},
      {R"({"fileType":null})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto box = CVNUploadProgressView::initWithRawModel(Json(c.item));
    if (!c.asset) {
      EXPECT_FALSE(box->fileIcon());
      continue;
    }
    ASSERT_TRUE(box->fileIcon());
    // Looked up by the same asset name and compared in its template form, so the view must store
    // the templated image, not the plain asset.
    const graphics::ImagePtr expected = image::ImageNamed(c.asset);
    ASSERT_TRUE(expected);
    EXPECT_EQ(box->fileIcon()->image(), image::TemplateImage(expected));
    EXPECT_TRUE(box->fileIcon()->image()->isTemplate());
  }
}

// The bar gets a gradient image only when both the start and the end colour are present. One of
// them alone, or one set to null, leaves the default bar with no image.
TEST_F(UploadProgressViewTest, GradientOnlyWithBothColours) {
  struct Case {
    const char* colours;
    bool gradient;
  } cases[] = {
      {"", false},
      {R"("progressStartColor":4294901760)", false},
      {R"("progressEndColor":4278190335)", false},
      {R"("progressStartColor":4294901760,"progressEndColor":null)", false},
      {R"("progressStartColor":4294901760,"progressEndColor":4278190335)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colours);
    // Each case's key fragment is wrapped in braces, so the empty case becomes {}.
    auto box = CVNUploadProgressView::initWithRawModel(Json(std::string("{") + c.colours + "}"));
    const graphics::ImagePtr& image = box->progressView()->progressImage();
    if (!c.gradient) {
      EXPECT_FALSE(image);
      continue;
    }
    ASSERT_TRUE(image);
    // The gradient is drawn into a 170-pixel-wide image at scale 1, exactly as tall as the bar's
    // intrinsic height.
    EXPECT_EQ(image->pixelWidth(), 170);
    EXPECT_EQ(image->pixelHeight(), ui::ProgressView::kIntrinsicHeight);
    EXPECT_EQ(image->scale(), 1);
    // Red at the top, blue at the bottom, the same across.
    const graphics::Rgba8 top = image->pixel(0, 0), bottom = image->pixel(0, 1);
    EXPECT_GT(top.r, bottom.r);
    EXPECT_LT(top.b, bottom.b);
    EXPECT_EQ(image->pixel(169, 0), top);
    EXPECT_EQ(image->pixel(169, 1), bottom);
  }
}

// Updating a built box changes only the sub-header text and the bar. The header text, background
// and icon keep their build-time values, and the header line keeps the same child views. The model
// still records the new header text.
TEST_F(UploadProgressViewTest, UpdatesShowOnlyTheSubHeaderAndTheBar) {
  auto box = CVNUploadProgressView::initWithRawModel(Json(kFull));
  const std::vector<std::shared_ptr<ui::View>> header = box->headerLine()->subviews();
  box->setDataModel(Json(R"({"headerText":"dog.png","subHeaderText":"30 KB of 40 KB","progress":0.75,
                             "backgroundColor":4294967295,"fileType":"video"})"));
  // Same pointers in the same order, so no child was rebuilt or re-added.
  EXPECT_EQ(box->headerLine()->subviews(), header);
  EXPECT_EQ(box->headerLabel()->text(), "cat.png");
  EXPECT_EQ(box->subHeaderText()->text(), "30 KB of 40 KB");
  EXPECT_EQ(box->progressView()->progress(), 0.75f);
  // Updates also move the bar with animation.
  EXPECT_TRUE(box->progressView()->lastChangeAnimated());
  EXPECT_EQ(box->background()->backgroundColor(), ScriptColor(4278190335));
  EXPECT_EQ(box->fileIcon()->image(), image::TemplateImage(image::ImageNamed("ic-insert-photo-24-px")));
  EXPECT_EQ(box->model()->headerText(), "dog.png");  // kept in the model

  // A box built without a sub-header does not grow one.
  auto plain = CVNUploadProgressView::initWithRawModel(Json(R"({"headerText":"a"})"));
  plain->setDataModel(Json(R"({"subHeaderText":"now"})"));
  EXPECT_FALSE(plain->subHeaderText());
  EXPECT_EQ(plain->headerLine()->subviews().size(), 1u);
}

TEST_F(UploadProgressViewTest, CloseTapPulsesAndPostsOncePerTap) {
  NotificationSpy spy;
  auto box = CVNUploadProgressView::initWithRawModel(Json(R"({"fileId":"f7","headerText":"a.txt"})"));
  // The box needs a frame, a window and an applied flex layout before its close box has a real
  // rectangle to tap.
  box->setFrame({0, 0, 300, 60});
  window_->addSubview(box);
  box->flexLayout().applyLayout(true);
  // Converting to nullptr gives the rectangle in window space, where the simulated touches land.
  const graphics::Rect close = box->closeBox()->convertRectTo(box->closeBox()->bounds(), nullptr);
  touches_.tap({close.midX(), close.midY()});
  const auto* pulse = dynamic_cast<const ui::BasicAnimation*>(box->close()->layer().animationForKey("opacity"));
  ASSERT_TRUE(pulse);
  EXPECT_EQ(pulse->fromValue, 1.0);
  EXPECT_EQ(pulse->toValue, 0.2);
  EXPECT_EQ(pulse->duration, 0.2);
  EXPECT_TRUE(pulse->autoreverses);
  // A second tap right after the first still posts again.
  touches_.tap({close.midX(), close.midY()});
  auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& n : posted) {
    EXPECT_EQ(n.name, "didTapUploadProgressClose");
    EXPECT_EQ(n.object, Json(R"({"fileId":"f7"})"));
  }

  // Without an id: the pulse, no post.
  auto anonymous = CVNUploadProgressView::initWithRawModel(Json(R"({"headerText":"b.txt"})"));
  // Earlier animations are cleared so that the check below sees only what this handler adds.
  anonymous->close()->layer().removeAllAnimations();
  // Calling the handler directly with the close box's first recognizer needs no window or layout.
  anonymous->handleSingleTapOnClose(*anonymous->closeBox()->gestureRecognizers()[0]);
  EXPECT_TRUE(anonymous->close()->layer().animationForKey("opacity"));
  // Still two, both from the first box: a tap without a fileId adds nothing.
  EXPECT_EQ(spy.posted().size(), 2u);
}

// --- The cell

Value Upload(const std::string& progress) {
  // Splices the raw progress JSON text into a fixed message, so callers can pass an array, null or
  // anything else. The content is set afterwards as an attributed string, which JSON cannot
  // express.
  Value message = Json(R"({"id":"u1","username":"Ada","avatarURL":"https://cdn.example/a.png",
                           "timestamp":"Uploading","progress":)" +
                       progress + "}");
  message.dictionary()->set("content", Value(std::make_shared<text::AttributedString>("2 files")));
  return message;
}

class UploadProgressCellTest : public ChatFixture {
 protected:
  UploadProgressCellTest() { RegisterChatAssets(); }

  // Reads the bar value of each current box, in the cell's order.
  std::vector<double> Progress() {
    std::vector<double> values;
    for (const auto& box : cell_->progressViews()) values.push_back(box->progressView()->progress());
    return values;
  }
  // Reads each box's sub-header label directly, so it is only used with items that all set
  // subHeaderText.
  std::vector<std::string> SubHeaders() {
    std::vector<std::string> texts;
    for (const auto& box : cell_->progressViews()) texts.push_back(box->subHeaderText()->text());
    return texts;
  }

  // One cell per test, reused across setMessage calls, so the tests can see whether boxes were
  // kept or rebuilt.
  std::shared_ptr<CVNUploadProgressTableViewCell> cell_ = CVNTableViewCell::init<CVNUploadProgressTableViewCell>();
};

// Two items with a null between them; the null is skipped, which gives two boxes, not three.
constexpr const char* kTwo = R"([{"fileId":"a","subHeaderText":"A","progress":0.1},null,
                                 {"fileId":"b","subHeaderText":"B","progress":0.2}])";

TEST_F(UploadProgressCellTest, OneBoxPerItemUnderTheFadedText) {
  cell_->setMessage(Upload(kTwo), Json("{}"));
  ASSERT_EQ(cell_->progressViews().size(), 2u);
  EXPECT_EQ(SubHeaders(), (std::vector<std::string>{"A", "B"}));
  // The boxes are appended at the end of the inner view, after the message's own content.
  const auto& inner = cell_->innerView()->subviews();
  ASSERT_GE(inner.size(), 2u);
  EXPECT_EQ(inner[inner.size() - 2], cell_->progressViews()[0]);
  EXPECT_EQ(inner.back(), cell_->progressViews()[1]);
  // The same boxes are also exposed as the cell's accessory views.
  ASSERT_EQ(cell_->accessoryViews().size(), 2u);
  EXPECT_EQ(cell_->accessoryViews()[1], cell_->progressViews()[1]);
  EXPECT_TRUE(cell_->contentView().isUserInteractionEnabled());
  // The message text is dimmed to half opacity while the uploads are shown.
  EXPECT_EQ(cell_->contentLabel()->alpha(), 0.5f);

  // Measured at a width of 320 with open height, then framed to that size so that layout runs.
  const graphics::Size size = cell_->sizeThatFits({320, 0});
  cell_->setFrame({0, 0, size.width, size.height});
  // The body starts 16 points down, and the boxes stack with a 5-point gap.
  EXPECT_EQ(cell_->bodyView()->frame().origin.y, 16);
  const auto& boxes = cell_->progressViews();
  EXPECT_EQ(boxes[1]->frame().origin.y, boxes[0]->frame().maxY() + 5);

  // A close tap through the whole row reaches the box.
  NotificationSpy spy;
  window_->addSubview(cell_);
  window_->layoutIfNeeded();
  const graphics::Rect close = boxes[1]->closeBox()->convertRectTo(boxes[1]->closeBox()->bounds(), nullptr);
  touches_.tap({close.midX(), close.midY()});
  ASSERT_EQ(spy.posted().size(), 1u);
  EXPECT_EQ(spy.posted()[0].object, Json(R"({"fileId":"b"})"));

  // No "progress" (or not an array): no boxes, the old ones leave.
  auto old = boxes[0];
  cell_->setMessage(Upload("null"), Json("{}"));
  EXPECT_TRUE(cell_->progressViews().empty());
  EXPECT_FALSE(old->superview());
}

// Long texts (plain Latin, Pango's widths) stay inside the card, left of
// the close box: the header and the sub-header share their line, each
// wrapping within the card less the button, and the bar comes below.
TEST_F(UploadProgressCellTest, LongTextsStayInsideTheCardLeftOfTheButton) {
  // Switches text measurement to Pango; if that fails, a fatal failure is already recorded and the
  // test stops.
  UsePango();
  if (HasFatalFailure()) return;
  cell_->setMessage(Upload(R"([{"fileId":"a","fileType":"image","progress":0.4,
      "headerText":"a_rather_long_file_name_for_the_holiday_photos.png",
      "subHeaderText":"10 KB of 40 KB and a long subheader that goes on and on","backgroundColor":4293980400,"headerColor":4278190080,"subHeaderColor":4278190080}])"),
                    Json("{}"));
  const graphics::Size size = cell_->sizeThatFits({390, 0});
  cell_->setFrame({0, 0, size.width, size.height});
  window_->setFrame({0, 0, 390, size.height});
  window_->addSubview(cell_);
  window_->layoutIfNeeded();
  ASSERT_EQ(cell_->progressViews().size(), 1u);
  const CVNUploadProgressView& box = *cell_->progressViews()[0];
  auto inWindow = [](const ui::View& view) { return view.convertRectTo(view.bounds(), nullptr); };
  const graphics::Rect card = inWindow(*box.background());
  const graphics::Rect button = inWindow(*box.closeBox());
  // The 0.01 allowance absorbs float rounding in the converted rectangles.
  EXPECT_LE(button.maxX(), card.maxX() + 0.01);
  for (const ui::Label* label : {static_cast<const ui::Label*>(box.headerLabel().get()),
                                 static_cast<const ui::Label*>(box.subHeaderText().get())}) {
    SCOPED_TRACE(label->text());
    const graphics::Rect frame = inWindow(*label);
    EXPECT_GE(frame.minX(), card.minX());
    EXPECT_LE(frame.maxX(), button.minX() + 0.01);
    EXPECT_LE(frame.maxY(), card.maxY());
    // Every line fits the label and breaks only where a line may.
    auto layout = label->currentLayout();
    for (const text::LineFragment& line : layout->lines()) EXPECT_LE(line.rect.maxX(), frame.size.width + 0.01);
  }
  // The long name must really wrap, or the checks above would say nothing about wrapping.
  EXPECT_GT(box.headerLabel()->currentLayout()->lines().size(), 1u);
  EXPECT_GE(inWindow(*box.subHeaderText()).minX(), inWindow(*box.headerLabel()).maxX() - 0.5);  // pixel grid
  // The bar sits below the header line, and the header line is tall enough to hold the wrapped
  // sub-header.
  EXPECT_GE(inWindow(*box.progressView()).minY(), inWindow(*box.headerLine()).maxY());
  EXPECT_GE(inWindow(*box.headerLine()).maxY(), inWindow(*box.subHeaderText()).maxY() - 0.01);
  // If CORVANE_TEST_PNG is set, a PNG of the window is written to that path for inspection.
  if (const char* out = std::getenv("CORVANE_TEST_PNG")) ui::WriteViewPng(*window_, 3, out);
}

// The sub-header gives way first: a file name that fits beside a few of
// the sub-header's words stays whole, and a short sub-header keeps its line
// while a long name wraps; both stay left of the button.
TEST_F(UploadProgressCellTest, TheSubHeaderGivesWayBeforeTheFileName) {
  UsePango();
  if (HasFatalFailure()) return;
  const std::string longSubHeader = "10 KB of 40 KB and a long subheader that goes on and on";
  // headerWhole and subHeaderWhole mean the label was laid out on a single line.
  const struct {
    std::string header, subHeader;
    double width;
    bool headerWhole, subHeaderWhole;
  } cases[] = {
      {"cat.png", longSubHeader, 390, true, false},
      {"cat.png", longSubHeader, 320, true, false},
      {"holiday.png", "10 KB of 40 KB", 320, true, false},
      {"cat.png", "10 KB of 40 KB", 320, true, true},
      {"a_rather_long_file_name_for_the_holiday_photos.png", "1.2 MB", 390, false, true},
  };
  // "cat.png" stays whole at both widths while the long sub-header wraps. At 320, "holiday.png"
  // leaves too little room even for the short sub-header. A short name with a short sub-header
  // keeps both whole, and a long name wraps beside "1.2 MB".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.subHeader + " at " + std::to_string(c.width));
    cell_->setMessage(Upload(R"([{"fileId":"a","fileType":"image","headerText":")" + c.header +
                             R"(","subHeaderText":")" + c.subHeader + R"("}])"),
                      Json("{}"));
    const graphics::Size size = cell_->sizeThatFits({c.width, 0});
    cell_->setFrame({0, 0, size.width, size.height});
    // No window is needed here: the cell is laid out on its own, and rectangles are converted into
    // the cell's space.
    cell_->layoutIfNeeded();
    ASSERT_EQ(cell_->progressViews().size(), 1u);
    const CVNUploadProgressView& box = *cell_->progressViews()[0];
    auto inCell = [&](const ui::View& view) { return view.convertRectTo(view.bounds(), cell_.get()); };
    const graphics::Rect header = inCell(*box.headerLabel()), subHeader = inCell(*box.subHeaderText());
    EXPECT_EQ(box.headerLabel()->currentLayout()->lines().size() == 1, c.headerWhole);
    EXPECT_EQ(box.subHeaderText()->currentLayout()->lines().size() == 1, c.subHeaderWhole);
    EXPECT_GE(subHeader.minX(), header.maxX() - 0.5);  // pixel grid
    EXPECT_LE(subHeader.maxX(), inCell(*box.closeBox()).minX() + 0.01);
  }
}

// setProgress updates the existing boxes in place and never adds or removes one. Items with a
// fileId go to the box with that id, and items without one go by position among the non-null
// items. Extra items, unknown ids, an empty array and null change nothing; a sub-header changes
// only when an item sets one.
TEST_F(UploadProgressCellTest, FastPathFollowsTheFileIds) {
  cell_->setMessage(Upload(kTwo), Json("{}"));
  const std::vector<std::shared_ptr<CVNUploadProgressView>> boxes = cell_->progressViews();
  struct Step {
    const char* progress;
    std::vector<double> values;
    std::vector<std::string> subHeaders;
  } steps[] = {
      {R"([{"fileId":"a","subHeaderText":"A2","progress":0.5},null,{"fileId":"b","subHeaderText":"B2","progress":0.6}])",
       {0.5, 0.6}, {"A2", "B2"}},
      // Reordered by the list: each id keeps its own box.
      {R"([{"fileId":"b","progress":0.7},{"fileId":"a","progress":0.55}])", {0.55, 0.7}, {"A2", "B2"}},
      // More items than boxes, and an unknown id: ignored.
      {R"([{"fileId":"a","progress":0.6},{"fileId":"b","progress":0.8},{"fileId":"c","progress":0.9}])",
       {0.6, 0.8}, {"A2", "B2"}},
      {R"([{"fileId":"z","progress":1}])", {0.6, 0.8}, {"A2", "B2"}},
      // Without ids: by place among the non-null items, extra ones ignored.
      {R"([null,{"progress":0.65},{"progress":0.85},{"progress":0.95}])", {0.65, 0.85}, {"A2", "B2"}},
      {"[]", {0.65, 0.85}, {"A2", "B2"}},
      {"null", {0.65, 0.85}, {"A2", "B2"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.progress);
    cell_->setProgress(Json(step.progress));
    // The same box objects each step, in their build order, whatever order the list gives.
    EXPECT_EQ(cell_->progressViews(), boxes);
    std::vector<double> values = Progress();
    ASSERT_EQ(values.size(), step.values.size());
    // Compared as floats because the bar stores a float while the expected values are doubles;
    // 0.55 does not round-trip exactly.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], step.values[i]);
    EXPECT_EQ(SubHeaders(), step.subHeaders);
  }
}

// setMessage keeps the boxes only for the very same message value. An equal deep copy counts as
// new, so every box is rebuilt, the old ones are detached and the accessory views are replaced.
TEST_F(UploadProgressCellTest, SameMessageKeepsItsBoxesAnEqualCopyRebuilds) {
  Value message = Upload(kTwo);
  cell_->setMessage(message, Json("{}"));
  const std::vector<std::shared_ptr<CVNUploadProgressView>> boxes = cell_->progressViews();
  cell_->setMessage(message, Json("{}"));
  EXPECT_EQ(cell_->progressViews(), boxes);

  cell_->setMessage(message.deepCopy(), Json("{}"));
  ASSERT_EQ(cell_->progressViews().size(), 2u);
  EXPECT_NE(cell_->progressViews()[0], boxes[0]);
  EXPECT_FALSE(boxes[0]->superview());
  EXPECT_FALSE(boxes[1]->superview());
  // Two, not four: the old accessories were replaced, not added to.
  EXPECT_EQ(cell_->accessoryViews().size(), 2u);
}

}  // namespace
}  // namespace cvn
