#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/cells/table_view_cell.h"
#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

namespace cvn {

// The rows at the two ends of the loaded history: a title with a picture
// ({"uri", "width", "height"}). The end of the history shows the title over
// the centred picture, the beginning of the channel the picture over the
// title at the leading edge; one cell serves both, each arrangement undoing
// the other's margin. Main thread.
class CVNCustomMessageTableViewCell : public CVNTableViewCell {
 public:
  std::string className() const override { return "CVNCustomMessageTableViewCell"; }

  static constexpr double kTitleVerticalMargin = 16;
  static constexpr double kImageTopMargin = 8;

  void setCommonChatText(const std::string& text, const foundation::Value& image,
                         std::optional<graphics::Color> color);
  void setEndChatText(const std::string& text, const foundation::Value& image, std::optional<graphics::Color> color);
  void setBeginningChatText(const std::string& text, const foundation::Value& image,
                            std::optional<graphics::Color> color);

  const std::shared_ptr<ui::View>& bodyView() const { return bodyView_; }
  const std::shared_ptr<ui::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<ui::ImageView>& imageView() const { return imageView_; }

 protected:
  void configureSubviews() override;

 private:
  std::shared_ptr<ui::View> bodyView_;
  std::shared_ptr<ui::Label> titleLabel_;
  std::shared_ptr<ui::ImageView> imageView_;
};

}  // namespace cvn
