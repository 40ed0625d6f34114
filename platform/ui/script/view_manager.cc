/*
 * Holds the base side of every view manager: a table from prop name to setter, filled by the
 * constructor and by subclass constructors through addProp. setProps walks a props dictionary,
 * hands each value to its setter, skips "style" (the host applies it) and logs unknown names. The
 * setters call wrongKind to log bad values. addUIBlock sends a block through the UIManager module,
 * which runs it with the script view host. PlainViewManager makes plain Views with only the base
 * props.
 */
#include "platform/ui/script/view_manager.h"

#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"

namespace ui {

using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

// The module name "ViewManager" is what managerFor finds for the class "View".
CORVANE_REGISTER_MODULE(PlainViewManager, "ViewManager");

namespace {

// Used only in the log line wrongKind writes.
const char* KindName(ViewManager::PropKind kind) {
  switch (kind) {
    case ViewManager::PropKind::kColor:
      return "colour";
    case ViewManager::PropKind::kString:
      return "string";
    case ViewManager::PropKind::kDouble:
      return "number";
    case ViewManager::PropKind::kInteger:
      return "integer";
    case ViewManager::PropKind::kBoolean:
      return "boolean";
    case ViewManager::PropKind::kKeyboardAppearance:
      return "keyboard appearance";
    case ViewManager::PropKind::kCustom:
      return "value";
    case ViewManager::PropKind::kDirectEvent:
      return "event";
  }
  return "?";
}

}  // namespace

ViewManager::ViewManager() {
  // Color props default to an empty optional; opacity goes back to 1 when removed.
  exportProp(std::string("backgroundColor"), &View::setBackgroundColor);
  exportProp(std::string("opacity"), &View::setAlpha, 1.0f);
  // "hidden" and "scroll" clip the view's content and subviews to its bounds;
  // "visible", or no value, draws them beyond.
  exportCustomProp<View>("overflow", [this](View& view, const Value& value) {
    const std::optional<std::string> keyword =
        value.isNull() ? std::optional<std::string>("visible") : script::ToString(value);
    if (keyword != "visible" && keyword != "hidden" && keyword != "scroll") {
      Log(LogLevel::kError, "prop \"overflow\" of " + moduleName() +
                                " is not \"visible\", \"hidden\" or \"scroll\"; using \"visible\"");
    }
    view.setClipsToBounds(keyword == "hidden" || keyword == "scroll");
  });
}

void ViewManager::addProp(std::string name, PropKind kind, Setter set) {
  // A later add under the same name replaces the earlier one, so a subclass can redefine a base
  // prop.
  props_[std::move(name)] = Prop{kind, std::move(set)};
}

void ViewManager::wrongKind(const std::string& prop, PropKind kind) const {
  Log(LogLevel::kError, "prop \"" + prop + "\" of " + moduleName() + " is not a " +
                            KindName(kind) + "; using the default");
}

void ViewManager::setProps(View& view, int64_t tag, const Value& props) {
  UI_CHECK_MAIN_THREAD();
  const foundation::Dictionary* dictionary = props.dictionary();
  if (!dictionary) return;
  for (const auto& [name, value] : *dictionary) {
    if (name == "style") continue;
    auto it = props_.find(name);
    if (it == props_.end()) {
      Log(LogLevel::kWarning, "unknown prop \"" + name + "\" of " + moduleName() + "; dropped");
      continue;
    }
    // The stored setter handles null and wrong-kind values itself.
    it->second.set(view, tag, value, *this);
  }
}

void ViewManager::addUIBlock(std::function<void(ScriptViewHost&)> block) {
  auto bridge = this->bridge();
  auto uiManager = bridge ? bridge->moduleAs<bridge::UIManagerModule>("UIManager") : nullptr;
  // Drops the block if the bridge is gone or has no UIManager module.
  if (!uiManager) {
    Log(LogLevel::kInfo, "UI block of " + moduleName() + " without a UI manager; dropped");
    return;
  }
  uiManager->addUIBlock([block = std::move(block)](bridge::UIManagerModule& m) {
    // The block runs only when the module's view host is a ScriptViewHost.
    if (auto host = std::dynamic_pointer_cast<ScriptViewHost>(m.viewHost())) block(*host);
  });
}

PlainViewManager::PlainViewManager() = default;

std::shared_ptr<View> PlainViewManager::makeView() { return Make<View>(); }

}  // namespace ui
