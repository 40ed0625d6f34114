/*
 * Builds a generic invite embed from a model dictionary. setUp wraps the dictionary in
 * CVNBaseInviteModel, then configure adds a background and either a gradient placeholder (while
 * the model is resolving) or the header, an icon-and-text row, an optional body and an optional
 * accept label. Every builder reads model_, so setUp must set it and dark_ before configure runs.
 * The splash takes a two-thread path: loadSplash starts the download, processBackgroundImage tints
 * the picture off main, and showSplash cross-fades it in on main. Taps reach the card through weak
 * pointers; tapping the accept label blinks it.
 */
#include "chat/invites/base_invite_embed_view.h"

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/image_view.h"
#include "chat/invites/ci_image_gradient.h"
#include "chat/views/blink.h"
#include "chat/views/view.h"
#include "platform/image/operations.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/layer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/view_animation.h"

namespace cvn {
namespace {

constexpr double kCardPadding = 10;
constexpr double kBackgroundCornerRadius = 5;
constexpr double kIconSide = 50;
constexpr double kAcceptCornerRadius = 4;
constexpr double kBarCornerRadius = 3;
// Set on the placeholder, so it dims the whole skeleton, every bar included.
constexpr float kPlaceholderAlpha = 0.8f;
// The splash tint runs from the top edge to mid-height; the radial fade
// starts at the middle of the top edge.
constexpr double kSplashTintStart = 1.0;
constexpr double kSplashTintEnd = 0.5;
constexpr double kSplashRadialCenter = 1.0;
constexpr double kSplashRadialRadius = 0.8;

}  // namespace

std::shared_ptr<CVNBaseInviteEmbedView> CVNBaseInviteEmbedView::initWithModel(const foundation::Value& model,
                                                                              bool dark) {
  auto view = ui::Make<CVNBaseInviteEmbedView>();
  // setUp runs before the caller gets the view, so every returned card is already built.
  view->setUp(model, dark);
  return view;
}

void CVNBaseInviteEmbedView::setUp(const foundation::Value& model, bool dark) {
  UI_CHECK_MAIN_THREAD();
  dark_ = dark;
  model_ = CVNBaseInviteModel::initWithModel(model);
  // Assigned before configure, because the accept label's tap handler plays this animation.
  pressAnimation_ = CVNBlinkAnimation();
  configure();
}

void CVNBaseInviteEmbedView::configure() {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setPadding(flex::Edge::kAll, kCardPadding);
  });
  // Added first in both states so that all other content draws above it.
  addSubview(backgroundView());
  // A resolving model shows only the background and the placeholder bars; no header, tap handling
  // or accept button is set up.
  if (model_->inResolvingState()) {
    configureResolvingView();
    return;
  }
  addSubview(headerLabel());
  addSubview(mainRow());
  if (model_->bodyText) addSubview(bodyLabel());
  if (model_->acceptLabelText) {
    // Kept so that handleAcceptLabelTap can animate it; it stays null when there is no accept
    // text.
    acceptButton_ = acceptLabel();
    addSubview(acceptButton_);
  }
  if (model_->embedCanBeTapped) {
    // The weak capture stops the recognizer, which the view holds, from keeping the view alive; a
    // tap after the card is gone does nothing.
    std::weak_ptr<CVNBaseInviteEmbedView> weak = std::static_pointer_cast<CVNBaseInviteEmbedView>(shared());
    addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
      if (auto self = weak.lock()) self->handleSingleTap(recognizer);
    }));
    setUserInteractionEnabled(true);
  }
}

std::shared_ptr<CVNLabel> CVNBaseInviteEmbedView::headerLabel() {
  UI_CHECK_MAIN_THREAD();
  auto label = CVNLabel::newWithFont(primaryBoldFontOfSize(12));
  label->configureLayout([](ui::FlexLayout&) {});
  // Colour and text are applied only when the model has them; otherwise the label keeps its
  // defaults.
  if (model_->headerColor) label->setTextColor(*model_->headerColor);
  if (model_->headerText) label->setText(*model_->headerText);
  return label;
}

std::shared_ptr<ui::View> CVNBaseInviteEmbedView::mainRow() {
  UI_CHECK_MAIN_THREAD();
  auto row = ui::Make<ui::View>();
  row->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setMargin(flex::Edge::kTop, 8);
    layout.setMargin(flex::Edge::kBottom, 8);
    layout.setAlignItems(flex::Align::kCenter);
  });
  // Without a thumbnail, the text column starts the row, still behind its 10-point left margin.
  if (model_->hasThumbnail()) row->addSubview(icon());
  row->addSubview(metaInfoRow());
  return row;
}

std::shared_ptr<CVNAvatarView> CVNBaseInviteEmbedView::icon() {
  UI_CHECK_MAIN_THREAD();
  auto avatar = CVNAvatarView::initWithSize({kIconSide, kIconSide});
  avatar->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kIconSide);
    layout.setHeight(kIconSide);
  });
  // Both when both are given, in this order: the avatar view decides what
  // shows.
  if (model_->thumbnailUrl) avatar->setURLString(*model_->thumbnailUrl, model_->thumbnailCornerRadius);
  if (model_->thumbnailText) avatar->setWithAcronym(*model_->thumbnailText);
  if (model_->thumbnailBackgroundColor) avatar->setBackgroundColor(*model_->thumbnailBackgroundColor);
  return avatar;
}

std::shared_ptr<ui::View> CVNBaseInviteEmbedView::metaInfoRow() {
  UI_CHECK_MAIN_THREAD();
  auto column = ui::Make<ui::View>();
  column->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
    layout.setMargin(flex::Edge::kLeft, 10);
  });
  // One line cut at the tail, so a long title never makes the row taller.
  auto title = CVNLabel::newWithFont(primarySemiboldFontOfSize(16), primary500Color(), 1,
                                     text::LineBreakMode::kTruncateTail);
  title->configureLayout([](ui::FlexLayout&) {});
  if (model_->titleColor) title->setTextColor(*model_->titleColor);
  // A missing title still sets an empty string, so the label is always given text.
  title->setText(model_->titleText.value_or(foundation::Value("")));
  column->addSubview(title);
  // An empty string counts as present: a subclass may give it a meaning.
  if (model_->subtitle) column->addSubview(subtitle());
  return column;
}

std::shared_ptr<ui::View> CVNBaseInviteEmbedView::subtitle() {
  UI_CHECK_MAIN_THREAD();
  auto label = CVNLabel::newWithFont(primaryFontOfSize(12), primary500Color(), 1, text::LineBreakMode::kTruncateTail);
  label->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kTop, 4); });
  if (model_->subtitleColor) label->setTextColor(*model_->subtitleColor);
  label->setText(model_->subtitle.value_or(foundation::Value("")));
  return label;
}

std::shared_ptr<CVNLabel> CVNBaseInviteEmbedView::bodyLabel() {
  UI_CHECK_MAIN_THREAD();
  auto label = CVNLabel::newWithFont(primaryFontOfSize(13));
  label->configureLayout([](ui::FlexLayout&) {});
  if (model_->bodyTextColor) label->setTextColor(*model_->bodyTextColor);
  label->setText(model_->bodyText.value_or(foundation::Value("")));
  return label;
}

std::shared_ptr<CVNLabel> CVNBaseInviteEmbedView::acceptLabel() {
  UI_CHECK_MAIN_THREAD();
  // A centred one-line label styled as a button: stretched across the card, at least 32 points
  // tall, with its corners masked to a 4-point radius.
  auto label = CVNLabel::newWithFont(primarySemiboldFontOfSize(14), primary500Color(), 1,
                                     text::TextAlignment::kCenter);
  label->configureLayout([](ui::FlexLayout& layout) {
    layout.setAlignSelf(flex::Align::kStretch);
    layout.setPadding(flex::Edge::kTop, 6);
    layout.setPadding(flex::Edge::kBottom, 6);
    layout.setMargin(flex::Edge::kTop, 8);
    layout.setMinHeight(32);
  });
  if (model_->acceptLabelColor) label->setTextColor(*model_->acceptLabelColor);
  label->setText(model_->acceptLabelText.value_or(foundation::Value("")));
  label->layer().setCornerRadius(kAcceptCornerRadius);
  label->layer().setMasksToBounds(true);
  // The border width is set only together with a border colour, so without a colour there is no
  // outline.
  if (model_->acceptLabelBorderColor) {
    label->layer().setBorderColor(*model_->acceptLabelBorderColor);
    label->layer().setBorderWidth(1);
  }
  if (model_->acceptLabelBackgroundColor) label->setBackgroundColor(*model_->acceptLabelBackgroundColor);
  // Tappable only when the model allows acceptance; the label is shown either way.
  if (model_->canBeAccepted) {
    std::weak_ptr<CVNBaseInviteEmbedView> weak = std::static_pointer_cast<CVNBaseInviteEmbedView>(shared());
    label->addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
      if (auto self = weak.lock()) self->handleAcceptLabelTap(recognizer);
    }));
    label->setUserInteractionEnabled(true);
  }
  return label;
}

std::shared_ptr<ui::View> CVNBaseInviteEmbedView::backgroundView() {
  UI_CHECK_MAIN_THREAD();
  auto background = ui::Make<ui::View>();
  background->configureLayout([](ui::FlexLayout& layout) {
    fillParent(layout);
    layout.setAlignItems(flex::Align::kStretch);
  });
  background->layer().setCornerRadius(kBackgroundCornerRadius);
  background->setClipsToBounds(true);
  if (model_->backgroundColor) background->setBackgroundColor(*model_->backgroundColor);
  if (model_->borderColor) {
    background->layer().setBorderColor(*model_->borderColor);
    background->layer().setBorderWidth(1);
  }
  // Only a model with a splash gets an image view; otherwise backgroundImageView_ stays null, and
  // loadSplash checks for that.
  if (model_->hasSplash()) {
    backgroundImageView_ = ui::Make<ui::ImageView>();
    backgroundImageView_->configureLayout([](ui::FlexLayout& layout) {
      layout.setAspectRatio(1);
      layout.setFlexGrow(1);
    });
    background->addSubview(backgroundImageView_);
    loadSplash();
  }
  return background;
}

void CVNBaseInviteEmbedView::loadSplash() {
  UI_CHECK_MAIN_THREAD();
  // Returns without loading when either the view or the model's splash URL is missing.
  if (!backgroundImageView_ || !model_->splashUrl) return;
  // splashLoads_.next() is taken on main before the download starts; processing goes through
  // processBackgroundImage on the loader's thread, and display goes through showSplash.
  auto success = CardPictureLoad<CVNBaseInviteEmbedView>(
      std::static_pointer_cast<CVNBaseInviteEmbedView>(shared()), &CVNBaseInviteEmbedView::splashLoads_,
      splashLoads_.next(),
      [](const CVNBaseInviteEmbedView& card, const graphics::Image& image) {
        return card.processBackgroundImage(image);
      },
      [](CVNBaseInviteEmbedView& card, graphics::ImagePtr image) { card.showSplash(std::move(image)); });
  cvn_setImageFromURL(*backgroundImageView_, URLWithString(*model_->splashUrl), nullptr, std::move(success), nullptr);
}

void CVNBaseInviteEmbedView::showSplash(graphics::ImagePtr image) {
  UI_CHECK_MAIN_THREAD();
  // A local copy of the shared pointer lets the transition closure hold the image view itself
  // rather than this card.
  std::shared_ptr<ui::ImageView> imageView = backgroundImageView_;
  ui::Transition(imageView, kSplashTransitionDuration, ui::animation_options::kTransitionCrossDissolve,
                 [imageView, &image] {
                   imageView->setImage(std::move(image));
                   // Aspect fill crops the picture to cover the square instead of letterboxing it.
                   imageView->setContentMode(ui::ContentMode::kScaleAspectFill);
                 });
}

graphics::ImagePtr CVNBaseInviteEmbedView::processBackgroundImage(const graphics::Image& image) const {
  // Without a model background colour the tint is clear, so the gradients leave the grey picture
  // visible.
  const graphics::Color tint = model_->backgroundColor.value_or(graphics::Color::Clear());
  // The one copy of the picture; every later step draws into it.
  graphics::Image result = image::Desaturate(image);
  // Tints from splashOpacity alpha at the top edge to the full tint at mid-height.
  result = imageWithVerticalGradientStartPos(std::move(result), kSplashTintStart, kSplashTintEnd,
                                             tint.withAlpha(static_cast<float>(model_->splashOpacity)), tint);
  // When asked, a radial pass fades from clear at its centre to the tint at its edge.
  if (model_->splashHasRadialGradient) {
    result = imageWithRadialGradientStartPos(std::move(result), kSplashRadialCenter, kSplashRadialRadius,
                                             graphics::Color::Clear(), tint);
  }
  // A scale of 1 makes the image's point size equal its pixel size.
  result.setScale(1);
  return std::make_shared<const graphics::Image>(std::move(result));
}

void CVNBaseInviteEmbedView::configureResolvingView() {
  UI_CHECK_MAIN_THREAD();
  auto placeholder = ui::Make<ui::View>();
  placeholder->configureLayout([](ui::FlexLayout& layout) { layout.setAlignSelf(flex::Align::kStretch); });
  // Dims every bar of the skeleton together.
  placeholder->setAlpha(kPlaceholderAlpha);

  // Makes a bar of fixed height; a width of 0 or less sets no width and leaves the size to the
  // extra layout, as the button bar does with minWidth and stretch.
  auto bar = [](double width, double height, const std::function<void(ui::FlexLayout&)>& more) {
    auto view = ui::Make<ui::View>();
    view->configureLayout([&](ui::FlexLayout& layout) {
      if (width > 0) layout.setWidth(width);
      layout.setHeight(height);
      more(layout);
    });
    return view;
  };

  // The skeleton mirrors the real layout: a header bar, then a row of a 50-point icon square
  // beside a column of title and subtitle bars, then a button bar.
  auto header = bar(132, 16, [](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 7); });
  // Each gradient is added right after its bar is built and before the bar joins the tree, so
  // addGradient's layout pass sees only the bar's own sizes.
  addGradient(*header);
  placeholder->addSubview(header);

  auto row = ui::Make<ui::View>();
  row->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setMargin(flex::Edge::kBottom, 10);
  });
  auto square = bar(kIconSide, kIconSide, [](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kRight, 11); });
  addGradient(*square);
  row->addSubview(square);
  auto column = ui::Make<ui::View>();
  column->configureLayout([](ui::FlexLayout& layout) { layout.setJustifyContent(flex::Justify::kSpaceAround); });
  auto title = bar(120, 18, [](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 8); });
  addGradient(*title);
  column->addSubview(title);
  auto subtitleBar = bar(164, 18, [](ui::FlexLayout&) {});
  addGradient(*subtitleBar);
  column->addSubview(subtitleBar);
  row->addSubview(column);
  placeholder->addSubview(row);

  auto button = bar(0, 32, [](ui::FlexLayout& layout) {
    layout.setMinWidth(170);
    layout.setAlignSelf(flex::Align::kStretch);
  });
  // Beyond the gradient's first size, the end colour carries it on.
  button->setBackgroundColor(model_->resolvingGradientEnd);
  addGradient(*button);
  placeholder->addSubview(button);

  addSubview(placeholder);
}

void CVNBaseInviteEmbedView::addGradient(ui::View& bar) {
  UI_CHECK_MAIN_THREAD();
  // Alone, the bar takes only its own sizes; the gradient keeps that size.
  bar.flexLayout().applyLayout(true);
  auto gradient = ui::Make<ui::GradientLayer>();
  std::vector<graphics::Color> colors;
  // Either colour may be missing; with one or none, the layer gets that shorter list.
  if (model_->resolvingGradientStart) colors.push_back(*model_->resolvingGradientStart);
  if (model_->resolvingGradientEnd) colors.push_back(*model_->resolvingGradientEnd);
  gradient->setColors(std::move(colors));
  // Start and end points at mid-height on the left and right edges make the gradient run
  // horizontally.
  gradient->setStartPoint({0, 0.5});
  gradient->setEndPoint({1, 0.5});
  // Set once from the bounds that the layout pass above just computed.
  gradient->setFrame(bar.bounds());
  // Index 0 puts the gradient beneath any other sublayers of the bar.
  bar.layer().insertSublayer(gradient, 0);
  bar.layer().setCornerRadius(kBarCornerRadius);
  // Masking clips the gradient to the bar's 3-point rounded corners.
  bar.layer().setMasksToBounds(true);
}

void CVNBaseInviteEmbedView::handleSingleTap(ui::GestureRecognizer&) { UI_CHECK_MAIN_THREAD(); }

void CVNBaseInviteEmbedView::handleAcceptLabelTap(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  // Without an accept button there is nothing to blink.
  if (acceptButton_) acceptButton_->layer().addAnimation(pressAnimation_, kCVNBlinkKey);
}

}  // namespace cvn
