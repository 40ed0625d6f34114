/*
 * Turns a view tree into nested foundation::Value dictionaries and prints them as indented JSON.
 * DumpView lays the tree out, then DumpTree recurses over subviews, calling DumpLayer for each
 * view's own layer and recursively for sublayers, and lets each view add keys through describe().
 * DumpNumber, DumpColor and DumpRect normalise values so equal trees print the same text.
 * WriteIndented walks the finished Value and does the layout of the text, handing keys and scalars
 * to foundation::WriteJson.
 */
#include "platform/ui/render/view_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/json_text.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/layer.h"
#include "platform/ui/main_thread.h"

namespace ui {
namespace {

using foundation::Dictionary;
using foundation::Value;

// Each number goes through DumpNumber, so a non-finite one becomes null.
Value NumberList(std::initializer_list<double> values) {
  Value list = Value::NewArray();
  for (double v : values) list.array()->push_back(DumpNumber(v));
  return list;
}

// `own` is true for a view's backing layer: class, frame, opacity and background are left out
// there because DumpTree already writes the view's values. Keys at default values are omitted.
Value DumpLayer(const Layer& layer, bool own) {
  Value entry = Value::NewDictionary();
  Dictionary& d = *entry.dictionary();
  // A view's layer takes its geometry and opacity from the view.
  if (!own) {
    d.set("class", layer.className());
    d.set("frame", DumpRect(layer.frame()));
    if (layer.opacity() != 1) d.set("opacity", DumpNumber(layer.opacity()));
    if (layer.backgroundColor()) d.set("backgroundColor", DumpColor(*layer.backgroundColor()));
  }
  if (layer.cornerRadius() != 0) d.set("cornerRadius", DumpNumber(layer.cornerRadius()));
  if (layer.masksToBounds()) d.set("masksToBounds", true);
  if (layer.borderWidth() != 0) d.set("borderWidth", DumpNumber(layer.borderWidth()));
  if (layer.borderColor()) d.set("borderColor", DumpColor(*layer.borderColor()));
  if (layer.zPosition() != 0) d.set("zPosition", DumpNumber(layer.zPosition()));
  // The scale is written only when rasterizing is on.
  if (layer.shouldRasterize()) {
    d.set("shouldRasterize", true);
    d.set("rasterizationScale", DumpNumber(layer.rasterizationScale()));
  }
  if (auto* gradient = dynamic_cast<const GradientLayer*>(&layer)) {
    Value colors = Value::NewArray();
    for (const graphics::Color& c : gradient->colors()) colors.array()->push_back(DumpColor(c));
    d.set("colors", colors);
    Value locations = Value::NewArray();
    for (double l : gradient->locations()) locations.array()->push_back(DumpNumber(l));
    d.set("locations", locations);
    d.set("startPoint", NumberList({gradient->startPoint().x, gradient->startPoint().y}));
    d.set("endPoint", NumberList({gradient->endPoint().x, gradient->endPoint().y}));
  }
  if (auto* shape = dynamic_cast<const ShapeLayer*>(&layer)) {
    // Shape keys are always present, null when unset.
    d.set("ovalPath", shape->ovalPath() ? DumpRect(*shape->ovalPath()) : Value());
    d.set("fillColor", shape->fillColor() ? DumpColor(*shape->fillColor()) : Value());
  }
  if (!layer.sublayers().empty()) {
    Value subs = Value::NewArray();
    for (const auto& sub : layer.sublayers()) subs.array()->push_back(DumpLayer(*sub, false));
    d.set("sublayers", subs);
  }
  return entry;
}

// Class, tag, frame, hidden and alpha are always written; the rest only when not at their
// defaults.
Value DumpTree(View& view) {
  Value entry = Value::NewDictionary();
  Dictionary& d = *entry.dictionary();
  d.set("class", view.className());
  d.set("tag", view.tag());
  d.set("frame", DumpRect(view.frame()));
  const graphics::AffineTransform& t = view.transform();
  if (!t.isIdentity()) d.set("transform", NumberList({t.a, t.b, t.c, t.d, t.tx, t.ty}));
  const graphics::Rect bounds = view.bounds();
  if (bounds.origin.x != 0 || bounds.origin.y != 0) d.set("bounds", DumpRect(bounds));
  d.set("hidden", view.isHidden());
  d.set("alpha", DumpNumber(view.alpha()));
  if (view.backgroundColor()) d.set("backgroundColor", DumpColor(*view.backgroundColor()));
  Value layer = DumpLayer(view.layer(), true);
  // A layer with nothing but defaults adds no key.
  if (!layer.dictionary()->empty()) d.set("layer", layer);
  if (!view.gestureRecognizers().empty()) {
    Value recognizers = Value::NewArray();
    for (const auto& r : view.gestureRecognizers()) recognizers.array()->push_back(r->className());
    d.set("recognizers", recognizers);
  }
  // The view writes its own keys into the same dictionary, after the common ones and before the
  // subviews.
  view.describe(d);
  if (!view.subviews().empty()) {
    Value subviews = Value::NewArray();
    // A copy: describing may not change the tree, but be safe against it.
    std::vector<std::shared_ptr<View>> children = view.subviews();
    for (const auto& sub : children) subviews.array()->push_back(DumpTree(*sub));
    d.set("subviews", subviews);
  }
  return entry;
}

bool IsContainer(const Value& v) { return v.isArray() || v.isDictionary(); }

// Writes null when WriteJson cannot print the value.
void WriteScalar(const Value& v, std::string& out) {
  if (!foundation::WriteJson(v, &out)) out += "null";
}

// Dictionaries one key a line; arrays of scalars (rects, colours) on one.
void WriteIndented(const Value& v, int depth, std::string& out) {
  // Children are indented one level deeper than the closing bracket: at depth 1 keys get four
  // spaces and the brace two.
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string closePad(static_cast<size_t>(depth) * 2, ' ');
  if (const Dictionary* d = v.dictionary()) {
    if (d->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& [key, value] : *d) {
      out += pad;
      WriteScalar(Value(key), out);
      out += ": ";
      WriteIndented(value, depth + 1, out);
      // A comma follows every entry but the last.
      out += ++i < d->size() ? ",\n" : "\n";
    }
    out += closePad + "}";
  } else if (const foundation::Array* a = v.array()) {
    // An array holding no arrays or dictionaries stays on one line, such as a rect [0, 0, 320,
    // 44]; an empty one prints as [].
    const bool flat = std::none_of(a->begin(), a->end(), IsContainer);
    if (a->empty() || flat) {
      out += "[";
      for (size_t i = 0; i < a->size(); ++i) {
        if (i) out += ", ";
        WriteScalar((*a)[i], out);
      }
      out += "]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a->size(); ++i) {
      out += pad;
      WriteIndented((*a)[i], depth + 1, out);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    out += closePad + "]";
  } else {
    WriteScalar(v, out);
  }
}

}  // namespace

Value DumpNumber(double v) {
  if (!std::isfinite(v)) return Value();
  // Rounds to hundredths: 3.14159 becomes 3.14, and 2.0 becomes the integer 2 below.
  double rounded = std::round(v * 100) / 100;
  // -0.001 rounds to -0, which would print with a sign.
  if (rounded == 0) rounded = 0;  // no "-0"
  // The bound keeps the int64 cast in range for whole values.
  if (rounded == std::trunc(rounded) && std::abs(rounded) < 9e15) {
    return Value(static_cast<int64_t>(rounded));
  }
  return Value(rounded);
}

Value DumpColor(const graphics::Color& color) {
  // Each component is clamped to 0..1, NaN taken as 0, and scaled to 0..255 with rounding: 0.5
  // gives 128, written "80".
  auto byte = [](float c) {
    return static_cast<unsigned>(std::lround(std::clamp(std::isnan(c) ? 0.f : c, 0.f, 1.f) * 255));
  };
  // Room for '#', eight hex digits and the terminator.
  char text[10];
  std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", byte(color.red), byte(color.green), byte(color.blue),
                byte(color.alpha));
  return Value(std::string(text));
}

Value DumpRect(const graphics::Rect& rect) {
  return NumberList({rect.origin.x, rect.origin.y, rect.size.width, rect.size.height});
}

Value DumpSize(const graphics::Size& size) { return NumberList({size.width, size.height}); }

Value DumpView(View& view) {
  UI_CHECK_MAIN_THREAD();
  view.layoutIfNeeded();
  return DumpTree(view);
}

std::string DumpViewJson(View& view) {
  std::string out;
  WriteIndented(DumpView(view), 0, out);
  // The text always ends in a newline.
  out += "\n";
  return out;
}

bool WriteViewDump(View& view, const std::filesystem::path& file, std::string* error) {
  using std::filesystem::perms;
  // Written with mode 0644; `error` gets the reason when the write fails.
  return foundation::WriteFileAtomically(
      file, DumpViewJson(view),
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, error);
}

}  // namespace ui
