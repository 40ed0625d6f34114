/*
 * Builds the spoiler cover: a view filling its parent with a 30% black tint, a light blur over the
 * whole area, and a centre flex box holding the title label on a rounded, 60% black pill.
 * initWithTitle makes the view through ui::Make and then configures it once; configureWithTitle
 * only adds subviews, so a second call would stack a second blur and label. Subviews draw in the
 * order added, so the blur lies under the centre box and its label.
 */
#include "chat/views/spoiler_overlay.h"

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/views/label.h"
#include "chat/views/view.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/visual_effect_view.h"

namespace cvn {

std::shared_ptr<CVNSpoilerOverlay> CVNSpoilerOverlay::initWithTitle(std::string_view title) {
  auto overlay = ui::Make<CVNSpoilerOverlay>();
  overlay->configureWithTitle(title);
  return overlay;
}

void CVNSpoilerOverlay::configureWithTitle(std::string_view title) {
  UI_CHECK_MAIN_THREAD();
  // The tint is this view's own background, so it shows under the blur subview added next.
  setBackgroundColor(graphics::Color::Black().withAlpha(0.3f));
  configureLayout(fillParent);

  auto blur = ui::Make<ui::VisualEffectView>(ui::VisualEffect::Blur(ui::BlurStyle::kLight));
  blur->configureLayout(fillParent);
  addSubview(blur);

  auto centre = ui::Make<ui::View>();
  // The centre box grows and shrinks with the overlay's free space; as a row with items centred
  // across and packed to the end, it places the label inside it.
  centre->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
    layout.setAlignSelf(flex::Align::kCenter);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setJustifyContent(flex::Justify::kFlexEnd);
    layout.setFlexDirection(flex::FlexDirection::kRow);
  });
  addSubview(centre);

  auto label = CVNLabel::newWithFont(primarySemiboldFontOfSize(15), primary200Color());
  label->setText(foundation::Value(title));
  label->setTextColor(primary200Color());
  label->setTextAlignment(text::TextAlignment::kCenter);
  // Clipping is needed so the corner radius also trims the label's own dark background into a
  // pill.
  label->layer().setCornerRadius(15);
  label->setClipsToBounds(true);
  label->setBackgroundColor(graphics::Color::Black().withAlpha(0.6f));
  label->configureLayout([](ui::FlexLayout& layout) {
    // The padding keeps the text clear of the pill's rounded edges.
    layout.setPadding(flex::Edge::kHorizontal, 12);
    layout.setPadding(flex::Edge::kVertical, 6);
  });
  centre->addSubview(label);
}

}  // namespace cvn
