/*
 * Exposes the chat composer to the script bridge. The constructor registers props that forward
 * values onto a CVNChatInput, direct events whose handlers are stored on the composer, and methods
 * that take a view tag first. Every method queues a UI block that looks the tag up in the
 * ScriptViewHost, so the work on the view happens after the bridge call has returned. makeView
 * builds each composer with a touch handler tied to the bridge's view host and makes this manager
 * its text delegate. It remembers only the newest composer in input_, which
 * textViewDidChangeSelection checks before forwarding a selection change.
 */
#include "chat/composer/chat_input_manager.h"

#include "platform/bridge/bridge.h"
#include "platform/bridge/ui_manager.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"

namespace cvn {

using bridge::Arg;
using bridge::Arguments;

// Makes the manager known to the bridge under this name, the name the script uses to reach these
// props and methods.
CORVANE_REGISTER_MODULE(CVNChatInputManager, "CVNChatInputManager");

namespace {

// Returns null both when the tag names no view and when the view there is not a CVNChatInput, so
// callers treat the two cases alike.
std::shared_ptr<CVNChatInput> InputForTag(ui::ScriptViewHost& host, int64_t tag) {
  return std::dynamic_pointer_cast<CVNChatInput>(host.viewForTag(tag));
}

}  // namespace

CVNChatInputManager::CVNChatInputManager() {
  exportProp<CVNChatInput, std::string>(
      "text", [](CVNChatInput& input, std::string text) { input.setText(text); });
  exportProp<CVNChatInput, bool>(
      "editable", [](CVNChatInput& input, bool editable) { input.setEditable(editable); }, true);
  exportProp<CVNChatInput, std::string>(
      "placeholder", [](CVNChatInput& input, std::string text) { input.placeholderLabel().setText(text); });
  exportProp<CVNChatInput, std::string>("markAsSpoilerTitle", [](CVNChatInput& input, std::string title) {
    input.setMarkAsSpoilerTitle(std::move(title));
  });
  // An absent or null colour from the script resets the text to black rather than keeping the
  // previous colour.
  exportProp<CVNChatInput, std::optional<graphics::Color>>(
      "textColor", [](CVNChatInput& input, std::optional<graphics::Color> color) {
        input.setTextColor(color.value_or(graphics::Color::Black()));
      });
  exportProp<CVNChatInput, std::optional<graphics::Color>>(
      "placeholderColor", [](CVNChatInput& input, std::optional<graphics::Color> color) {
        input.placeholderLabel().setTextColor(color.value_or(graphics::Color::Black()));
      });
  exportProp<CVNChatInput, ui::KeyboardAppearance>(
      "keyboardAppearance",
      [](CVNChatInput& input, ui::KeyboardAppearance appearance) { input.setKeyboardAppearance(appearance); });
  // Unlike textColor and placeholderColor, a null here reaches setTintColor as an empty optional
  // instead of being replaced by black.
  exportProp<CVNChatInput, std::optional<graphics::Color>>(
      "selectionColor",
      [](CVNChatInput& input, std::optional<graphics::Color> color) { input.setTintColor(color); });

  exportDirectEvent<CVNChatInput>("onChangeText",
                                  [](CVNChatInput& input, ui::DirectEvent e) { input.setOnChangeText(e); });
  exportDirectEvent<CVNChatInput>("onBeginFocus",
                                  [](CVNChatInput& input, ui::DirectEvent e) { input.setOnBeginFocus(e); });
  exportDirectEvent<CVNChatInput>("onEndBlur",
                                  [](CVNChatInput& input, ui::DirectEvent e) { input.setOnEndBlur(e); });
  exportDirectEvent<CVNChatInput>(
      "onSelectionChange", [](CVNChatInput& input, ui::DirectEvent e) { input.setOnSelectionChange(e); });
  exportDirectEvent<CVNChatInput>(
      "onChangeContentSize", [](CVNChatInput& input, ui::DirectEvent e) { input.setOnChangeContentSize(e); });
  exportDirectEvent<CVNChatInput>("onPasteImage",
                                  [](CVNChatInput& input, ui::DirectEvent e) { input.setOnPasteImage(e); });

  // Written out by hand because it also takes a promise. The promise is copied into the UI block,
  // and after the refresh it settles with the composer's current text.
  exportMethod("refreshFirstResponder", {Arg::kInteger, Arg::kPromise}, [this](const Arguments& a) {
    int64_t tag = a.integer(0);
    bridge::Promise promise = a.promise();
    addUIBlock([tag, promise](ui::ScriptViewHost& host) {
      std::shared_ptr<CVNChatInput> input = InputForTag(host, tag);
      if (!input) {
        // Resolving would tell the script its refresh happened.
        promise.reject("E_NO_VIEW", "no composer with tag " + std::to_string(tag));
        return;
      }
      input->refreshFirstResponder();
      promise.resolve(input->text());
    });
  });
  // Argument indexes count the tag as 0, so the first declared argument is read at index 1.
  exportInputMethod("showAutocomplete", {Arg::kBoolean},
                    [](CVNChatInput& input, const Arguments& a) { input.setShowAutocomplete(a.boolean(1)); });
  exportInputMethod("setText", {Arg::kString, Arg::kBoolean}, [](CVNChatInput& input, const Arguments& a) {
    // When the flag is true, the refresh runs before the new text is set.
    if (a.boolean(2)) input.refreshFirstResponder();
    // A missing string clears the composer to empty text.
    input.setText(a.string(1).value_or(""));
  });
  exportInputMethod("focus", {}, [](CVNChatInput& input, const Arguments&) { input.becomeFirstResponder(); });
  exportInputMethod("blur", {}, [](CVNChatInput& input, const Arguments&) {
    // Calling blur on a composer that is not first responder does nothing.
    if (input.isFirstResponder()) input.resignFirstResponder();
  });
  exportInputMethod("openCustomKeyboard", {},
                    [](CVNChatInput& input, const Arguments&) { input.openCustomKeyboard(); });
  exportInputMethod("openSystemKeyboard", {},
                    [](CVNChatInput& input, const Arguments&) { input.openSystemKeyboard(); });
  exportInputMethod("detachCustomKeyboard", {},
                    [](CVNChatInput& input, const Arguments&) { input.detachCustomKeyboard(); });
  exportInputMethod("reloadInputViews", {},
                    [](CVNChatInput& input, const Arguments&) { input.reloadInputViews(); });
  exportInputMethod("backspace", {}, [](CVNChatInput& input, const Arguments&) { input.deleteBackward(); });
}

// Prepends the tag to the declared arguments, so every input method's script signature starts with
// an integer, and each action reads its own arguments from index 1. The whole Arguments object is
// captured into the UI block, and an unknown tag skips the action without any reply.
void CVNChatInputManager::exportInputMethod(std::string name, std::vector<Arg> args,
                                            std::function<void(CVNChatInput&, const Arguments&)> action) {
  args.insert(args.begin(), Arg::kInteger);
  exportMethod(std::move(name), std::move(args), [this, action](const Arguments& a) {
    // The tag is read at call time, but the lookup waits for the UI block, so a composer is judged
    // by what the host holds when the block runs.
    addUIBlock([tag = a.integer(0), a, action](ui::ScriptViewHost& host) {
      if (std::shared_ptr<CVNChatInput> input = InputForTag(host, tag)) action(*input, a);
    });
  });
}

// Must run on the main thread. If there is no bridge, no UIManager module, or a host that is not a
// ScriptViewHost, the touch handler gets a null host instead of the call failing.
std::shared_ptr<ui::View> CVNChatInputManager::makeView() {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<bridge::Bridge> bridge = this->bridge();
  auto uiManager = bridge ? bridge->moduleAs<bridge::UIManagerModule>("UIManager") : nullptr;
  std::shared_ptr<ui::ScriptViewHost> host =
      uiManager ? std::dynamic_pointer_cast<ui::ScriptViewHost>(uiManager->viewHost()) : nullptr;
  auto input = CVNChatInput::Create(ui::Make<ui::ScriptTouchHandler>(host, bridge));
  // Aliasing constructor: the pointer shares ownership of the whole manager through
  // shared_from_this while pointing at its TextViewDelegate base, so holding the delegate keeps
  // the manager alive.
  input->setTextDelegate(std::shared_ptr<ui::TextViewDelegate>(shared_from_this(), this));
  // An earlier composer keeps this delegate, but its selection changes are dropped in
  // textViewDidChangeSelection.
  input_ = input;
  return input;
}

void CVNChatInputManager::textViewDidChangeSelection(ui::TextView& textView) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<CVNChatInput> input = input_.lock();
  // Drops calls coming from any text view other than the remembered composer, and calls from that
  // composer while it is not first responder.
  if (input.get() != &textView || !input->isFirstResponder()) return;
  input->sendSelectionChange();
}

}  // namespace cvn
