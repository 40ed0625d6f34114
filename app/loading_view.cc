/*
 * Builds the loading screen once it is owned: a dark background with flexbox centring, the
 * connecting animation, a quote label and an author label, added in that order. getQuote reads
 * "quotes.json", keeps only well-formed pairs and picks one through RandomIndexBelow. That
 * function uses either a shared random engine or a test override, both behind one mutex.
 */
#include "app/loading_view.h"

#include <mutex>
#include <random>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/image/codec.h"
#include "platform/image/frame_source.h"
#include "platform/ui/animated_image_view.h"
#include "platform/ui/application.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {
namespace {

using foundation::Value;

// An empty override means the engine draws the index.
struct RandomState {
  std::mutex mutex;
  CVNLoadingView::RandomIndex override;
  std::mt19937_64 engine{std::random_device{}()};
};

RandomState& Random() {
  // Allocated once and never deleted, so the state outlives every caller.
  static auto* state = new RandomState;
  return *state;
}

// count must be above zero, which getQuote ensures. An override's answer is clamped: returning 7
// for count 3 gives 2.
size_t RandomIndexBelow(size_t count) {
  RandomState& r = Random();
  std::lock_guard<std::mutex> lock(r.mutex);
  size_t index = r.override ? r.override(count)
                            : std::uniform_int_distribution<size_t>(0, count - 1)(r.engine);
  return index < count ? index : count - 1;
}

void LogReadError(const std::string& description) {
  foundation::Log(foundation::LogLevel::kError, "Error reading file: " + description);
}

// The picture "connecting.gif" of the resources, or null (logged).
graphics::ImagePtr ConnectingImage() {
  std::optional<std::filesystem::path> path =
      foundation::Bundle::Main().pathForResource("connecting", "gif");
  std::string error = "no connecting.gif in the resources";
  std::optional<std::string> data;
  if (path) data = foundation::ReadFile(*path, &error);
  graphics::ImagePtr image;
  if (data) image = image::DecodeImage(*data, image::DecodeOptions(), &error);
  if (!image) {
    foundation::Log(foundation::LogLevel::kError, "loading animation: " + error);
  }
  return image;
}

}  // namespace

std::shared_ptr<CVNLoadingView> CVNLoadingView::init() {
  auto view = ui::Make<CVNLoadingView>();
  view->build();
  return view;
}

void CVNLoadingView::build() {
  UI_CHECK_MAIN_THREAD();
  setBackgroundColor(graphics::Color{40 / 255.0f, 44 / 255.0f, 49 / 255.0f, 1.0f});
  configureLayout([](ui::FlexLayout& layout) {
    layout.setEnabled(true);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setJustifyContent(flex::Justify::kCenter);
  });

  auto imageView = ui::Make<ui::AnimatedImageView>();
  // An animated image plays through a frame source, and a still image is shown as is. With no
  // image the view stays empty but keeps its 120 by 120 size.
  if (graphics::ImagePtr image = ConnectingImage()) {
    if (image->animation()) {
      imageView->setAnimatedImage(std::make_shared<image::AnimationFrameSource>(image->animation()));
    } else {
      imageView->setImage(image);
    }
  }
  imageView->configureLayout([](ui::FlexLayout& layout) {
    layout.setEnabled(true);
    layout.setWidth(120);
    layout.setHeight(120);
    layout.setMargin(flex::Edge::kTop, -10);
  });
  addSubview(imageView);

  Value quote = getQuote();

  quoteLabel_ = ui::Make<ui::Label>();
  quoteLabel_->setTextAlignment(text::TextAlignment::kCenter);
  quoteLabel_->setTextColor(graphics::Color::White());
  quoteLabel_->setFont(primaryRegularItalicFontOfSize(16));
  quoteLabel_->setText(quote["quote"].toString().value_or(""));
  quoteLabel_->setNumberOfLines(0);
  quoteLabel_->configureLayout([](ui::FlexLayout& layout) {
    layout.setEnabled(true);
    layout.setMargin(flex::Edge::kTop, 25);
  });
  addSubview(quoteLabel_);

  authorLabel_ = ui::Make<ui::Label>();
  authorLabel_->setTextAlignment(text::TextAlignment::kCenter);
  authorLabel_->setTextColor(graphics::Color{138 / 255.0f, 142 / 255.0f, 148 / 255.0f, 1.0f});
  authorLabel_->setFont(primaryFontOfSize(10));
  const std::string* author = quote["author"].string();
  // A null author leaves the label empty, but its fixed 15-point height keeps the layout the same.
  // An author "x" reads "submitted by @x".
  authorLabel_->setText(author ? "submitted by @" + *author : std::string());
  authorLabel_->configureLayout([](ui::FlexLayout& layout) {
    layout.setEnabled(true);
    layout.setHeight(15);
  });
  addSubview(authorLabel_);

  ui::Application::Shared().setStatusBarHidden(true);
}

// The base layout runs first; then the flex layout places the subviews without keeping their
// previous origins.
void CVNLoadingView::layoutSubviews() {
  View::layoutSubviews();
  flexLayout().applyLayout(/*preservingOrigin=*/false);
}

// Every failure returns the same empty quote with a null author.
Value CVNLoadingView::getQuote() const {
  Value empty = foundation::MakeDictionary({{"quote", ""}, {"author", Value()}});
  std::optional<std::filesystem::path> path =
      foundation::Bundle::Main().pathForResource("quotes", "json");
  std::string error = "The file \"quotes.json\" couldn't be opened because there is no such file.";
  std::optional<std::string> data;
  if (path) data = foundation::ReadFile(*path, &error);
  if (!data) {
    LogReadError(error);
    return empty;
  }
  std::optional<Value> entries = Value::ParseJson(*data);
  if (!entries || !entries->isArray()) {
    LogReadError("quotes.json is not an array of quotes");
    return empty;
  }
  // Only well-formed pairs are candidates; a bad entry never shows.
  std::vector<const Value*> quotes;
  // For example, [["Hi", null], ["x"], [1, "a"]] keeps only ["Hi", null].
  for (const Value& entry : *entries->array()) {
    const foundation::Array* pair = entry.array();
    if (pair && pair->size() == 2 && (*pair)[0].isString() &&
        ((*pair)[1].isString() || (*pair)[1].isNull())) {
      quotes.push_back(&entry);
    }
  }
  if (quotes.empty()) {
    LogReadError("quotes.json holds no quote");
    return empty;
  }
  const Value& chosen = *quotes[RandomIndexBelow(quotes.size())];
  return foundation::MakeDictionary({{"quote", chosen[size_t{0}]}, {"author", chosen[size_t{1}]}});
}

// Swapped under the same mutex RandomIndexBelow holds, so a draw never sees a half-replaced
// function.
void CVNLoadingView::SetRandomIndexForTesting(RandomIndex random) {
  RandomState& r = Random();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.override = std::move(random);
}

}  // namespace cvn
