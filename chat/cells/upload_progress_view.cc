/*
 * Builds and updates the box for one uploading file from the dictionaries the script sends.
 * CVNUploadProgressModel::setModel merges each item into optional fields, touching only keys that
 * are present. CVNUploadProgressView::setDataModel builds the whole view tree from its first item;
 * every later item is merged into the same model, but only the sub-header text and the bar are
 * refreshed. The close box's tap blinks the close icon and posts the file's id. Every view call is
 * checked to run on the main thread.
 */
#include "chat/cells/upload_progress_view.h"

#include <algorithm>
#include <limits>

#include "app/theme/fonts.h"
#include "chat/views/blink.h"
#include "platform/foundation/notification_center.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/gradient_layer_image.h"
#include "platform/ui/layer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"
#include "platform/ui/tap_recognizer.h"

namespace cvn {

using foundation::Value;

namespace {

// Passed to sizeThatFits in setSubHeaderText so the label is measured with no width limit, giving
// its natural width.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// A present string replaces the text; null and other kinds count as absent.
void ReadText(const foundation::Dictionary& item, std::string_view key, std::optional<std::string>& field) {
  const Value* value = item.find(key);
  if (value && value->isString()) field = *value->string();
}

// A present colour replaces the field; null clears it; other kinds count as
// absent.
void ReadColor(const foundation::Dictionary& item, std::string_view key, std::optional<graphics::Color>& field) {
  const Value* value = item.find(key);
  // A missing key leaves the field as it was, so a partial update keeps earlier colours.
  if (!value) return;
  if (value->isNull()) {
    field.reset();
  } else if (auto color = ui::script::ToColor(*value)) {
    field = color;
  }
}

}  // namespace

// --- CVNUploadProgressModel

CVNUploadProgressModel CVNUploadProgressModel::initWithModel(const Value& item) {
  CVNUploadProgressModel model;
  // Starts from a default model, so keys absent from the first item stay empty and progress stays
  // 0.
  model.setModel(item);
  return model;
}

void CVNUploadProgressModel::setModel(const Value& item) {
  // The raw item is kept even when it is not a dictionary; in that case no field changes.
  model_ = item;
  const foundation::Dictionary* fields = item.dictionary();
  if (!fields) return;
  ReadText(*fields, "headerText", headerText_);
  ReadColor(*fields, "headerColor", headerColor_);
  ReadText(*fields, "subHeaderText", subHeaderText_);
  ReadColor(*fields, "subHeaderColor", subHeaderColor_);
  ReadColor(*fields, "backgroundColor", backgroundColor_);
  if (const Value* progress = fields->find("progress")) {
    if (progress->isNull()) {
      progress_ = 0;
    } else if (auto number = ui::script::ToDouble(*progress)) {
      progress_ = *number;
    }
  }
  ReadText(*fields, "fileId", fileId_);
  ReadText(*fields, "fileType", fileType_);
  ReadColor(*fields, "progressTrackColor", progressTrackColor_);
  ReadColor(*fields, "progressStartColor", progressStartColor_);
  ReadColor(*fields, "progressEndColor", progressEndColor_);
  ReadColor(*fields, "borderColor", borderColor_);
  ReadColor(*fields, "iconTintColor", iconTintColor_);
  ReadColor(*fields, "closeTintColor", closeTintColor_);
}

// --- CVNUploadProgressView

std::shared_ptr<CVNUploadProgressView> CVNUploadProgressView::initWithRawModel(const Value& item) {
  auto view = ui::Make<CVNUploadProgressView>();
  // One blink animation is stored and added again on each tap of the close icon.
  view->closeAnimation_ = CVNBlinkAnimation();
  view->setDataModel(item);
  return view;
}

std::string_view CVNUploadProgressView::iconNameForFileType(std::string_view fileType) {
  if (fileType == "video") return "ic-videocam-24-px";
  if (fileType == "image") return "ic-insert-photo-24-px";
  return "ic-file-upload-24-px";
}

graphics::ImagePtr CVNUploadProgressView::getIcon() const {
  // A missing fileType maps to "", which gets the generic upload icon; build only asks when a
  // fileType exists.
  return image::TemplateImage(image::ImageNamed(iconNameForFileType(model_.fileType().value_or(""))));
}

void CVNUploadProgressView::setDataModel(const Value& item) {
  UI_CHECK_MAIN_THREAD();
  // The first item builds the box (build() always makes the bar).
  if (!progressView_) {
    // progressView_ doubles as the built marker: model() returns null until build() has set it.
    model_ = CVNUploadProgressModel::initWithModel(item);
    build();
    return;
  }
  // Only the sub-header and the bar follow an update.
  model_.setModel(item);
  // The label exists only if the first item had a sub-header. Because ReadText never clears text,
  // value_or("") never applies here. An update without the key re-sets and re-measures the old
  // text.
  if (subHeaderText_) setSubHeaderText(model_.subHeaderText().value_or(""));
  // Icon, header, colours and layout keep what build() made from the first item.
  progressView_->setProgress(static_cast<float>(model_.progress()), true);
}

void CVNUploadProgressView::build() {
  // The box is a row of the middle column and the close box; the background sits behind them, out
  // of the flow.
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setPadding(flex::Edge::kAll, kPadding);
    layout.setFlexGrow(1);
  });

  background_ = ui::Make<ui::View>();
  background_->layer().setCornerRadius(kCornerRadius);
  background_->setClipsToBounds(true);
  if (auto color = model_.backgroundColor()) background_->setBackgroundColor(color);
  if (auto color = model_.borderColor()) {
    background_->layer().setBorderColor(color);
    background_->layer().setBorderWidth(1);
  }
  // Absolute and pinned to all four edges, so it fills the whole box, padding included, without
  // taking a place in the row.
  background_->configureLayout([](ui::FlexLayout& layout) {
    layout.setPositionType(flex::PositionType::kAbsolute);
    layout.setPosition(flex::Edge::kTop, 0);
    layout.setPosition(flex::Edge::kBottom, 0);
    layout.setPosition(flex::Edge::kLeft, 0);
    layout.setPosition(flex::Edge::kRight, 0);
    layout.setAlignItems(flex::Align::kStretch);
  });
  addSubview(background_);

  auto middle = ui::Make<ui::View>();
  middle->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kColumn);
    layout.setFlexShrink(1);
  });
  addSubview(middle);

  headerLine_ = ui::Make<ui::View>();
  headerLine_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setFlexGrow(1);
    layout.setMargin(flex::Edge::kBottom, 10);
  });
  middle->addSubview(headerLine_);

  // The icon is decided only here; a fileType arriving in a later item adds no icon.
  if (model_.fileType()) {
    fileIcon_ = ui::Make<ui::ImageView>(getIcon());
    if (auto tint = model_.iconTintColor()) fileIcon_->setTintColor(tint);
    fileIcon_->configureLayout([](ui::FlexLayout& layout) {
      layout.setWidth(kFileIconSide);
      layout.setHeight(kFileIconSide);
      layout.setMargin(flex::Edge::kRight, 4);
    });
    headerLine_->addSubview(fileIcon_);
  }
  if (auto header = model_.headerText()) {
    headerLabel_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(14));
    headerLabel_->flexLayout().setEnabled(true);
    // A long name wraps within the card less the button and the
    // sub-header's least room, not past them.
    headerLabel_->flexLayout().setFlexShrink(1);
    headerLabel_->setText(Value(*header));
    if (auto color = model_.headerColor()) headerLabel_->setTextColor(*color);
    headerLine_->addSubview(headerLabel_);
  }
  if (auto subHeader = model_.subHeaderText()) {
    subHeaderText_ = CVNLabel::newWithFont(primaryFontOfSize(14));
    subHeaderText_->flexLayout().setEnabled(true);
    // The sub-header gives way before the file name: it takes what the
    // name leaves (from a basis of 0), down to its least room, and only
    // then does the name wrap.
    subHeaderText_->flexLayout().setFlex(1);
    if (auto color = model_.subHeaderColor()) subHeaderText_->setTextColor(*color);
    setSubHeaderText(*subHeader);
    headerLine_->addSubview(subHeaderText_);
  }

  progressView_ = ui::Make<ui::ProgressView>();
  progressView_->configureLayout([](ui::FlexLayout& layout) { layout.setFlexGrow(1); });
  // The optional is passed through as it is, so an absent track colour is handed on empty.
  progressView_->setTrackTintColor(model_.progressTrackColor());
  // Both colours are needed; with only one, the bar keeps its default progress image.
  if (model_.progressStartColor() && model_.progressEndColor()) {
    // The layer's default direction: top to bottom.
    ui::GradientLayer gradient;
    // Width 170 and the bar's own fitted height; rendered at scale 1 into the bar's progress
    // image.
    gradient.setFrame({0, 0, kGradientWidth, progressView_->sizeThatFits({0, 0}).height});
    gradient.setColors({*model_.progressStartColor(), *model_.progressEndColor()});
    gradient.setLocations({0, 1});
    progressView_->setProgressImage(std::make_shared<graphics::Image>(ui::RenderGradientLayer(gradient, 1)));
  }
  progressView_->setProgress(static_cast<float>(model_.progress()), true);
  middle->addSubview(progressView_);

  closeBox_ = ui::Make<ui::View>();
  closeBox_->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kCloseBoxWidth);
    layout.setAlignItems(flex::Align::kCenter);
  });
  // The recognizer belongs to closeBox_, which the view owns, so a strong capture would keep the
  // view alive through its own subview.
  std::weak_ptr<CVNUploadProgressView> weak = std::static_pointer_cast<CVNUploadProgressView>(shared());
  closeBox_->addGestureRecognizer(std::make_shared<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto view = weak.lock()) view->handleSingleTapOnClose(recognizer);
  }));
  closeBox_->setUserInteractionEnabled(true);
  addSubview(closeBox_);

  close_ = ui::Make<ui::ImageView>(image::TemplateImage(image::ImageNamed("ic_close_24px")));
  if (auto tint = model_.closeTintColor()) close_->setTintColor(tint);
  close_->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kCloseIconSide);
    layout.setHeight(kCloseIconSide);
  });
  closeBox_->addSubview(close_);
}

void CVNUploadProgressView::setSubHeaderText(const std::string& text) {
  subHeaderText_->setText(Value(text));
  const double natural = subHeaderText_->sizeThatFits({kUnbounded, kUnbounded}).width;
  // The floor is the smaller of the text's width and 80: a 50-point text can't shrink below 50, a
  // 120-point one not below 80.
  subHeaderText_->flexLayout().setMinWidth(std::min(natural, kSubHeaderMinWidth));
}

void CVNUploadProgressView::handleSingleTapOnClose(ui::GestureRecognizer&) {
  UI_CHECK_MAIN_THREAD();
  // The blink runs on every tap, even when no notification follows.
  close_->layer().addAnimation(closeAnimation_, kCVNBlinkKey);
  // Without an id the script could not tell which upload to stop.
  const std::optional<std::string>& fileId = model_.fileId();
  if (!fileId) return;
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("fileId", *fileId);
  // The body is a dictionary holding only "fileId".
  foundation::NotificationCenter::Default().post(kDidTapUploadProgressCloseNotification, Value(object));
}

}  // namespace cvn
