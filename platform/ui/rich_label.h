#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "platform/text/text_host.h"
#include "platform/ui/label.h"

namespace ui {

// A label with every attribute kind: background and block borders,
// decorations, attachments (their views become its subviews, placed by the
// layout) and highlights it tracks itself:
// - a press inside a highlight's rectangles shows its touch background;
// - lifting the finger inside calls the tap action;
// - holding for kLongPressDuration calls the long-press action instead
//   (when the highlight has one);
// - moving out hides the background, and lifting there calls nothing;
// - a recognizer above that takes the touch (cancelsTouchesInView) cancels
//   it.
// Touches outside highlights are not taken, so the views behind and the
// recognizers of ancestors get them. Actions get this label as the host of
// its text, so they may replace it (a spoiler reveals itself).
class RichLabel : public Label, public text::TextHost {
 public:
  static constexpr double kLongPressDuration = 0.5;

  struct PressedHighlight {
    std::shared_ptr<const text::Highlight> highlight;
    text::Range range;
    std::vector<graphics::Rect> rects;  // in the label
  };

  RichLabel();
  ~RichLabel() override;
  std::string className() const override { return "RichLabel"; }

  // TextHost.
  const text::AttributedString& attributedText() const override { return Label::attributedText(); }
  void setAttributedText(text::AttributedString text) override;

  // The highlight being pressed while its touch background shows.
  std::optional<PressedHighlight> pressedHighlight() const;
  // The attachment views, in text order.
  const std::vector<std::shared_ptr<View>>& attachmentViews() const { return attachmentViews_; }

  void layoutSubviews() override;
  // Adds the pressed highlight's touch background to the label's drawing,
  // and the highlights' ranges and rectangles to its dump.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;
  std::shared_ptr<View> hitTest(graphics::Point point) override;
  void touchesBegan(const Touch& touch) override;
  void touchesMoved(const Touch& touch) override;
  void touchesEnded(const Touch& touch) override;
  void touchesCancelled(const Touch& touch) override;

 protected:
  bool showsAllAttributes() const override { return true; }
  // From the top, whatever the bounds' height.
  double textTop(const text::TextLayout&) const override { return 0; }

 private:
  std::optional<PressedHighlight> highlightAt(graphics::Point point) const;
  bool insideTracked(const Touch& touch) const;
  void setShowsPressed(bool shows);
  void endTracking();
  void longPressFired();
  void syncAttachmentViews();
  using Action = text::Highlight::Action;
  void call(const Action& action, const PressedHighlight& pressed);

  std::vector<std::shared_ptr<View>> attachmentViews_;
  // A touch that went down on a highlight is ours until it ends, also when
  // an action replaced the text (and with it the highlight) meanwhile.
  bool ownsTouch_ = false;
  std::optional<PressedHighlight> tracking_;
  bool showsPressed_ = false;
  bool longPressed_ = false;
  std::shared_ptr<foundation::Timer> timer_;
};

}  // namespace ui
