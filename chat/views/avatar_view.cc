/*
 * Shows a user's avatar, either as a picture loaded from a URL or as an acronym on a coloured
 * plate. Both setURLString overloads go through load. The circular one rounds the decoded picture
 * itself. The other leaves the picture square and rounds the view with its layer's corner radius
 * and clipping. setWithAcronym turns the view into a flexbox container sized from its current
 * frame, so the frame must be set first, for example by initWithSize.
 */
#include "chat/views/avatar_view.h"

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/image.h"
#include "chat/images/image_view.h"
#include "chat/images/loaded_image.h"
#include "chat/views/label.h"
#include "platform/image/assets.h"
#include "platform/text/utf16.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

namespace {
constexpr char kDefaultAvatar[] = "default_avatar_0";
constexpr double kPlateCornerRadius = 15;
}  // namespace

double CVNAvatarView::acronymFontSize(std::string_view acronym) {
  // Characters as the platform's strings count them: UTF-16 units.
  const size_t length = text::ToUtf16(acronym).size();
  // An empty acronym uses the same size as a single character.
  if (length == 0) return kAcronymFontSizes[0];
  // For example, "AB" has length 2 and gives 16, "ABCD" gives 14, and a six-character acronym
  // falls through to kLongAcronymFontSize, 10. An emoji counts as two units.
  if (length <= std::size(kAcronymFontSizes)) return kAcronymFontSizes[length - 1];
  return kLongAcronymFontSize;
}

std::shared_ptr<CVNAvatarView> CVNAvatarView::initWithSize(graphics::Size size) {
  auto view = ui::Make<CVNAvatarView>();
  view->setFrame({0, 0, size.width, size.height});
  view->setUserInteractionEnabled(false);
  return view;
}

void CVNAvatarView::setURLString(std::string_view url) { load(url, 0, true); }

void CVNAvatarView::setURLString(std::string_view url, double cornerRadius) {
  load(url, cornerRadius, false);
  layer().setCornerRadius(cornerRadius);
  setClipsToBounds(true);
}

void CVNAvatarView::load(std::string_view url, double cornerRadius, bool circular) {
  UI_CHECK_MAIN_THREAD();
  std::weak_ptr<CVNAvatarView> weak = std::static_pointer_cast<CVNAvatarView>(shared());
  auto prepare = [circular](const graphics::ImagePtr& image) {
    // A corner radius of 0 leaves the picture square, so the layer's rounding set by the caller
    // does the clipping.
    return circular ? circularImage(*image) : imageWithCornerRadius(*image, 0);
  };
  auto apply = [weak](graphics::ImagePtr image) {
    // Only a view that still exists receives the image, so a load that finishes after the view is
    // freed is dropped.
    if (auto view = weak.lock()) view->setImage(std::move(image));
  };
  cvn_setImageFromURL(*this, URLWithString(url), image::ImageNamed(kDefaultAvatar),
                      PrepareThenApplyOnMain(prepare, apply), nullptr);
}

void CVNAvatarView::setWithAcronym(std::string_view acronym) {
  UI_CHECK_MAIN_THREAD();
  const graphics::Size size = frame().size;
  // The frame's current size is copied once. Later frame changes do not resize the layout.
  configureLayout([size](ui::FlexLayout& layout) {
    layout.setWidth(size.width);
    layout.setHeight(size.height);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setJustifyContent(flex::Justify::kFlexEnd);
  });

  auto label = CVNLabel::newWithFont(primaryFontOfSize(acronymFontSize(acronym), false),
                                     graphics::Color::White().withAlpha(0.9f), 1);
  label->configureLayout([](ui::FlexLayout& layout) { layout.setFlexGrow(1); });
  label->setText(foundation::Value(acronym));

  auto plate = ui::Make<ui::View>();
  plate->configureLayout([](ui::FlexLayout& layout) {
    layout.setPositionType(flex::PositionType::kAbsolute);
    // Pinning all four edges at 0 in absolute position makes the plate fill the view without
    // taking part in the flex flow.
    for (flex::Edge edge : {flex::Edge::kTop, flex::Edge::kBottom, flex::Edge::kLeft, flex::Edge::kRight}) {
      layout.setPosition(edge, 0);
    }
  });
  plate->setBackgroundColor(brandColor());
  plate->layer().setCornerRadius(kPlateCornerRadius);
  plate->setClipsToBounds(true);

  // The plate is added before the label, so the label draws above it.
  addSubview(plate);
  addSubview(label);
}

}  // namespace cvn
