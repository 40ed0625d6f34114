#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/views/spoiler_overlay.h"
#include "platform/foundation/value.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"

namespace cvn {

// One element of a message's "attachments": a thumbnail when its "width"
// and "height" are both above 0, else a file row (icon, name, size). A
// non-empty "spoiler" covers it until the first tap, which fades the cover
// away and posts nothing; later taps post "didTapLink" {"url"}. Values of
// the wrong kind read as absent. Built once; main thread.
class CVNAttachmentView : public ui::View {
 public:
  std::string className() const override { return "CVNAttachmentView"; }

  // The thumbnail's box: the row's "constrainedWidth" less the row's insets
  // (kRowInsets; never below 0) by half the screen's height.
  static constexpr double kRowInsets = 72;  // 8 + 14 + 40 + 10
  static constexpr double kSpoilerFadeSeconds = 0.2;

  static std::shared_ptr<CVNAttachmentView> initWithAttachment(const foundation::Value& attachment,
                                                               const foundation::Value& context);

  // Whether a file name's extension is "gif" or "gifv" in any letter case.
  static bool isAnimatedFilename(std::string_view filename);

  void handleTap(ui::GestureRecognizer& recognizer);

  const std::optional<std::string>& URL() const { return url_; }
  // Set while the cover shows.
  const std::shared_ptr<CVNSpoilerOverlay>& spoilerOverlay() const { return spoilerOverlay_; }

 private:
  void configure(const foundation::Value& attachment, const foundation::Value& context);
  void addFileRow(const foundation::Value& attachment);

  std::optional<std::string> url_;
  std::shared_ptr<CVNSpoilerOverlay> spoilerOverlay_;
};

}  // namespace cvn
