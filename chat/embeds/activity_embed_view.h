#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/embeds/activity_embed_model.h"
#include "chat/views/label.h"
#include "chat/views/thumbnail_view.h"
#include "platform/foundation/value.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/layer_animation.h"
#include "platform/ui/view.h"

namespace cvn {

inline constexpr std::string_view kDidTapActivityFeedEmbedRefreshNotification = "didTapActivityFeedEmbedRefresh";

// An application's news-feed post in a rounded card, one of three builds
// chosen by the keys present: a skeleton of bars while it resolves
// ("resolvingColor"), else the error panel (all four error texts), else the
// post (cover or strip header, title and body, separator, footer). A tap on
// the card posts "didTapLink" {"url"} (nothing without a "url"); the
// refresh button pulses and posts "didTapActivityFeedEmbedRefresh"
// {"applicationNewsId"}. Built once; main thread.
class CVNActivityEmbedView : public ui::View {
 public:
  std::string className() const override { return "CVNActivityEmbedView"; }

  static constexpr double kCornerRadius = 5;
  // The cover's box is the row's width less these.
  static constexpr double kRowInsets = 72;

  static std::shared_ptr<CVNActivityEmbedView> initWithModel(const foundation::Value& model);

  // Builders, each a new view.
  std::shared_ptr<ui::View> backgroundView();
  // 4 high in "embedHeaderColor"; without it, out of the layout (no size).
  std::shared_ptr<ui::View> embedHeader();
  std::shared_ptr<ui::View> coverImageHeader();
  std::shared_ptr<ui::View> bodyView();
  std::shared_ptr<ui::View> seperatorView();
  std::shared_ptr<ui::View> footerView();
  std::shared_ptr<ui::View> errorView();
  std::shared_ptr<ui::View> resolvingView();
  // A bar 8 high in "resolvingColor": stretched, or `width` wide.
  std::shared_ptr<ui::View> placeholder(double marginBottom, double width, bool stretch);

  void handleTap(ui::GestureRecognizer& recognizer);
  // Pulses the button (opacity 1 -> 0.2 and back) and posts the refresh.
  // Without an "applicationNewsId" there is nothing to refresh: no post.
  void handleErrorButtonTap(ui::GestureRecognizer& recognizer);

  const std::shared_ptr<CVNActivityEmbedModel>& model() const { return model_; }
  const ui::BasicAnimation& errorAnimation() const { return errorAnimation_; }
  const std::shared_ptr<CVNLabel>& errorButton() const { return errorButton_; }
  const std::shared_ptr<CVNThumbnailView>& coverImageView() const { return coverImageView_; }
  const std::shared_ptr<ui::ImageView>& errorImageView() const { return errorImageView_; }

 private:
  void configure();

  std::shared_ptr<CVNActivityEmbedModel> model_;
  // Made once, added for every refresh tap.
  ui::BasicAnimation errorAnimation_;
  std::shared_ptr<CVNLabel> errorButton_;
  std::shared_ptr<CVNThumbnailView> coverImageView_;
  std::shared_ptr<ui::ImageView> errorImageView_;
};

}  // namespace cvn
