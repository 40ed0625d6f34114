#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"
#include "platform/ui/label.h"
#include "platform/ui/script/direct_event.h"
#include "platform/ui/script/script_touch_handler.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/text_view.h"

namespace cvn {

// The edit-menu action that marks the selection as a spoiler.
inline constexpr std::string_view kActionMarkAsSpoiler = "markAsSpoiler";

// The message-entry field of the chat screen: a text view with a one-line
// placeholder, a height that follows the text up to 100 points, a keyboard
// view the script renders (its last script child, never shown as a
// subview), a spoiler item in the edit menu, and image pastes encoded and
// handed to the script instead of inserted. Everything the user does goes
// to the script as direct events; an event goes only while the composer has
// a view tag and the script gave the callback. Main thread, but for the
// paste's encoding on a global queue.
class CVNChatInput : public ui::TextView, public ui::ScriptViewHooks {
 public:
  // Regular 15 on a clear background, keyboard type 9, the hidden
  // placeholder; observes the three editing notifications (its own only)
  // until it dies. `touchHandler` forwards touches in the custom keyboard.
  static std::shared_ptr<CVNChatInput> Create(std::shared_ptr<ui::ScriptTouchHandler> touchHandler);
  ~CVNChatInput() override;
  std::string className() const override { return "CVNChatInput"; }

  ui::Label& placeholderLabel() const { return *placeholderLabel_; }
  bool showAutocomplete() const { return showAutocomplete_; }
  bool isRefreshingFirstResponder() const { return isRefreshingFirstResponder_; }
  const std::string& markAsSpoilerTitle() const { return markAsSpoilerTitle_; }
  const std::shared_ptr<ui::View>& customKeyboard() const { return customKeyboard_; }
  const std::shared_ptr<ui::ScriptTouchHandler>& customKeyboardTouchHandler() const {
    return customKeyboardTouchHandler_;
  }

  // Direct events (an empty one: not sent).
  void setOnSelectionChange(ui::DirectEvent event) { onSelectionChange_ = std::move(event); }
  void setOnBeginFocus(ui::DirectEvent event) { onBeginFocus_ = std::move(event); }
  void setOnEndBlur(ui::DirectEvent event) { onEndBlur_ = std::move(event); }
  void setOnChangeText(ui::DirectEvent event) { onChangeText_ = std::move(event); }
  void setOnChangeContentSize(ui::DirectEvent event) { onChangeContentSize_ = std::move(event); }
  void setOnPasteImage(ui::DirectEvent event) { onPasteImage_ = std::move(event); }

  // The text, then the placeholder check; no "onChangeText".
  void setText(std::string_view text);
  void setMarkAsSpoilerTitle(std::string title);

  // Hidden when there is no placeholder text or the composer has text.
  bool shouldHidePlaceholder() const;
  // Asks for a layout pass when the placeholder's visibility is stale.
  void checkPlaceholder();
  // `bounds` moved right by the line-fragment padding.
  graphics::Rect placeholderRectThatFits(graphics::Rect bounds) const;
  // Keeps origin and width; takes min(height, 100).
  void resetFrame(double contentHeight);

  // Resigns and becomes first responder again (only when it is), with the
  // focus and blur events silenced meanwhile.
  void refreshFirstResponder();
  // A change to true refreshes the keyboard; text and selection stay.
  void setShowAutocomplete(bool show);
  void openCustomKeyboard();
  void detachCustomKeyboard();
  void openSystemKeyboard();

  // Wraps the selection in "||": the text is set again and "onChangeText"
  // goes with it.
  void markAsSpoiler();
  // "onSelectionChange" with the selection (its manager asks).
  void sendSelectionChange();

  // ui::TextView
  void paste() override;
  bool canPerformAction(std::string_view action) const override;
  void layoutSubviews() override;

  // ui::ScriptViewHooks: the script's child is the custom keyboard.
  void insertScriptSubview(const std::shared_ptr<ui::View>& subview, size_t index) override;
  void removeScriptSubview(ui::View& subview) override;

 private:
  static constexpr double kMaxHeight = 100;

  void didBeginEditing();
  void didChange();
  void didEndEditing();
  void send(const ui::DirectEvent& event, foundation::Value body);
  foundation::Value selectionBody() const;

  std::shared_ptr<ui::Label> placeholderLabel_;
  bool showAutocomplete_ = false;
  bool isRefreshingFirstResponder_ = false;
  std::string markAsSpoilerTitle_;
  std::shared_ptr<ui::View> customKeyboard_;
  std::shared_ptr<ui::ScriptTouchHandler> customKeyboardTouchHandler_;
  ui::DirectEvent onSelectionChange_;
  ui::DirectEvent onBeginFocus_;
  ui::DirectEvent onEndBlur_;
  ui::DirectEvent onChangeText_;
  ui::DirectEvent onChangeContentSize_;
  ui::DirectEvent onPasteImage_;
};

}  // namespace cvn
