#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/views/label.h"
#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/layer_animation.h"
#include "platform/ui/progress_view.h"
#include "platform/ui/view.h"

namespace cvn {

inline constexpr std::string_view kDidTapUploadProgressCloseNotification = "didTapUploadProgressClose";

// One uploading file as the script describes it. setModel overwrites only
// the fields whose keys are present: a null colour is no colour, a null
// progress 0, and a null or non-string text counts as absent (the field
// keeps its value). Values of the wrong kind read as absent.
class CVNUploadProgressModel {
 public:
  CVNUploadProgressModel() = default;
  static CVNUploadProgressModel initWithModel(const foundation::Value& item);
  void setModel(const foundation::Value& item);

  // The last item given.
  const foundation::Value& model() const { return model_; }

  const std::optional<std::string>& headerText() const { return headerText_; }
  std::optional<graphics::Color> headerColor() const { return headerColor_; }
  const std::optional<std::string>& subHeaderText() const { return subHeaderText_; }
  std::optional<graphics::Color> subHeaderColor() const { return subHeaderColor_; }
  std::optional<graphics::Color> backgroundColor() const { return backgroundColor_; }
  double progress() const { return progress_; }
  const std::optional<std::string>& fileId() const { return fileId_; }
  const std::optional<std::string>& fileType() const { return fileType_; }
  std::optional<graphics::Color> progressTrackColor() const { return progressTrackColor_; }
  std::optional<graphics::Color> progressStartColor() const { return progressStartColor_; }
  std::optional<graphics::Color> progressEndColor() const { return progressEndColor_; }
  std::optional<graphics::Color> borderColor() const { return borderColor_; }
  std::optional<graphics::Color> iconTintColor() const { return iconTintColor_; }
  std::optional<graphics::Color> closeTintColor() const { return closeTintColor_; }

 private:
  foundation::Value model_;
  std::optional<std::string> headerText_;
  std::optional<graphics::Color> headerColor_;
  std::optional<std::string> subHeaderText_;
  std::optional<graphics::Color> subHeaderColor_;
  std::optional<graphics::Color> backgroundColor_;
  double progress_ = 0;
  std::optional<std::string> fileId_;
  std::optional<std::string> fileType_;
  std::optional<graphics::Color> progressTrackColor_;
  std::optional<graphics::Color> progressStartColor_;
  std::optional<graphics::Color> progressEndColor_;
  std::optional<graphics::Color> borderColor_;
  std::optional<graphics::Color> iconTintColor_;
  std::optional<graphics::Color> closeTintColor_;
};

// The box of one uploading file: file-type icon, header and sub-header, a
// progress bar (a vertical two-colour gradient when both colours are
// given) and a close button posting "didTapUploadProgressClose"
// {"fileId"}. Built by the first setDataModel; later ones update only the
// sub-header text and the bar. Main thread.
class CVNUploadProgressView : public ui::View {
 public:
  std::string className() const override { return "CVNUploadProgressView"; }

  static constexpr double kPadding = 10;
  static constexpr double kCornerRadius = 5;
  static constexpr double kGradientWidth = 170;
  static constexpr double kCloseBoxWidth = 28;
  static constexpr double kCloseIconSide = 18;
  static constexpr double kFileIconSide = 16;
  // The least a sub-header gives way to (its whole text when shorter):
  // room for a few words a line, such as "10 KB of 40".
  static constexpr double kSubHeaderMinWidth = 80;

  static std::shared_ptr<CVNUploadProgressView> initWithRawModel(const foundation::Value& item);
  void setDataModel(const foundation::Value& item);

  // The file-type icon's asset: "video", "image" or anything else.
  static std::string_view iconNameForFileType(std::string_view fileType);
  // The template icon for the model's "fileType".
  graphics::ImagePtr getIcon() const;

  void handleSingleTapOnClose(ui::GestureRecognizer& recognizer);

  // Null before the first setDataModel.
  const CVNUploadProgressModel* model() const { return progressView_ ? &model_ : nullptr; }
  const std::shared_ptr<ui::ProgressView>& progressView() const { return progressView_; }
  // Only when the first item had a "subHeaderText".
  const std::shared_ptr<CVNLabel>& subHeaderText() const { return subHeaderText_; }
  const std::shared_ptr<ui::ImageView>& close() const { return close_; }
  const ui::BasicAnimation& closeAnimation() const { return closeAnimation_; }
  const std::shared_ptr<ui::View>& background() const { return background_; }
  const std::shared_ptr<ui::View>& headerLine() const { return headerLine_; }
  // Only when the first item had a "fileType" / "headerText".
  const std::shared_ptr<ui::ImageView>& fileIcon() const { return fileIcon_; }
  const std::shared_ptr<CVNLabel>& headerLabel() const { return headerLabel_; }
  const std::shared_ptr<ui::View>& closeBox() const { return closeBox_; }

 private:
  void build();
  void setSubHeaderText(const std::string& text);

  CVNUploadProgressModel model_;
  ui::BasicAnimation closeAnimation_;
  std::shared_ptr<ui::View> background_;
  std::shared_ptr<ui::View> headerLine_;
  std::shared_ptr<ui::ImageView> fileIcon_;
  std::shared_ptr<CVNLabel> headerLabel_;
  std::shared_ptr<CVNLabel> subHeaderText_;
  std::shared_ptr<ui::ProgressView> progressView_;
  std::shared_ptr<ui::View> closeBox_;
  std::shared_ptr<ui::ImageView> close_;
};

}  // namespace cvn
