#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/bridge/ui_manager.h"
#include "platform/ui/script/converters.h"
#include "platform/ui/script/direct_event.h"
#include "platform/ui/view.h"

namespace ui {

class ScriptViewHost;

// A bridge module that makes one kind of script view and sets its props.
// Registered like any module, under "<Class>Manager"; the script creates its
// views by the class name (the module name without "Manager").
//
// Props come from the table the subclass fills in its constructor: a name, a
// converter and a setter. A value prop's setter gets the converted value; a
// null or removed prop, and a value of the wrong kind (logged by prop and
// kind, never the value), give the setter its default. Key paths are setters
// that walk to their object. Custom props see the raw value (null when
// removed). A direct-event prop gets a DirectEvent while the script gives a
// function, and an empty one when it takes it away.
//
// Methods run on the UI manager's queue and touch views only through UI
// blocks (addUIBlock), which find them by tag.
class ViewManager : public bridge::Module {
 public:
  enum class PropKind { kColor, kString, kDouble, kInteger, kBoolean, kKeyboardAppearance,
                        kCustom, kDirectEvent };

  std::shared_ptr<foundation::Queue> methodQueue() override { return bridge::UIManagerQueue(); }

  // Main thread: a new view for the script.
  virtual std::shared_ptr<View> makeView() = 0;

  // Main thread: sets every prop in `props` (a dictionary) on `view`, the
  // script view `tag`. "style" is the host's; unknown props are logged.
  void setProps(View& view, int64_t tag, const foundation::Value& props);
  bool hasProp(const std::string& name) const { return props_.count(name) != 0; }

 protected:
  // Every view takes the base props: backgroundColor, opacity and overflow.
  ViewManager();

  // A value prop; T is std::optional<graphics::Color>, std::string, double,
  // float, int64_t, int, bool or KeyboardAppearance.
  template <class V, class T>
  void exportProp(std::string name, std::function<void(V&, T)> setter, T defaultValue = T());
  template <class V, class T>
  void exportProp(std::string name, void (V::*setter)(T), std::decay_t<T> defaultValue = {}) {
    exportProp<V, std::decay_t<T>>(std::move(name),
                                   [setter](V& view, std::decay_t<T> v) { (view.*setter)(v); },
                                   std::move(defaultValue));
  }
  // Sees the prop as it came; null when removed.
  template <class V>
  void exportCustomProp(std::string name, std::function<void(V&, const foundation::Value&)> setter) {
    addProp(std::move(name), PropKind::kCustom,
            [setter = std::move(setter)](View& view, int64_t, const foundation::Value& v,
                                         ViewManager&) { Call<V>(view, setter, v); });
  }
  template <class V>
  void exportDirectEvent(std::string name, std::function<void(V&, DirectEvent)> setter) {
    addProp(name, PropKind::kDirectEvent,
            [setter = std::move(setter), name](View& view, int64_t tag, const foundation::Value& v,
                                               ViewManager& self) {
              bool given = v.isBool() ? v.toBool() : !v.isNull();
              Call<V>(view, setter, given ? DirectEvent(self.bridge(), tag, name) : DirectEvent());
            });
  }

  // Any thread (normally a method on the UI manager's queue): `block` runs
  // on the main thread with the host, with the batch being built.
  void addUIBlock(std::function<void(ScriptViewHost&)> block);

 private:
  using Setter =
      std::function<void(View&, int64_t tag, const foundation::Value&, ViewManager&)>;
  struct Prop {
    PropKind kind;
    Setter set;
  };
  void addProp(std::string name, PropKind kind, Setter set);
  void wrongKind(const std::string& prop, PropKind kind) const;
  template <class V, class F, class A>
  static void Call(View& view, const F& setter, A&& arg) {
    if (auto* v = dynamic_cast<V*>(&view)) setter(*v, std::forward<A>(arg));
  }
  template <class T>
  static constexpr PropKind KindOf();
  template <class T>
  static std::optional<T> Convert(const foundation::Value& value);

  std::map<std::string, Prop, std::less<>> props_;
};

// The plain container every bundle uses ("View"): the base props, style and
// children.
class PlainViewManager : public ViewManager {
 public:
  PlainViewManager();
  std::shared_ptr<View> makeView() override;
};

template <class T>
constexpr ViewManager::PropKind ViewManager::KindOf() {
  if constexpr (std::is_same_v<T, std::optional<graphics::Color>>) return PropKind::kColor;
  else if constexpr (std::is_same_v<T, std::string>) return PropKind::kString;
  else if constexpr (std::is_same_v<T, bool>) return PropKind::kBoolean;
  else if constexpr (std::is_same_v<T, KeyboardAppearance>) return PropKind::kKeyboardAppearance;
  else if constexpr (std::is_floating_point_v<T>) return PropKind::kDouble;
  else if constexpr (std::is_integral_v<T>) return PropKind::kInteger;
  else static_assert(sizeof(T) == 0, "no converter for this prop type");
}

template <class T>
std::optional<T> ViewManager::Convert(const foundation::Value& value) {
  if constexpr (std::is_same_v<T, std::optional<graphics::Color>>) {
    auto color = script::ToColor(value);
    return color ? std::optional<T>(color) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return script::ToString(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return script::ToBoolean(value);
  } else if constexpr (std::is_same_v<T, KeyboardAppearance>) {
    return script::ToKeyboardAppearance(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto number = script::ToDouble(value);
    return number ? std::optional<T>(static_cast<T>(*number)) : std::nullopt;
  } else {
    auto number = script::ToInteger(value);
    return number ? std::optional<T>(static_cast<T>(*number)) : std::nullopt;
  }
}

template <class V, class T>
void ViewManager::exportProp(std::string name, std::function<void(V&, T)> setter, T defaultValue) {
  constexpr PropKind kind = KindOf<T>();
  addProp(name, kind,
          [setter = std::move(setter), defaultValue = std::move(defaultValue), name](
              View& view, int64_t, const foundation::Value& v, ViewManager& self) {
            std::optional<T> converted;
            if (!v.isNull()) {
              converted = Convert<T>(v);
              if (!converted) self.wrongKind(name, kind);
            }
            Call<V>(view, setter, converted ? std::move(*converted) : defaultValue);
          });
}

}  // namespace ui
