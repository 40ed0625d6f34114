/*
 * Turns the bridge's view commands into native views and lays them out with flexbox on the main
 * thread. Each script view lives in `views_` as an Entry, found by its tag, that holds the view,
 * its manager, its layout node, its parent and child tags and its last style. createView and
 * updateView pass props to the manager and the "style" to the node. setChildren and manageChildren
 * first check the depth limit, then move tags with attach and detach, then copy the child order
 * into the node with syncNodeChildren. didFinishBatch lays out from each root, pushes frames down
 * to the views and then calls the hooks.
 */
#include "platform/ui/script/script_view_host.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/view_manager.h"
#include "platform/ui/window.h"

namespace ui {

using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

namespace {

// Reset value for lengths that have no numeric default (sizes, edges, aspect ratio).
constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

template <class E>
struct Named {
  const char* name;
  E value;
};

// Exact, case-sensitive match of a string value against the table, first match winning: "center"
// in kJustify gives kCenter, while "Center" or any non-string gives nullopt.
template <class E, size_t N>
std::optional<E> Lookup(const Value& v, const Named<E> (&table)[N]) {
  const std::string* text = v.string();
  if (!text) return std::nullopt;
  for (const Named<E>& entry : table) {
    if (*text == entry.name) return entry.value;
  }
  return std::nullopt;
}

constexpr Named<flex::FlexDirection> kDirections[] = {{"column", flex::FlexDirection::kColumn},
                                                      {"row", flex::FlexDirection::kRow}};
constexpr Named<flex::Justify> kJustify[] = {{"flex-start", flex::Justify::kFlexStart},
                                             {"center", flex::Justify::kCenter},
                                             {"flex-end", flex::Justify::kFlexEnd},
                                             {"space-between", flex::Justify::kSpaceBetween},
                                             {"space-around", flex::Justify::kSpaceAround}};
constexpr Named<flex::Align> kAlign[] = {{"auto", flex::Align::kAuto},
                                         {"stretch", flex::Align::kStretch},
                                         {"flex-start", flex::Align::kFlexStart},
                                         {"center", flex::Align::kCenter},
                                         {"flex-end", flex::Align::kFlexEnd}};
constexpr Named<flex::Wrap> kWraps[] = {{"nowrap", flex::Wrap::kNoWrap}, {"wrap", flex::Wrap::kWrap}};
constexpr Named<flex::PositionType> kPositions[] = {{"relative", flex::PositionType::kRelative},
                                                    {"absolute", flex::PositionType::kAbsolute}};

using flex::Edge;

// edgeOf matches the style key, not its value, against these names, so "marginTop" sets the top
// margin to the number given.
constexpr Named<Edge> kMargins[] = {
    {"margin", Edge::kAll},          {"marginLeft", Edge::kLeft},
    {"marginTop", Edge::kTop},       {"marginRight", Edge::kRight},
    {"marginBottom", Edge::kBottom}, {"marginHorizontal", Edge::kHorizontal},
    {"marginVertical", Edge::kVertical}};
constexpr Named<Edge> kPaddings[] = {
    {"padding", Edge::kAll},          {"paddingLeft", Edge::kLeft},
    {"paddingTop", Edge::kTop},       {"paddingRight", Edge::kRight},
    {"paddingBottom", Edge::kBottom}, {"paddingHorizontal", Edge::kHorizontal},
    {"paddingVertical", Edge::kVertical}};
// Insets have only four edges and go to setPosition.
constexpr Named<Edge> kInsets[] = {
    {"left", Edge::kLeft}, {"top", Edge::kTop}, {"right", Edge::kRight}, {"bottom", Edge::kBottom}};

// Sets one style key on `node`; a null value restores the default. False
// when the value is of the wrong kind (the default is set then). Keys that
// are not about layout are left to the views.
bool ApplyStyleKey(flex::Node& node, const std::string& key, const Value& v) {
  // `ok` starts true for null or a number; a keyword key recomputes it from its lookup.
  bool reset = v.isNull();
  const bool isNumber = v.isNumber();
  // Only numbers count as lengths; any other kind falls back below.
  const double number = isNumber ? v.toDouble().value_or(0) : 0;
  bool ok = reset || isNumber;
  // Null and wrong-kind values both get the fallback: width "50%" sets NaN and returns false.
  auto length = [&](double fallback) { return isNumber ? number : fallback; };
  // A number for a keyword key fails the lookup: flexDirection 3 gives kColumn and false.
  auto keyword = [&](auto& table, auto fallback) {
    auto found = reset ? std::nullopt : Lookup(v, table);
    ok = reset || found.has_value();
    return found.value_or(fallback);
  };
  auto edgeOf = [&](auto& table) -> std::optional<Edge> {
    for (const auto& entry : table) {
      if (key == entry.name) return entry.value;
    }
    return std::nullopt;
  };
  if (key == "width") {
    node.setWidth(length(kUndefined));
  } else if (key == "height") {
    node.setHeight(length(kUndefined));
  } else if (key == "minWidth") {
    node.setMinWidth(length(kUndefined));
  } else if (key == "minHeight") {
    node.setMinHeight(length(kUndefined));
  } else if (key == "flex") {
    // Flex factors reset to 0 rather than undefined.
    node.setFlex(length(0));
  } else if (key == "flexGrow") {
    node.setFlexGrow(length(0));
  } else if (key == "flexShrink") {
    node.setFlexShrink(length(0));
  } else if (key == "aspectRatio") {
    node.setAspectRatio(length(kUndefined));
  } else if (key == "flexDirection") {
    node.setFlexDirection(keyword(kDirections, flex::FlexDirection::kColumn));
  } else if (key == "justifyContent") {
    node.setJustifyContent(keyword(kJustify, flex::Justify::kFlexStart));
  } else if (key == "alignItems") {
    node.setAlignItems(keyword(kAlign, flex::Align::kStretch));
  } else if (key == "alignSelf") {
    node.setAlignSelf(keyword(kAlign, flex::Align::kAuto));
  } else if (key == "flexWrap") {
    node.setWrap(keyword(kWraps, flex::Wrap::kNoWrap));
  } else if (key == "position") {
    node.setPositionType(keyword(kPositions, flex::PositionType::kRelative));
  } else if (auto edge = edgeOf(kMargins)) {
    node.setMargin(*edge, length(kUndefined));
  } else if (auto edge = edgeOf(kPaddings)) {
    node.setPadding(*edge, length(kUndefined));
  } else if (auto edge = edgeOf(kInsets)) {
    node.setPosition(*edge, length(kUndefined));
  }
  return ok;
}

// Exact comparison; a NaN component never compares equal, so such a frame always counts as
// changed.
bool SameFrame(const graphics::Rect& a, const graphics::Rect& b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y &&
         a.size.width == b.size.width && a.size.height == b.size.height;
}

}  // namespace

// The cross-cast finds the View this hooks object also is; if it is not a View, nothing is
// inserted.
void ScriptViewHooks::insertScriptSubview(const std::shared_ptr<View>& subview, size_t index) {
  if (auto* self = dynamic_cast<View*>(this)) self->insertSubview(subview, index);
}

void ScriptViewHooks::removeScriptSubview(View& subview) { subview.removeFromSuperview(); }

ScriptViewHost::ScriptViewHost(std::weak_ptr<bridge::Bridge> bridge) : bridge_(std::move(bridge)) {}

ScriptViewHost::~ScriptViewHost() {
  // Children's nodes leave their parents before the parents go.
  views_.clear();
}

// Refuses tags of 0 or below, taken tags and null views. A root has no manager, so updateView
// ignores it, and roots_ makes didFinishBatch lay it out.
void ScriptViewHost::bindRoot(int64_t rootTag, std::shared_ptr<View> view) {
  UI_CHECK_MAIN_THREAD();
  if (rootTag <= 0 || views_.count(rootTag) || !view) {
    Log(LogLevel::kError, "root " + std::to_string(rootTag) + " cannot be bound");
    return;
  }
  auto entry = std::make_unique<Entry>();
  entry->tag = rootTag;
  entry->view = std::move(view);
  entry->root = true;
  views_[rootTag] = std::move(entry);
  roots_.push_back(rootTag);
}

// Tag 0 is never registered (bindRoot and createView refuse it), so lookup(0) is null, and that
// ends every walk up the parent chain.
ScriptViewHost::Entry* ScriptViewHost::lookup(int64_t tag) const {
  auto it = views_.find(tag);
  return it == views_.end() ? nullptr : it->second.get();
}

ScriptViewHost::Entry* ScriptViewHost::find(int64_t tag, const char* operation) const {
  if (Entry* e = lookup(tag)) return e;
  Log(LogLevel::kWarning, std::string(operation) + ": no view for tag " + std::to_string(tag));
  return nullptr;
}

std::shared_ptr<View> ScriptViewHost::viewForTag(int64_t tag) const {
  UI_CHECK_MAIN_THREAD();
  auto it = views_.find(tag);
  return it == views_.end() ? nullptr : it->second->view;
}

// A view matches only if the entry for its tag holds this very view, so a native view whose tag
// number clashes is passed over. A native label inside script view 7 gives 7.
int64_t ScriptViewHost::scriptTagOf(const View* view) const {
  UI_CHECK_MAIN_THREAD();
  // A null view gives 0; const_cast is needed only to reach shared().
  for (std::shared_ptr<View> v = view ? const_cast<View*>(view)->shared() : nullptr; v;
       v = v->superview()) {
    auto it = views_.find(v->tag());
    if (it != views_.end() && it->second->view == v) return it->first;
  }
  return 0;
}

// Entries sit behind unique_ptr, so this pointer survives rehashing of `views_` but not the
// entry's removal.
const flex::Node* ScriptViewHost::layoutNodeForTag(int64_t tag) const {
  auto it = views_.find(tag);
  return it == views_.end() ? nullptr : &it->second->node;
}

// Null once the bridge is gone. "View" first tries "ViewManager", then "View".
std::shared_ptr<ViewManager> ScriptViewHost::managerFor(const std::string& className) const {
  auto bridge = bridge_.lock();
  if (!bridge) return nullptr;
  if (auto manager = bridge->moduleAs<ViewManager>(className + "Manager")) return manager;
  return bridge->moduleAs<ViewManager>(className);
}

void ScriptViewHost::createView(int64_t tag, const std::string& className, int64_t rootTag,
                                const Value& props) {
  UI_CHECK_MAIN_THREAD();
  // Tags are positive; 0 stands for "no parent".
  if (tag <= 0 || views_.count(tag)) {
    Log(LogLevel::kError, "createView: tag " + std::to_string(tag) + " is taken or invalid; dropped");
    return;
  }
  std::shared_ptr<ViewManager> manager = managerFor(className);
  if (!manager) {
    Log(LogLevel::kError, "createView: no view manager for \"" + className + "\"");
    return;
  }
  std::shared_ptr<View> view = manager->makeView();
  if (!view) {
    Log(LogLevel::kError, "createView: " + manager->moduleName() + " made no view");
    return;
  }
  // The tag on the view is what scriptTagOf matches against.
  view->setTag(tag);
  auto entry = std::make_unique<Entry>();
  entry->tag = tag;
  entry->view = view;
  entry->manager = manager;
  // Taken before the move; the unique_ptr keeps the Entry's address fixed inside the map.
  Entry& e = *entry;
  views_[tag] = std::move(entry);
  // Props go first; setProps skips "style", which applyStyle handles here.
  manager->setProps(*view, tag, props);
  applyStyle(e, props["style"]);
}

void ScriptViewHost::updateView(int64_t tag, const std::string& className, const Value& props) {
  UI_CHECK_MAIN_THREAD();
  Entry* e = find(tag, "updateView");
  // Roots have no manager, so updates to them are ignored.
  if (!e || !e->manager) return;
  e->manager->setProps(*e->view, tag, props);
  // An update without a "style" key keeps the layout as it is; an explicit null style resets every
  // key set before.
  if (const foundation::Dictionary* d = props.dictionary(); d && d->contains("style")) {
    applyStyle(*e, props["style"]);
  }
}

void ScriptViewHost::applyStyle(Entry& entry, const Value& style) {
  // A style that is not a dictionary is refused whole, and the stored style and node stay as they
  // were.
  if (!style.isNull() && !style.isDictionary()) {
    Log(LogLevel::kError, "style of view " + std::to_string(entry.tag) + " is not a dictionary");
    return;
  }
  auto complain = [&](const std::string& key) {
    Log(LogLevel::kError, "style \"" + key + "\" of view " + std::to_string(entry.tag) +
                              " is of the wrong kind; using the default");
  };
  // The script sends the whole style each time: keys it left out go back to
  // their defaults.
  if (const foundation::Dictionary* old = entry.style.dictionary()) {
    // With old {width: 100, flex: 1} and new {width: 50}, flex goes back to 0 here and width
    // becomes 50 below.
    for (const auto& [key, value] : *old) {
      if (!style.dictionary() || !style.dictionary()->contains(key)) {
        ApplyStyleKey(entry.node, key, Value());
      }
    }
  }
  if (const foundation::Dictionary* now = style.dictionary()) {
    for (const auto& [key, value] : *now) {
      if (!ApplyStyleKey(entry.node, key, value)) complain(key);
    }
  }
  // Stored even when keys were of the wrong kind, so the next update resets those keys as well.
  entry.style = style;
}

// Only the child list and the native views change; the caller must call syncNodeChildren
// afterwards.
void ScriptViewHost::detach(Entry& child) {
  if (child.parent == 0) return;
  auto it = views_.find(child.parent);
  // Cleared before the parent lookup, so a child whose parent entry is gone still ends up free.
  child.parent = 0;
  if (it == views_.end()) return;
  Entry& parent = *it->second;
  std::erase(parent.children, child.tag);
  if (auto* hooks = dynamic_cast<ScriptViewHooks*>(parent.view.get())) {
    hooks->removeScriptSubview(*child.view);
  } else if (child.view->superview() == parent.view) {
    child.view->removeFromSuperview();
  }
}

bool ScriptViewHost::attach(Entry& parent, Entry& child, size_t index) {
  // The walk starts at the parent itself, so putting a view into itself is refused too.
  for (const Entry* p = &parent; p; p = lookup(p->parent)) {
    if (p == &child) {
      Log(LogLevel::kError, "view " + std::to_string(child.tag) + " cannot go into view " +
                                std::to_string(parent.tag) + " below it");
      return false;
    }
  }
  if (child.root) {
    Log(LogLevel::kError, "root " + std::to_string(child.tag) + " cannot be a child");
    return false;
  }
  // A child already in `parent` leaves it first, so `index` counts the list without it.
  detach(child);
  // Clamped: with children [4, 5], index 9 appends at 2.
  index = std::min(index, parent.children.size());
  parent.children.insert(parent.children.begin() + static_cast<ptrdiff_t>(index), child.tag);
  child.parent = parent.tag;
  if (auto* hooks = dynamic_cast<ScriptViewHooks*>(parent.view.get())) {
    hooks->insertScriptSubview(child.view, index);
  } else {
    parent.view->insertSubview(child.view, index);
  }
  return true;
}

// Erasing an entry releases its view and node. The children of an entry that is already missing
// are not reached.
void ScriptViewHost::dropSubtree(int64_t tag) {
  // A stack, not recursion: the tree's depth is the script's to choose.
  for (std::vector<int64_t> stack{tag}; !stack.empty();) {
    auto it = views_.find(stack.back());
    stack.pop_back();
    if (it == views_.end()) continue;
    stack.insert(stack.end(), it->second->children.begin(), it->second->children.end());
    views_.erase(it);
  }
}

// A root, or any entry with no parent, has depth 0.
int ScriptViewHost::depthOf(const Entry& entry) const {
  int depth = 0;
  for (const Entry* p = lookup(entry.parent); p; p = lookup(p->parent)) ++depth;
  return depth;
}

// Depth-first. It stops as soon as the height passes `limit`, which caps the result at limit + 1:
// with limit 2 and a chain of five below, it returns 3.
int ScriptViewHost::heightOf(const Entry& entry, int limit) const {
  int height = 0;
  std::vector<std::pair<const Entry*, int>> stack{{&entry, 0}};
  while (!stack.empty() && height <= limit) {
    auto [e, level] = stack.back();
    stack.pop_back();
    height = std::max(height, level);
    for (int64_t child : e->children) {
      if (const Entry* c = lookup(child)) stack.emplace_back(c, level + 1);
    }
  }
  return height;
}

bool ScriptViewHost::withinDepth(const char* operation, Entry& parent, const std::vector<int64_t>& children) const {
  // A child sits at depthOf(parent) + 1, so it may have at most this many levels below it without
  // passing kMaxDepth.
  const int room = kMaxDepth - depthOf(parent) - 1;
  for (int64_t tag : children) {
    const Entry* child = lookup(tag);
    // Unknown tags are skipped here; find logs them when the caller attaches.
    if (!child || heightOf(*child, room) <= room) continue;
    Log(LogLevel::kError, std::string(operation) + ": view " + std::to_string(tag) + " in view " +
                              std::to_string(parent.tag) + " would nest views deeper than " +
                              std::to_string(kMaxDepth) + " levels; refused");
    return false;
  }
  return true;
}

void ScriptViewHost::syncNodeChildren(Entry& parent) {
  std::vector<flex::Node*> nodes;
  // views_.at throws for a tag that is not registered; detach and dropSubtree keep every tag in
  // `children` registered.
  for (int64_t tag : parent.children) nodes.push_back(&views_.at(tag)->node);
  parent.node.setChildren(nodes);
}

// Appends each child in order. A child already here moves to the end, and children not listed
// stay. The depth check runs first, so a refusal changes nothing.
void ScriptViewHost::setChildren(int64_t tag, const std::vector<int64_t>& children) {
  UI_CHECK_MAIN_THREAD();
  Entry* parent = find(tag, "setChildren");
  if (!parent || !withinDepth("setChildren", *parent, children)) return;
  for (int64_t childTag : children) {
    if (Entry* child = find(childTag, "setChildren")) {
      attach(*parent, *child, parent->children.size());
    }
  }
  syncNodeChildren(*parent);
}

void ScriptViewHost::manageChildren(int64_t tag, const Value& moveFrom, const Value& moveTo,
                                    const Value& addChildTags, const Value& addAtIndices,
                                    const Value& removeAtIndices) {
  UI_CHECK_MAIN_THREAD();
  Entry* parent = find(tag, "manageChildren");
  if (!parent) return;
  auto list = [](const Value& v) {
    std::vector<int64_t> out;
    if (const foundation::Array* a = v.array()) {
      // Items that are not integers become -1, which childAt rejects and no entry has as its tag.
      for (const Value& item : *a) out.push_back(item.toInt64().value_or(-1));
    }
    return out;
  };
  std::vector<int64_t> from = list(moveFrom), to = list(moveTo), add = list(addChildTags),
                       at = list(addAtIndices), remove = list(removeAtIndices);
  // A copy, because removals and moves change `children` while the old indices are still being
  // read.
  const std::vector<int64_t> current = parent->children;
  auto childAt = [&](int64_t index) -> int64_t {
    if (index < 0 || static_cast<size_t>(index) >= current.size()) {
      Log(LogLevel::kWarning, "manageChildren: no child " + std::to_string(index) + " in view " +
                                  std::to_string(tag));
      // 0 means none, since real tags are positive.
      return 0;
    }
    return current[static_cast<size_t>(index)];
  };
  // Indices refer to the children as they were: find every tag first.
  std::vector<std::pair<int64_t, int64_t>> inserts;  // index, tag
  // Unmatched entries in the longer of the two arrays are ignored.
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
    if (int64_t moved = childAt(from[i])) inserts.emplace_back(to[i], moved);
  }
  for (size_t i = 0; i < add.size() && i < at.size(); ++i) inserts.emplace_back(at[i], add[i]);
  std::vector<int64_t> inserted;
  for (const auto& [index, child] : inserts) inserted.push_back(child);
  // Checked before any removal, so a refused call leaves the tree as it was.
  if (!withinDepth("manageChildren", *parent, inserted)) return;
  std::vector<int64_t> removed;
  for (int64_t index : remove) {
    if (int64_t child = childAt(index)) removed.push_back(child);
  }
  // Removed children are detached and then erased with all their descendants.
  for (int64_t child : removed) {
    if (Entry* e = lookup(child)) detach(*e);
    dropSubtree(child);
  }
  for (const auto& [index, child] : inserts) {
    // Moved children leave their old places first, so those places don't shift the target indices.
    if (Entry* e = lookup(child); e && e->parent == tag) detach(*e);
  }
  // Sorted by target index and then by tag; inserting in ascending order puts each child at its
  // final index. Children [10, 11, 12], move 0 to 2, remove 1: 11 goes, 10 leaves to give [12],
  // and it is inserted at min(2, 1) to give [12, 10].
  std::sort(inserts.begin(), inserts.end());
  for (const auto& [index, child] : inserts) {
    Entry* e = find(child, "manageChildren");
    if (!e) continue;
    // Negative indices clamp to 0.
    attach(*parent, *e, static_cast<size_t>(std::max<int64_t>(index, 0)));
  }
  syncNodeChildren(*parent);
}

void ScriptViewHost::applyFrames(const Entry& parent) {
  for (int64_t tag : parent.children) {
    const Entry& child = *views_.at(tag);
    flex::Frame f = child.node.frame();
    graphics::Rect frame(f.left, f.top, f.width, f.height);
    // Frames are set only when they change, so views whose frame stayed the same don't lay out
    // again.
    if (!SameFrame(child.view->frame(), frame)) {
      child.view->setFrame(frame);
      // A view that places its script children itself places this one again.
      if (dynamic_cast<ScriptViewHooks*>(parent.view.get()) && child.view->superview() == parent.view) {
        parent.view->setNeedsLayout();
      }
    }
    applyFrames(child);
  }
}

// Only trees hung under a bound root are laid out; a detached subtree keeps its old frames.
void ScriptViewHost::didFinishBatch() {
  UI_CHECK_MAIN_THREAD();
  for (int64_t rootTag : roots_) {
    // Roots can never be children, so they are never dropped, and `at` finds them.
    Entry& root = *views_.at(rootTag);
    std::shared_ptr<Window> window = root.view->window();
    // Uses the window's bounds when there is one, otherwise the root view's own bounds.
    graphics::Size size = window ? window->bounds().size : root.view->bounds().size;
    root.node.calculate(size.width, size.height);
    applyFrames(root);
    // Native layout runs after the script frames are set.
    root.view->layoutIfNeeded();
  }
  // A hook may change the registry (it runs the view's own code): walk a copy.
  std::vector<std::shared_ptr<View>> hooked;
  for (const auto& [tag, entry] : views_) {
    if (dynamic_cast<ScriptViewHooks*>(entry->view.get())) hooked.push_back(entry->view);
  }
  // The copies hold the views alive even if a hook removes their entries.
  for (const auto& view : hooked) dynamic_cast<ScriptViewHooks*>(view.get())->didFinishScriptBatch();
}

}  // namespace ui
