/*
 * Builds the view for an activity-feed embed from its script dictionary. initWithModel parses the
 * model, adds a tap recognizer for the whole embed and calls configure once on the main thread.
 * configure adds an absolutely placed background, then exactly one block: the loading skeleton,
 * the error panel, or the post itself (header, body, optional separator and footer). A tap on the
 * embed posts the post's URL as a link tap. A tap on the error button blinks it and posts a
 * refresh request carrying the post's applicationNewsId. Both recognizers hold the view weakly.
 */
#include "chat/embeds/activity_embed_view.h"

#include <algorithm>

#include "app/theme/fonts.h"
#include "chat/images/image_view.h"
#include "chat/views/avatar_view.h"
#include "chat/views/blink.h"
#include "chat/views/tap_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/tap_recognizer.h"

namespace cvn {

namespace {

// Used both for the avatar's own size and for its layout width and height, so the two always
// agree.
constexpr double kAuthorThumbnailSide = 24;
constexpr double kAuthorThumbnailCornerRadius = 4;

// A label made with a clear text colour shows its text only in a colour
// the post gives.
void SetTextColorIfPresent(ui::Label& label, const std::optional<graphics::Color>& color) {
  if (color) label.setTextColor(*color);
}

// Wraps a member function as a tap recognizer holding the view only weakly, so a recognizer added
// to the view or to one of its subviews does not keep the view alive. Once the view is gone, a tap
// does nothing.
template <class Handler>
std::shared_ptr<ui::TapRecognizer> MakeTap(const std::shared_ptr<CVNActivityEmbedView>& view, Handler handler) {
  std::weak_ptr<CVNActivityEmbedView> weak = view;
  return ui::Make<ui::TapRecognizer>([weak, handler](ui::GestureRecognizer& recognizer) {
    // Calls the member-function pointer on the locked view, so `handler` must be a
    // CVNActivityEmbedView method taking the recognizer.
    if (auto self = weak.lock()) (self.get()->*handler)(recognizer);
  });
}

}  // namespace

// model_ is set before configure because every part that configure builds reads it. The blink
// animation must exist before any error-button tap can use it.
std::shared_ptr<CVNActivityEmbedView> CVNActivityEmbedView::initWithModel(const foundation::Value& model) {
  auto view = ui::Make<CVNActivityEmbedView>();
  view->model_ = CVNActivityEmbedModel::initWithModel(model);
  view->errorAnimation_ = CVNBlinkAnimation();
  // This recognizer covers the whole embed; the error button gets its own from errorView.
  view->addGestureRecognizer(MakeTap(view, &CVNActivityEmbedView::handleTap));
  view->configure();
  return view;
}

void CVNActivityEmbedView::configure() {
  // The embed grows to fill its container, and its children stretch across its width.
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setAlignItems(flex::Align::kStretch);
  });
  layer().setCornerRadius(kCornerRadius);
  setClipsToBounds(true);
  // Added first so it lies beneath everything else; being absolutely placed, it takes no slot in
  // the column of content.
  addSubview(backgroundView());

  // Resolving beats the error, which beats the post.
  if (model_->resolvingColor) {
    addSubview(resolvingView());
    return;
  }
  if (model_->inErrorState()) {
    addSubview(errorView());
    return;
  }
  // A cover thumbnail replaces the coloured strip whenever the post sends a dictionary for it.
  addSubview(model_->coverImageContext.isDictionary() ? coverImageHeader() : embedHeader());
  addSubview(bodyView());
  // The separator appears only when a colour is sent, so seperatorView's own colour check always
  // passes on this path.
  if (model_->seperatorColor) addSubview(seperatorView());
  addSubview(footerView());
}

// Pinned to all four edges, so it fills the embed behind the content with the post's background
// and a 1-point border. Each appears only if its colour is sent.
std::shared_ptr<ui::View> CVNActivityEmbedView::backgroundView() {
  auto view = ui::Make<ui::View>();
  view->configureLayout([](ui::FlexLayout& layout) {
    layout.setPositionType(flex::PositionType::kAbsolute);
    for (flex::Edge edge : {flex::Edge::kTop, flex::Edge::kBottom, flex::Edge::kLeft, flex::Edge::kRight}) {
      layout.setPosition(edge, 0);
    }
    layout.setAlignItems(flex::Align::kStretch);
  });
  view->layer().setCornerRadius(kCornerRadius);
  view->setClipsToBounds(true);
  if (model_->backgroundColor) view->setBackgroundColor(*model_->backgroundColor);
  if (model_->borderColor) {
    view->layer().setBorderWidth(1);
    view->layer().setBorderColor(*model_->borderColor);
  }
  return view;
}

// With no embedHeaderColor, this returns a plain view with no colour and no set height.
std::shared_ptr<ui::View> CVNActivityEmbedView::embedHeader() {
  auto view = ui::Make<ui::View>();
  if (model_->embedHeaderColor) {
    view->setBackgroundColor(*model_->embedHeaderColor);
    view->configureLayout([](ui::FlexLayout& layout) { layout.setHeight(4); });
  }
  return view;
}

std::shared_ptr<ui::View> CVNActivityEmbedView::coverImageHeader() {
  auto container = ui::Make<ui::View>();
  container->configureLayout([](ui::FlexLayout&) {});
  // Clips so the thumbnail cannot draw outside its container.
  container->setClipsToBounds(true);
  // An absent or narrow row gives an empty box, never a negative one.
  const graphics::Size box{std::max(0.0, model_->constrainedWidth - kRowInsets),
                           ui::Screen::Main().bounds().size.height * 0.5};
  // The height limit is half the main screen's height; for example, an 844-point-tall screen gives
  // 422. The view is kept in coverImageView_ as well as in the container.
  coverImageView_ = CVNThumbnailView::initWithThumbnail(model_->coverImageContext, box, model_->coverImageContext);
  container->addSubview(coverImageView_);
  return container;
}

// A column padded by 16 on every side, with the title above the body text and 8 below each. A
// missing title or body text is simply left out.
std::shared_ptr<ui::View> CVNActivityEmbedView::bodyView() {
  auto body = ui::Make<ui::View>();
  body->configureLayout([](ui::FlexLayout& layout) { layout.setPadding(flex::Edge::kAll, 16); });
  auto marginBelow = [](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 8); };
  if (model_->title) {
    auto title = CVNLabel::newWithFont(primarySemiboldFontOfSize(16));
    SetTextColorIfPresent(*title, model_->titleColor);
    title->setText(foundation::Value(*model_->title));
    title->configureLayout(marginBelow);
    body->addSubview(title);
  }
  if (model_->bodyText) {
    // At most three lines, cut off at the end; the text is white unless the post sends bodyColor.
    auto text = CVNLabel::newWithFont(primaryFontOfSize(14), graphics::Color::White(), 3,
                                      text::LineBreakMode::kTruncateTail);
    SetTextColorIfPresent(*text, model_->bodyColor);
    text->setText(foundation::Value(*model_->bodyText));
    text->configureLayout(marginBelow);
    body->addSubview(text);
  }
  return body;
}

std::shared_ptr<ui::View> CVNActivityEmbedView::seperatorView() {
  auto view = ui::Make<ui::View>();
  if (model_->seperatorColor) view->setBackgroundColor(*model_->seperatorColor);
  view->configureLayout([](ui::FlexLayout& layout) { layout.setHeight(1); });
  return view;
}

// A row with space-between places the footer text at the left and the avatar at the right. If only
// one of them is present, it sits at the start.
std::shared_ptr<ui::View> CVNActivityEmbedView::footerView() {
  auto footer = ui::Make<ui::View>();
  footer->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setJustifyContent(flex::Justify::kSpaceBetween);
    layout.setPadding(flex::Edge::kHorizontal, 16);
    layout.setPadding(flex::Edge::kVertical, 12);
  });
  if (model_->footerText) {
    auto text = CVNLabel::newWithFont(primaryFontOfSize(12));
    SetTextColorIfPresent(*text, model_->footerColor);
    text->setText(foundation::Value(*model_->footerText));
    text->configureLayout([](ui::FlexLayout&) {});
    footer->addSubview(text);
  }
  if (model_->authorThumbnailUrl) {
    auto avatar = CVNAvatarView::initWithSize({kAuthorThumbnailSide, kAuthorThumbnailSide});
    // The thumbnail is drawn with corners of radius 4 inside its 24-point square.
    avatar->setURLString(*model_->authorThumbnailUrl, kAuthorThumbnailCornerRadius);
    avatar->configureLayout([](ui::FlexLayout& layout) {
      layout.setWidth(kAuthorThumbnailSide);
      layout.setHeight(kAuthorThumbnailSide);
    });
    footer->addSubview(avatar);
  }
  return footer;
}

// A centred column: a 120 by 62 image, the title, the sub-header, then a button stretched to full
// width. configure calls this only when inErrorState holds, so each value_or below keeps the sent
// text.
std::shared_ptr<ui::View> CVNActivityEmbedView::errorView() {
  auto panel = ui::Make<ui::View>();
  panel->configureLayout([](ui::FlexLayout& layout) {
    layout.setAlignItems(flex::Align::kCenter);
    layout.setPadding(flex::Edge::kAll, 24);
  });

  errorImageView_ = ui::Make<ui::ImageView>();
  errorImageView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(120);
    layout.setHeight(62);
    layout.setMargin(flex::Edge::kBottom, 16);
  });
  cvn_setImageFromURL(*errorImageView_, URLWithString(model_->errorImageUrl.value_or("")), nullptr);
  panel->addSubview(errorImageView_);

  auto title = CVNLabel::newWithFont(primarySemiboldFontOfSize(14));
  SetTextColorIfPresent(*title, model_->errorTitleColor);
  title->setText(foundation::Value(model_->errorTitle.value_or("")));
  title->configureLayout([](ui::FlexLayout&) {});
  panel->addSubview(title);

  auto subHeader = CVNLabel::newWithFont(primaryFontOfSize(12));
  SetTextColorIfPresent(*subHeader, model_->errorSubHeaderColor);
  subHeader->setText(foundation::Value(model_->errorSubHeaderText.value_or("")));
  subHeader->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 16); });
  panel->addSubview(subHeader);

  // Text on a single centred line, white unless errorButtonTextColor is sent, with a minimum
  // height of 32.
  errorButton_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(12), graphics::Color::White(), 1,
                                       text::TextAlignment::kCenter);
  errorButton_->configureLayout([](ui::FlexLayout& layout) {
    layout.setPadding(flex::Edge::kAll, 6);
    layout.setMinHeight(32);
    layout.setAlignSelf(flex::Align::kStretch);
  });
  errorButton_->layer().setCornerRadius(4);
  errorButton_->setClipsToBounds(true);
  if (model_->errorButtonColor) errorButton_->setBackgroundColor(*model_->errorButtonColor);
  SetTextColorIfPresent(*errorButton_, model_->errorButtonTextColor);
  errorButton_->setText(foundation::Value(model_->errorButtonText.value_or("")));
  // Turned on so that the button's own recognizer receives touches.
  errorButton_->setUserInteractionEnabled(true);
  // The handler runs on this embed view, which the recognizer holds only weakly.
  errorButton_->addGestureRecognizer(MakeTap(std::static_pointer_cast<CVNActivityEmbedView>(shared()),
                                             &CVNActivityEmbedView::handleErrorButtonTap));
  panel->addSubview(errorButton_);
  return panel;
}

// A loading skeleton in the resolving colour: a stretched cover bar 200 high, then four bars 8
// high that are 120 wide, full width, 160 wide and 120 wide. Their bottom margins are 16, 8, 8, 16
// and 0.
std::shared_ptr<ui::View> CVNActivityEmbedView::resolvingView() {
  auto view = ui::Make<ui::View>();
  view->configureLayout([](ui::FlexLayout& layout) { layout.setPadding(flex::Edge::kAll, 16); });
  // Made as a stretched bar and then given a height of 200 and a corner radius of 4.
  std::shared_ptr<ui::View> cover = placeholder(16, 0, true);
  cover->layer().setCornerRadius(4);
  cover->configureLayout([](ui::FlexLayout& layout) { layout.setHeight(200); });
  view->addSubview(cover);
  view->addSubview(placeholder(8, 120, false));
  view->addSubview(placeholder(8, 0, true));
  view->addSubview(placeholder(16, 160, false));
  view->addSubview(placeholder(0, 120, false));
  return view;
}

std::shared_ptr<ui::View> CVNActivityEmbedView::placeholder(double marginBottom, double width, bool stretch) {
  auto bar = ui::Make<ui::View>();
  // A stretched bar ignores `width`; the arguments are copied into the lambda rather than
  // referenced.
  bar->configureLayout([=](ui::FlexLayout& layout) {
    layout.setHeight(8);
    layout.setMargin(flex::Edge::kBottom, marginBottom);
    if (stretch) {
      layout.setAlignSelf(flex::Align::kStretch);
    } else {
      layout.setWidth(width);
    }
  });
  bar->layer().setCornerRadius(2);
  bar->setClipsToBounds(true);
  // Always set on this path, because resolvingView is only reached when resolvingColor is present.
  if (model_->resolvingColor) bar->setBackgroundColor(*model_->resolvingColor);
  return bar;
}

// A tap anywhere on the embed opens the post's URL through the shared link-tap path; with no URL,
// nothing happens.
void CVNActivityEmbedView::handleTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  // {"url": null} would reach the script as a link to nowhere.
  if (model_->url) PostDidTapLink(foundation::Value(*model_->url));
}

void CVNActivityEmbedView::handleErrorButtonTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  // The button blinks on every tap, even when no refresh can be posted; errorButton_ exists only
  // once errorView has run.
  if (errorButton_) errorButton_->layer().addAnimation(errorAnimation_, kCVNBlinkKey);
  // Without an id, the script would have nothing to refresh, so no notification is posted.
  if (!model_->applicationNewsId) return;
  // The notification object is a dictionary holding only the post's id, such as
  // {"applicationNewsId": id}.
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("applicationNewsId", *model_->applicationNewsId);
  foundation::NotificationCenter::Default().post(kDidTapActivityFeedEmbedRefreshNotification,
                                                 foundation::Value(object));
}

}  // namespace cvn
