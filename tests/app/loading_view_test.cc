// The loading screen: its parts, the flexbox stack on a 390 x 844 screen
// with fixed text metrics, and the quotes resource in its good and bad forms.
#include "app/loading_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include "app/theme/fonts.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/ui/animated_image_view.h"
#include "platform/ui/application.h"
#include "platform/ui/render/view_dump.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/ui_fixture.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using foundation::Value;

class LoadingViewTest : public ui::UiFixture {
 protected:
  // Each test gets a fresh temporary resource folder with only the GIF and font list copied in, so
  // quotes.json exists only when a test writes it.
  void SetUp() override {
    char pattern[] = "/tmp/corvane-loading-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::copy_file(fs::path(CORVANE_SOURCE_RESOURCES) / "connecting.gif", root_ / "connecting.gif");
    fs::copy_file(fs::path(CORVANE_SOURCE_RESOURCES) / "fonts.json", root_ / "fonts.json");
    foundation::Bundle::Main().setResourceFolder(root_);
    // Fonts are reset after the folder changes, and again in TearDown, so no font state from
    // another folder carries over.
    ResetFontsForTesting();
  }
  void TearDown() override {
    // Restores the default random index and the status bar the view hides, so later tests start
    // from defaults.
    CVNLoadingView::SetRandomIndexForTesting(nullptr);
    ui::Application::Shared().setStatusBarHidden(false);
    ResetFontsForTesting();
    // Removal errors land in the error code instead of being thrown during teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Quotes(const std::string& json) {
    // Written atomically, readable and writable by the owner only; a failed write fails the test.
    ASSERT_TRUE(foundation::WriteFileAtomically(root_ / "quotes.json", json,
                                                fs::perms::owner_read | fs::perms::owner_write));
  }
  // A loading view filling the window, laid out.
  std::shared_ptr<CVNLoadingView> Show() {
    // The view is sized to the window and attached before layoutIfNeeded, so the frames in the
    // dump come from a full layout pass.
    auto view = CVNLoadingView::init();
    view->setFrame(window_->bounds());
    window_->addSubview(view);
    view->layoutIfNeeded();
    return view;
  }
  // A frame as the view-tree dump reports it.
  static graphics::Rect Frame(const Value& entry) {
    // Dump frames are x, y, width, height; a missing or non-number entry becomes NaN, which fails
    // any comparison it reaches.
    const Value& f = entry["frame"];
    return {f[size_t{0}].toDouble().value_or(NAN), f[1].toDouble().value_or(NAN),
            f[2].toDouble().value_or(NAN), f[3].toDouble().value_or(NAN)};
  }

  // Captures platform log lines so tests can count "Error reading file: " messages.
  corvane::testing::PlatformLogCapture logs_;
  fs::path root_;
};

// One pixel at scale 3 (layout rounds to pixels), plus the dump's rounding.
constexpr double kPixel = 1.0 / 3 + 0.01;

TEST_F(LoadingViewTest, BuildsItsThreePartsAndStacksThemInTheMiddle) {
  Quotes(R"([["Hello world", "ann"]])");
  auto view = Show();
  EXPECT_EQ(view->className(), "CVNLoadingView");
  EXPECT_EQ(view->backgroundColor(), (graphics::Color{40 / 255.0f, 44 / 255.0f, 49 / 255.0f, 1}));
  // Building the view hides the status bar; TearDown shows it again.
  EXPECT_TRUE(ui::Application::Shared().isStatusBarHidden());
  ASSERT_EQ(view->subviews().size(), 3u);
  auto image = std::dynamic_pointer_cast<ui::AnimatedImageView>(view->subviews()[0]);
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->animatedImage());
  EXPECT_EQ(image->animatedImage()->frameCount(), 8u);
  EXPECT_EQ(view->subviews()[1], view->quoteLabel());
  EXPECT_EQ(view->subviews()[2], view->authorLabel());

  const ui::Label& quote = *view->quoteLabel();
  const ui::Label& author = *view->authorLabel();
  EXPECT_EQ(quote.text(), "Hello world");
  EXPECT_EQ(quote.font(), (graphics::Font{"Whitney-BookItalic", 16}));
  EXPECT_EQ(quote.textColor(), graphics::Color::White());
  // Zero lines means the quote may wrap over as many lines as it needs, which the long-quote test
  // relies on.
  EXPECT_EQ(quote.numberOfLines(), 0);
  EXPECT_EQ(quote.textAlignment(), text::TextAlignment::kCenter);
  EXPECT_EQ(author.text(), "submitted by @ann");
  EXPECT_EQ(author.font(), (graphics::Font{"Whitney-Medium", 10}));
  EXPECT_EQ(author.textColor(), (graphics::Color{138 / 255.0f, 142 / 255.0f, 148 / 255.0f, 1}));
  EXPECT_EQ(author.textAlignment(), text::TextAlignment::kCenter);

  Value dump = ui::DumpView(*view);
  EXPECT_EQ(dump["class"].toString(), "CVNLoadingView");
  EXPECT_EQ(Frame(dump), (graphics::Rect{0, 0, 390, 844}));
  const Value& parts = dump["subviews"];
  ASSERT_EQ(parts.array() ? parts.array()->size() : 0, 3u);
  EXPECT_EQ(parts[size_t{0}]["class"].toString(), "AnimatedImageView");
  EXPECT_EQ(parts[1]["text"].toString(), "Hello world");
  EXPECT_EQ(parts[1]["font"], *Value::ParseJson(R"({"name": "Whitney-BookItalic", "size": 16})"));
  EXPECT_EQ(parts[2]["text"].toString(), "submitted by @ann");
  graphics::Rect i = Frame(parts[size_t{0}]), q = Frame(parts[1]), a = Frame(parts[2]);
  EXPECT_EQ(i.size, (graphics::Size{120, 120}));
  EXPECT_NEAR(i.midX(), 195, kPixel);
  // Fixed metrics: 10 letters of 8 points and a space of 4; one 19.2-point line.
  EXPECT_NEAR(q.width(), 84, kPixel);
  EXPECT_NEAR(q.height(), 19.2, kPixel);
  EXPECT_NEAR(q.midX(), 195, kPixel);
  // A 25-point gap separates the image's bottom from the quote's top, and the author starts right
  // where the quote ends.
  EXPECT_NEAR(q.minY(), i.maxY() + 25, kPixel);
  EXPECT_NEAR(a.minY(), q.maxY(), kPixel);
  EXPECT_NEAR(a.height(), 15, kPixel);
  EXPECT_NEAR(a.midX(), 195, kPixel);
  // Centred both ways: the image's box starts 10 points below its frame.
  EXPECT_NEAR(i.minY() + 10, 844 - a.maxY(), 2 * kPixel);
}

TEST_F(LoadingViewTest, LongQuoteWrapsAndPushesTheAuthorDown) {
  std::string words;
  // Forty "quote " words come to 40 × (5 × 8 + 4) = 1760 points at the fixed metrics, far wider
  // than 390, so the label must wrap onto at least three lines.
  for (int n = 0; n < 40; ++n) words += "quote ";
  Quotes("[[\"" + words + "\", null]]");
  auto view = Show();
  Value parts = ui::DumpView(*view)["subviews"];
  graphics::Rect i = Frame(parts[size_t{0}]), q = Frame(parts[1]), a = Frame(parts[2]);
  EXPECT_LE(q.width(), 390);
  EXPECT_GE(q.height(), 19.2 * 3);
  EXPECT_NEAR(q.minY(), i.maxY() + 25, kPixel);
  EXPECT_NEAR(a.minY(), q.maxY(), kPixel);
  EXPECT_NEAR(a.height(), 15, kPixel);  // an empty author line keeps its height
  EXPECT_EQ(parts[2]["text"].toString(), "");
  EXPECT_NEAR(i.minY() + 10, 844 - a.maxY(), 2 * kPixel);
}

// Each unusable file leaves both labels empty and logs a read error. A null author shows the quote
// with an empty author line, and entries with a non-string part are skipped, leaving the one
// well-formed pair.
TEST_F(LoadingViewTest, QuotesResourceInGoodAndBadForms) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
    const char* quote;
    const char* authorLine;
    bool logged;
  };
  const Case cases[] = {
      {"no file", nullptr, "", "", true},
      {"not JSON", "[[\"a\", ", "", "", true},
      {"not an array", R"({"quote": "a"})", "", "", true},
      {"empty array", "[]", "", "", true},
      {"null author", R"([["Stay", null]])", "Stay", "", false},
      {"bad entries are never shown", R"([[1, 2], ["x"], ["Only", 3], ["Good", "bo"]])", "Good",
       "submitted by @bo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from no file, so one case's quotes cannot leak into the next.
    fs::remove(root_ / "quotes.json", ec);
    if (c.file) Quotes(c.file);
    // The count is taken before building, so only this view's messages decide logged.
    size_t before = logs_.Count("Error reading file: ");
    auto view = Show();
    EXPECT_EQ(view->quoteLabel()->text(), c.quote);
    EXPECT_EQ(view->authorLabel()->text(), c.authorLine);
    EXPECT_EQ(logs_.Count("Error reading file: ") > before, c.logged);
    // Detached before the next case builds another view in the same window.
    view->removeFromSuperview();
  }
}

TEST_F(LoadingViewTest, QuoteIsPickedUniformlyAmongTheEntries) {
  Quotes(R"([["first", "a"], ["second", null], ["third", "c"]])");
  std::vector<size_t> counts;
  // The hook receives the entry count and returns the chosen index; recording the count shows it
  // is consulted once with 3, and returning 1 picks "second".
  CVNLoadingView::SetRandomIndexForTesting([&counts](size_t count) {
    counts.push_back(count);
    return size_t{1};
  });
  auto view = Show();
  EXPECT_EQ(counts, std::vector<size_t>{3});
  // getQuote reports the chosen entry as quote and author, keeping null for the missing author.
  EXPECT_EQ(view->getQuote(), *Value::ParseJson(R"({"quote": "second", "author": null})"));
  CVNLoadingView::SetRandomIndexForTesting(nullptr);

  // The default engine stays below the count; a single entry always shows.
  Quotes(R"([["only", "one"]])");
  // With the hook cleared and quotes.json rewritten to one entry, the same view reports it on each
  // of 20 draws, so the default index stays below a count of one.
  for (int n = 0; n < 20; ++n) {
    EXPECT_EQ(view->getQuote()["quote"].toString(), "only");
  }
}

}  // namespace
}  // namespace cvn
