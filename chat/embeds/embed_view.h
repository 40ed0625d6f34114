#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/views/spoiler_overlay.h"
#include "platform/foundation/value.h"
#include "platform/text/attributes.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"

namespace cvn {

// One element of a message's "embeds", in one of three forms:
// 1. "application_news" with an "applicationNewsId": the activity-feed card;
// 2. `isInlineEmbed`: the bare image or looping video, without a card;
// 3. otherwise a bordered card with a colour bar: provider, author, title,
//    description, fields, then media and footer, and a small side
//    thumbnail.
// A non-empty "spoiler" covers the form until the first tap, which only
// fades the cover. Taps leave as "didTapLink" / "didTapImage" from the title
// link and the thumbnails. Values of the wrong kind read as absent. Built
// once; a changed embed is a new view. Main thread.
class CVNEmbedView : public ui::View {
 public:
  std::string className() const override { return "CVNEmbedView"; }

  // The media box: the row's "constrainedWidth" less kRowInsets (never
  // below 0) by half the screen's height.
  static constexpr double kRowInsets = 94;  // 72 + 2 + 20
  static constexpr double kSideThumbnailSide = 70;
  // Between sections, and above the side thumbnail.
  static constexpr double kSectionSpacing = 6;
  static constexpr double kSpoilerFadeSeconds = 0.2;

  static std::shared_ptr<CVNEmbedView> initWithEmbed(const foundation::Value& embed,
                                                     const foundation::Value& context);

  static bool isActivityFeedType(const foundation::Value& embed);
  // Has "image" or "video", and is "gifv", or is not "rich" and has neither
  // "author" nor "title".
  static bool isInlineEmbed(const foundation::Value& embed);
  // "gifv", or the image's "url" (else the embed's) ends in ".gif" in any
  // letter case.
  static bool isAnimated(const foundation::Value& embed, const foundation::Value& image);

  // Builders: a new view, or null when the key they show is absent.
  static std::shared_ptr<ui::View> providerViewWithEmbed(const foundation::Value& embed);
  static std::shared_ptr<ui::View> authorViewWithEmbed(const foundation::Value& embed);
  static std::shared_ptr<ui::View> titleViewWithEmbed(const foundation::Value& embed);
  static std::shared_ptr<ui::View> descriptionViewWithEmbed(const foundation::Value& embed);
  // Null also for an empty array.
  static std::shared_ptr<ui::View> fieldsViewWithEmbed(const foundation::Value& embed);
  static std::shared_ptr<ui::View> footerViewWithEmbed(const foundation::Value& embed);
  // The 70 x 70 side thumbnail; its context is the embed with "link" set to
  // the embed's "url" (else the thumbnail's).
  static std::shared_ptr<ui::View> thumbnailViewWithEmbed(const foundation::Value& embed,
                                                          const foundation::Value& context);
  static std::shared_ptr<ui::View> mediaViewWithEmbed(const foundation::Value& embed,
                                                      const foundation::Value& context);
  static std::shared_ptr<ui::View> imageViewWithEmbed(const foundation::Value& embed,
                                                      const foundation::Value& image,
                                                      const foundation::Value& context);
  // Only the gifv form is used: null without "video", else the image view
  // of the "thumbnail" (whose "videoUrl" plays inline).
  static std::shared_ptr<ui::View> videoViewWithEmbed(const foundation::Value& embed,
                                                      const foundation::Value& context, bool gifv);
  static std::shared_ptr<ui::View> activityFeedCardWithEmbed(const foundation::Value& embed);
  // A rich label of unlimited, word-wrapped lines in the attributes' font.
  // A string is shown as it is; anything else is message content, rendered
  // with {"dark": the embed's, "linkColor", "textColor": the attributes'
  // foreground colour} and wrapped in a growing, shrinking view. Without a
  // foreground colour the text takes the label's default.
  static std::shared_ptr<ui::View> textViewWithEmbed(const foundation::Value& embed,
                                                     const foundation::Value& text,
                                                     const text::Attributes& attributes);

  // With a non-empty spoiler: a tap recognizer (`tap`) on `target`, and the
  // cover as its last subview.
  void configureSpoilerOverlay(std::string_view spoiler, ui::View& target);
  // Fades the cover over kSpoilerFadeSeconds, then removes it and the
  // recognizer. Posts nothing; without a cover nothing happens.
  void handleTap(ui::GestureRecognizer& recognizer);

  // Set while the cover shows.
  const std::shared_ptr<CVNSpoilerOverlay>& spoilerOverlay() const { return spoilerOverlay_; }
  const std::shared_ptr<ui::GestureRecognizer>& tap() const { return tap_; }

 private:
  void configure(const foundation::Value& embed, const foundation::Value& context);
  void configureCard(const foundation::Value& embed, const foundation::Value& context);

  std::shared_ptr<CVNSpoilerOverlay> spoilerOverlay_;
  std::shared_ptr<ui::GestureRecognizer> tap_;
};

}  // namespace cvn
