#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chat/invites/base_invite_model.h"
#include "chat/invites/card_picture_load.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "platform/foundation/value.h"
#include "platform/graphics/image.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/layer_animation.h"
#include "platform/ui/view.h"

namespace cvn {

// The card every invitation shares: header, a row with icon, title and
// subtitle, an optional body and accept button, over a plain, splash or
// (while the invite resolves) placeholder background. Built completely by
// the initialiser from the model and never rebuilt; only the splash picture
// arrives later. Subclasses add taps through the hooks. Main thread, except
// processBackgroundImage.
class CVNBaseInviteEmbedView : public ui::View {
 public:
  std::string className() const override { return "CVNBaseInviteEmbedView"; }

  static std::shared_ptr<CVNBaseInviteEmbedView> initWithModel(const foundation::Value& model, bool dark);

  static constexpr double kSplashTransitionDuration = 0.2;

  // Hooks; an override of a tap hook calls the base first.
  // The whole card (when "embedCanBeTapped"): nothing here.
  virtual void handleSingleTap(ui::GestureRecognizer& recognizer);
  // The accept button (when "canBeAccepted"): the pulse, restarted by every
  // tap.
  virtual void handleAcceptLabelTap(ui::GestureRecognizer& recognizer);
  // Under the title, asked for only when "subtitle" is present: a one-line
  // label here.
  virtual std::shared_ptr<ui::View> subtitle();

  // Builders: each makes a new view from the model.
  void configure();
  std::shared_ptr<CVNLabel> headerLabel();
  std::shared_ptr<ui::View> mainRow();
  std::shared_ptr<CVNAvatarView> icon();
  std::shared_ptr<ui::View> metaInfoRow();
  std::shared_ptr<CVNLabel> bodyLabel();
  // Kept as acceptButton().
  std::shared_ptr<CVNLabel> acceptLabel();
  std::shared_ptr<ui::View> backgroundView();
  void configureResolvingView();
  // A left-to-right gradient in the resolving colours at the bar's own
  // laid-out size (its origin kept), rounded by 3.
  void addGradient(ui::View& bar);
  // The splash: grey, tinted by "backgroundColor" from "splashOpacity" at the
  // top edge to opaque at mid-height, with the radial fade when asked; scale
  // 1. Reads only the model: runs on the loader's background queue.
  virtual graphics::ImagePtr processBackgroundImage(const graphics::Image& image) const;

  const std::shared_ptr<const CVNBaseInviteModel>& model() const { return model_; }
  bool dark() const { return dark_; }
  // Set only when the card has a splash.
  const std::shared_ptr<ui::ImageView>& backgroundImageView() const { return backgroundImageView_; }
  const std::shared_ptr<CVNLabel>& acceptButton() const { return acceptButton_; }
  const ui::BasicAnimation& pressAnimation() const { return pressAnimation_; }

 protected:
  // The initialiser's steps on a view already made, so that the hooks of
  // the subclass it is take part.
  void setUp(const foundation::Value& model, bool dark);
  // Starts (again) the splash download; only the latest start's picture is
  // processed and shown.
  void loadSplash();

 private:
  void showSplash(graphics::ImagePtr image);

  ui::BasicAnimation pressAnimation_;
  std::shared_ptr<CVNLabel> acceptButton_;
  bool dark_ = false;
  // Fixed once built; read by processBackgroundImage off the main thread.
  std::shared_ptr<const CVNBaseInviteModel> model_;
  std::shared_ptr<ui::ImageView> backgroundImageView_;
  // Read by the loader's background queue.
  LoadGeneration splashLoads_;
};

}  // namespace cvn
