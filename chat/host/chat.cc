/*
 * Hosts a message list and an optional script-supplied input view. The table fills the bounds
 * above the input, and the input sits at the table's bottom, raised by bottomToSuperview_.
 * Keyboard frame notifications, handled only while this view or something inside the input has
 * focus, animate a new bottomToSuperview_ with the keyboard's duration and curve and shift the
 * table's insets and offset by the same amount. Return and Escape are forwarded to onPressKey. The
 * message controller joins the nearest parent controller after each script batch and leaves it in
 * the destructor.
 */
#include "chat/host/chat.h"

#include <algorithm>
#include <cmath>

#include "chat/host/responder.h"
#include "chat/list/message_view_controller.h"
#include "chat/views/view.h"
#include "platform/foundation/log.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/view_controller.h"

namespace cvn {

using foundation::Notification;
using foundation::Value;
using graphics::Rect;

namespace {

// Logs at warning level and lets the caller return right after.
void LogIgnored(const char* what) {
  foundation::Log(foundation::LogLevel::kWarning,
                  std::string("CVNChat: keyboard notification without a well-formed ") + what + "; ignored");
}

// A rect equal to the default-constructed one counts as zero.
bool IsZero(const Rect& rect) { return rect == Rect(); }

}  // namespace

std::shared_ptr<CVNChat> CVNChat::initWithEventDispatcher(std::weak_ptr<bridge::Bridge> eventDispatcher) {
  auto chat = ui::Make<CVNChat>();
  chat->messagesController_ = CVNMessageViewController::initWithEventDispatcher(std::move(eventDispatcher));
  // The host lays out the controller's table itself and never builds its own.
  chat->tableView_ = chat->messagesController_->tableView();
  chat->addSubview(chat->tableView_);
  chat->observeKeyboard();
  return chat;
}

CVNChat::CVNChat() = default;

CVNChat::~CVNChat() {
  UI_CHECK_MAIN_THREAD();
  // Ends the keyboard observations before anything else is torn down.
  keyboardObservations_.reset();
  // The parent controller would keep the list (and every row) of a screen
  // that is gone.
  if (messagesController_ && messagesController_->parent()) messagesController_->removeFromParent();
}

void CVNChat::observeKeyboard() {
  // The observations are keyed to this view.
  keyboardObservations_ = foundation::ScopedObservations(foundation::NotificationCenter::Default(), this);
  // `this` is safe: the observations end first thing when the host goes.
  keyboardObservations_.add(ui::kKeyboardWillShowNotification,
                            [this](const Notification& n) { keyboardWillShow(n); });
  keyboardObservations_.add(ui::kKeyboardWillHideNotification,
                            [this](const Notification& n) { keyboardWillHide(n); });
  keyboardObservations_.add(ui::kKeyboardWillChangeFrameNotification,
                            [this](const Notification& n) { keyboardWillChangeFrame(n); });
  keyboardObservations_.add(ui::kKeyboardDidChangeFrameNotification,
                            [this](const Notification& n) { keyboardDidChangeFrame(n); });
}

// --- Layout

void CVNChat::layoutSubviews() {
  ui::View::layoutSubviews();
  configureSubviews();
}

void CVNChat::configureSubviews() { configureSubviewsWithContentAdjustment(0); }

void CVNChat::configureSubviewsWithContentAdjustment(double delta) {
  UI_CHECK_MAIN_THREAD();
  const Rect b = bounds();
  // Without an input view, the table takes the whole bounds.
  if (!input_) {
    tableView_->setFrame(b);
    return;
  }
  const double h = input_->bounds().height();
  // Example: bounds 800 tall and an input 50 tall give a table 750 tall. With bottomToSuperview_
  // at 300, the input's y is 750 − 300 = 450.
  tableView_->setFrame(Rect(b.origin.x, b.origin.y, b.width(), b.height() - h));
  input_->setFrame(
      Rect(b.origin.x, tableView_->frame().maxY() - bottomToSuperview_, input_->bounds().width(), h));
  adjustContentIfNeeded(delta);
}

void CVNChat::adjustContentIfNeeded(double delta) {
  UI_CHECK_MAIN_THREAD();
  // A plain layout pass passes 0 and so never touches the insets or the offset.
  if (delta == 0) return;
  ui::TableView& table = *tableView_;
  graphics::Point offset = table.contentOffset();
  graphics::EdgeInsets inset = table.contentInset();
  graphics::EdgeInsets indicators = table.scrollIndicatorInsets();
  const double contentHeight = table.contentSize().height;
  const double frameHeight = table.frame().height();
  if (messagesController_->isInverted()) {
    // The top inset is the visual bottom: the newest rows stay in view.
    inset.top += delta;
    indicators.top += delta;
    // In an inverted table, the offset moves by the same delta as the top inset.
    offset.y -= delta;
  } else {
    inset.bottom += delta;
    indicators.bottom += delta;
  }
  // Example: content 1000, frame 500 and bottom inset 300 give a limit of 800. An offset of 900 is
  // pulled back to 800, or to −inset.top if that is larger, but only when the content is taller
  // than the frame plus the delta.
  const double limit = inset.bottom + (contentHeight - frameHeight);
  if (offset.y > limit && contentHeight > frameHeight + delta) {
    offset.y = limit < -inset.top ? -inset.top : limit;
  }
  table.setContentInset(inset);
  table.setContentOffset(offset);
  table.setScrollIndicatorInsets(indicators);
}

// --- Keyboard

void CVNChat::keyboardWillShow(const Notification&) {
  UI_CHECK_MAIN_THREAD();
  keyboardOpen_ = true;
}

void CVNChat::keyboardWillHide(const Notification&) {
  UI_CHECK_MAIN_THREAD();
  keyboardOpen_ = false;
}

void CVNChat::keyboardWillChangeFrame(const Notification& notification) {
  UI_CHECK_MAIN_THREAD();
  // Keyboard changes are ignored unless this view, or a view inside the input, is first responder.
  if (!isOrhasCurrentResponder()) return;
  std::optional<Rect> end = ui::WellFormedRectFromValue(notification.userInfo[ui::kKeyboardFrameEndUserInfoKey]);
  // A zero end frame is skipped here. A malformed end frame still goes on and is logged by
  // layoutAnimation.
  if (end && IsZero(*end)) return;
  layoutAnimation(end, notification.userInfo);
}

void CVNChat::keyboardDidChangeFrame(const Notification& notification) {
  UI_CHECK_MAIN_THREAD();
  if (!isOrhasCurrentResponder()) return;
  std::optional<Rect> begin =
      ui::WellFormedRectFromValue(notification.userInfo[ui::kKeyboardFrameBeginUserInfoKey]);
  if (!begin) return LogIgnored("begin frame");
  // Acts only when the begin frame is zero; a malformed begin frame is logged and ignored.
  if (!IsZero(*begin)) return;
  layoutAnimation(notification.userInfo);
}

void CVNChat::layoutAnimation(const Value& userInfo) {
  // Reads the end frame from userInfo for the overload below.
  layoutAnimation(ui::WellFormedRectFromValue(userInfo[ui::kKeyboardFrameEndUserInfoKey]), userInfo);
}

void CVNChat::layoutAnimation(const std::optional<Rect>& end, const Value& userInfo) {
  UI_CHECK_MAIN_THREAD();
  if (!end) return LogIgnored("end frame");
  // The overlap is measured against the input when there is one, otherwise against the table.
  const ui::View& reference = input_ ? *input_ : *tableView_;
  // Example: a table 800 tall with the keyboard's top at y 500 in its coordinates gives an overlap
  // of 300.
  const double overlap = bottomFromRect(*end, reference);
  // A transform that cannot be inverted on the way gives NaN.
  if (!std::isfinite(overlap)) return LogIgnored("end frame");
  const ui::KeyboardInfo keyboard = ui::ReadKeyboardUserInfo(userInfo);

  // Example: old 0 and overlap 300 give a bottom of 300 and a delta of 300. Old 300 and overlap
  // −400 give next −100, so the bottom clamps to 0 and the delta is −300, undoing exactly what was
  // added.
  const double old = bottomToSuperview_;
  const double next = overlap + old;
  bottomToSuperview_ = std::max(next, 0.0);
  const double delta = next >= 0 ? overlap : -old;

  // The completion holds the view weakly and lays it out only if it still exists.
  std::weak_ptr<ui::View> weak = shared();
  ui::Animate(
      keyboard.duration, 0, ui::animation_options::Curve(keyboard.curve),
      [this, delta] { configureSubviewsWithContentAdjustment(delta); },
      [weak](bool) {
        if (std::shared_ptr<ui::View> self = weak.lock()) self->layoutIfNeeded();
      });
}

double CVNChat::bottomFromRect(const Rect& rect, const ui::View& view) {
  // The rect is converted from the null view's coordinate space into the view's own, and its top
  // is measured up from the view's bottom edge.
  return view.bounds().height() - view.convertRectFrom(rect, nullptr).minY();
}

// --- Focus and keys

bool CVNChat::isOrhasCurrentResponder() const {
  UI_CHECK_MAIN_THREAD();
  // The chat view itself being first responder is enough on its own.
  if (isFirstResponder()) return true;
  if (!input_) return false;
  std::shared_ptr<ui::Responder> responder = currentFirstResponder();
  const auto* view = dynamic_cast<const ui::View*>(responder.get());
  // Otherwise the current first responder must be a view that hasSubview finds under the input.
  return view && hasSubview(*input_, *view);
}

std::vector<ui::KeyCommand> CVNChat::keyCommands() const {
  std::weak_ptr<const ui::Responder> weak = weak_from_this();
  // The action holds the chat weakly and does nothing once it is gone; the const_cast lets the
  // const keyCommands return an action that calls the non-const didPressKey.
  auto action = [weak](const ui::KeyCommand& command) {
    if (std::shared_ptr<const ui::Responder> self = weak.lock()) {
      const_cast<CVNChat*>(static_cast<const CVNChat*>(self.get()))->didPressKey(command);
    }
  };
  // Only Return ("\r") and Escape, both without modifiers, are handled.
  return {{"\r", ui::kKeyModifierNone, action}, {ui::kKeyInputEscape, ui::kKeyModifierNone, action}};
}

void CVNChat::didPressKey(const ui::KeyCommand& command) {
  UI_CHECK_MAIN_THREAD();
  // Keys are dropped when there is no handler or when the tag is 0.
  if (tag() == 0 || !onPressKey) return;
  // Example payload: {"target": tag, "keyCommand": "\r"}.
  onPressKey(foundation::MakeDictionary({{"target", tag()}, {"keyCommand", command.input}}));
}

// --- Script children

void CVNChat::insertScriptSubview(const std::shared_ptr<ui::View>& subview, size_t) {
  UI_CHECK_MAIN_THREAD();
  // The index is ignored; input_ always tracks the most recently inserted child.
  addSubview(subview);
  input_ = subview;
  invalidate();
}

void CVNChat::removeScriptSubview(ui::View& subview) {
  UI_CHECK_MAIN_THREAD();
  subview.removeFromSuperview();
  // With input_ cleared, the next layout gives the table the full bounds again.
  input_ = nullptr;
  invalidate();
}

void CVNChat::didFinishScriptBatch() {
  UI_CHECK_MAIN_THREAD();
  // Runs after every script batch, linking the message controller to the nearest parent view
  // controller.
  ui::AddToClosestParentViewController(*this, messagesController_);
}

}  // namespace cvn
