#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/notification_center.h"
#include "platform/graphics/color.h"
#include "platform/graphics/font.h"
#include "platform/text/attributes.h"
#include "platform/text/text_layout.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/scroll_view.h"

namespace ui {

class TextView;

// Posted on the default centre with the text view as object (see
// IsNotificationFrom).
inline constexpr std::string_view kTextViewTextDidBeginEditingNotification =
    "TextViewTextDidBeginEditingNotification";
inline constexpr std::string_view kTextViewTextDidChangeNotification = "TextViewTextDidChangeNotification";
inline constexpr std::string_view kTextViewTextDidEndEditingNotification =
    "TextViewTextDidEndEditingNotification";

// The standard edit actions a responder may be asked about.
inline constexpr std::string_view kActionCut = "cut:";
inline constexpr std::string_view kActionCopy = "copy:";
inline constexpr std::string_view kActionPaste = "paste:";
inline constexpr std::string_view kActionSelect = "select:";
inline constexpr std::string_view kActionSelectAll = "selectAll:";
inline constexpr std::string_view kActionDelete = "delete:";

// Whether a notification's object is `view`.
bool IsNotificationFrom(const foundation::Notification& notification, const View& view);

class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual void textViewDidChangeSelection(TextView& textView) {}
  virtual void textViewDidChange(TextView& textView) {}
  virtual void textViewDidBeginEditing(TextView& textView) {}
  virtual void textViewDidEndEditing(TextView& textView) {}
};

// An editable, scrolling text. The text is UTF-16, so ranges count the
// units the script counts; a selection is clamped to the text and never
// splits a surrogate pair. Edits by the user (typing, deleting, pasting,
// cutting) post did-change; setting the text does not. Becoming and
// resigning first responder post begin- and end-editing and show or hide
// the simulated keyboard. The content is the text laid out in the width
// minus the text-container insets and the line-fragment padding on both
// sides. Main thread only.
class TextView : public ScrollView {
 public:
  static constexpr graphics::EdgeInsets kDefaultTextContainerInset{8, 0, 8, 0};
  static constexpr double kLineFragmentPadding = 5;

  TextView();
  std::string className() const override { return "UITextView"; }

  std::string text() const;
  const std::u16string& text16() const { return text_; }
  // The selection moves to the end; no did-change.
  void setText(std::string_view text);
  text::Range selectedRange() const { return selection_; }
  void setSelectedRange(text::Range range);

  bool isEditable() const { return editable_; }
  // Turning editing off resigns the focus.
  void setEditable(bool editable);
  const graphics::Font& font() const { return font_; }
  void setFont(graphics::Font font);
  graphics::Color textColor() const { return textColor_; }
  void setTextColor(graphics::Color color);
  int keyboardType() const { return keyboardType_; }
  void setKeyboardType(int type) { keyboardType_ = type; }
  KeyboardAppearance keyboardAppearance() const { return keyboardAppearance_; }
  void setKeyboardAppearance(KeyboardAppearance appearance) { keyboardAppearance_ = appearance; }
  // A view shown in place of the system keyboard (null: the keyboard).
  const std::shared_ptr<View>& inputView() const { return inputView_; }
  void setInputView(std::shared_ptr<View> view) { inputView_ = std::move(view); }
  // Picks up a changed input view; counted for tests.
  void reloadInputViews();
  uint64_t inputViewReloads() const { return inputViewReloads_; }
  graphics::EdgeInsets textContainerInset() const { return textContainerInset_; }
  void setTextContainerInset(graphics::EdgeInsets insets);

  std::shared_ptr<TextViewDelegate> textDelegate() const { return textDelegate_.lock(); }
  void setTextDelegate(std::weak_ptr<TextViewDelegate> delegate) { textDelegate_ = std::move(delegate); }

  // Editing as the user does it (nothing when not editable): the text
  // replaces the selection and the caret follows it.
  void insertText(std::string_view text);
  // Deletes the selection, or the character (code point) before the caret.
  void deleteBackward();
  virtual void paste();
  void cut();
  void copy();
  void selectAll();
  // The standard answers for the edit actions above; false for others.
  virtual bool canPerformAction(std::string_view action) const;

  bool canBecomeFirstResponder() const override { return editable_; }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;

  // The text laid out at the current width, from the text container's
  // origin; the caret in the view's content coordinates.
  std::shared_ptr<const text::TextLayout> textLayout() const;
  graphics::Rect caretRect() const;
  // Content width: the given one; height: what the text needs.
  graphics::Size sizeThatFits(graphics::Size size) const override;
  void layoutSubviews() override;

  // The text from the text container's origin, and the caret in the tint
  // colour while the view is first responder; the dump adds the text, the
  // selection, the font and colour, and whether it is editing.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;

 protected:
  // Replaces `range` (clamped) and moves the caret after the new text;
  // posts did-change.
  void replace(text::Range range, std::u16string_view replacement);

 private:
  text::Range clampedRange(text::Range range) const;
  std::shared_ptr<const text::TextLayout> layoutAt(double width) const;
  double contentHeightAt(double width) const;
  void textChanged();
  void notifySelection();

  std::u16string text_;
  text::Range selection_;
  bool editable_ = true;
  graphics::Font font_{"System", 12};
  graphics::Color textColor_ = graphics::Color::Black();
  int keyboardType_ = 0;
  KeyboardAppearance keyboardAppearance_ = KeyboardAppearance::kDefault;
  std::shared_ptr<View> inputView_;
  uint64_t inputViewReloads_ = 0;
  graphics::EdgeInsets textContainerInset_ = kDefaultTextContainerInset;
  std::weak_ptr<TextViewDelegate> textDelegate_;
  // Derived: the layout at one width, dropped on every change.
  mutable std::shared_ptr<const text::TextLayout> layout_;
  mutable double layoutWidth_ = -1;
  mutable uint64_t measurerGeneration_ = 0;
};

}  // namespace ui
