#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class Window;

// Modifier flags of a hardware key press.
enum KeyModifier : uint32_t {
  kKeyModifierNone = 0,
  kKeyModifierShift = 1u << 17,
  kKeyModifierControl = 1u << 18,
  kKeyModifierAlternate = 1u << 19,
  kKeyModifierCommand = 1u << 20,
};

// The input string of the Escape key.
inline constexpr const char* kKeyInputEscape = "\x1b";

// A hardware key a responder handles: the first command along the responder
// chain (from the first responder up) whose input and modifiers match runs.
struct KeyCommand {
  std::string input;
  uint32_t modifiers = kKeyModifierNone;
  std::function<void(const KeyCommand&)> action;
};

// Something that can hold the keyboard focus of its window and take part in
// the responder chain: views and view controllers. Main thread only.
class Responder : public std::enable_shared_from_this<Responder> {
 public:
  virtual ~Responder() = default;

  // Views: their controller (for a controller's view) or their superview.
  // Controllers: their view's superview.
  virtual Responder* nextResponder() const = 0;

  virtual bool canBecomeFirstResponder() const { return false; }
  // A responder that may refuse to give up the focus answers false here;
  // endEditing(force) and leaving the window resign it anyway.
  virtual bool canResignFirstResponder() const { return true; }
  // Overrides call the base first and act on its answer. Becoming first
  // responder needs a window and resigns the current one (which may refuse).
  virtual bool becomeFirstResponder();
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;

  virtual std::vector<KeyCommand> keyCommands() const { return {}; }

  // The window whose focus this responder competes for, or null.
  virtual std::shared_ptr<Window> responderWindow() const = 0;

 protected:
  // True when this is the first responder and resigning now would give the
  // focus up (it may, or the window forces it).
  bool wouldResignFirstResponder() const;
};

}  // namespace ui
