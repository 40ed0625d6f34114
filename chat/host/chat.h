#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/content/content_options.h"
#include "chat/content/content_renderer.h"
#include "chat/list/message_list_host.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/graphics/geometry.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view.h"

namespace bridge {
class Bridge;
}

namespace cvn {

class CVNMessageViewController;

// The chat host view the script places ("CVNChat"): the message list's
// table, and the script's one child, the composer area, pinned under it.
// While the host or something inside the child holds the focus, keyboard
// frame changes lift the child over the keyboard and move the table's
// insets and offset so the visible messages stay put (the table itself is
// never shortened). Return and Escape on a hardware keyboard go to the
// script as "onPressKey". After every script batch the list controller is
// attached to the closest view controller above, which is what lets it
// appear and forward taps. Main thread only.
//
// Its class operations render message content (node trees the script
// parsed) into attributed text; they keep no state and run on the main
// thread (custom emoji views are made there).
class CVNChat : public ui::View, public CVNMessageListHost, public ui::ScriptViewHooks {
 public:
  // The host with its list; `eventDispatcher` sends the list's events.
  static std::shared_ptr<CVNChat> initWithEventDispatcher(std::weak_ptr<bridge::Bridge> eventDispatcher);

  CVNChat();
  ~CVNChat() override;
  std::string className() const override { return "CVNChat"; }
  bool canBecomeFirstResponder() const override { return true; }
  bool isValid() const { return true; }
  // Redisplay.
  void invalidate() { setNeedsDisplay(); }

  // --- Fields
  // The script's child; null until one is inserted and after a removal.
  const std::shared_ptr<ui::View>& input() const { return input_; }
  const std::shared_ptr<ui::TableView>& tableView() const { return tableView_; }
  // How far the keyboard lifts the child; never negative.
  double bottomToSuperview() const { return bottomToSuperview_; }
  const std::shared_ptr<CVNMessageViewController>& messagesController() const { return messagesController_; }
  // The "onPressKey" prop: {"target", "keyCommand"}.
  CVNEventBlock onPressKey;

  // --- Layout
  void layoutSubviews() override;
  void configureSubviews();
  // Without a child the table fills the bounds and `delta` is not applied;
  // with one the child sits under the table, lifted by the keyboard, and
  // the table's content moves by `delta` (adjustContentIfNeeded).
  void configureSubviewsWithContentAdjustment(double delta);
  // The table's insets, offset and indicator insets for a keyboard that
  // moved by `delta` points (0: nothing).
  void adjustContentIfNeeded(double delta);

  // --- Keyboard
  void keyboardWillShow(const foundation::Notification& notification);
  void keyboardWillHide(const foundation::Notification& notification);
  void keyboardWillChangeFrame(const foundation::Notification& notification);
  void keyboardDidChangeFrame(const foundation::Notification& notification);
  // The animated relayout for a keyboard notification's user info. A user
  // info without a well-formed end frame is logged and changes nothing.
  void layoutAnimation(const foundation::Value& userInfo);
  // How far `rect` (window coordinates) reaches above `view`'s bottom edge.
  static double bottomFromRect(const graphics::Rect& rect, const ui::View& view);

  // --- Focus and keys
  // CVNMessageListHost
  bool keyboardOpen() const override { return keyboardOpen_; }
  // The host is first responder, or the first responder is inside the child.
  bool isOrhasCurrentResponder() const override;
  // Return ("\r") and Escape, without modifiers.
  std::vector<ui::KeyCommand> keyCommands() const override;
  // Sends "onPressKey" when the host has a tag and a handler.
  void didPressKey(const ui::KeyCommand& command);

  // --- Script children (ui::ScriptViewHooks). Only one child is expected:
  // another insert replaces `input` without removing the first, and any
  // removal clears it.
  void insertScriptSubview(const std::shared_ptr<ui::View>& subview, size_t index) override;
  void removeScriptSubview(ui::View& subview) override;
  void didFinishScriptBatch() override;

  // The content operations, under the names the script's platform gives
  // them (chat/content/content_renderer.h says what each does).
  static text::AttributedString attributedStringWithContent(const foundation::Value& content,
                                                            const ContentOptions& options) {
    return content::attributedStringWithContent(content, options);
  }
  static text::AttributedString attributedStringWithContent(const foundation::Value& content,
                                                            const ContentOptions& options,
                                                            const text::Attributes& attributes) {
    return content::attributedStringWithContent(content, options, attributes);
  }
  static text::AttributedString attributedStringForCodeBlock(std::string_view code, bool dark,
                                                             const text::Attributes& attributes) {
    return content::attributedStringForCodeBlock(code, dark, attributes);
  }
  static text::Attributes createAttributes(const text::Attributes& attributes,
                                           const text::Attributes& newAttributes) {
    return content::createAttributes(attributes, newAttributes);
  }

 private:
  void observeKeyboard();
  // `end`: the user info's end frame, already read (none: not well-formed).
  void layoutAnimation(const std::optional<graphics::Rect>& end, const foundation::Value& userInfo);

  std::shared_ptr<ui::View> input_;
  std::shared_ptr<ui::TableView> tableView_;
  double bottomToSuperview_ = 0;
  bool keyboardOpen_ = false;
  std::shared_ptr<CVNMessageViewController> messagesController_;
  // Last: the keyboard handlers end before anything else of the host goes.
  foundation::ScopedObservations keyboardObservations_;
};

}  // namespace cvn
