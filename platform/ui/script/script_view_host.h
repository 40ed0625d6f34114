#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bridge/ui_manager.h"
#include "platform/flex/node.h"
#include "platform/ui/view.h"

namespace ui {

class ViewManager;

// For script views that place their script children themselves (a view
// that shows them on an inner layer, a host that keeps its one child). The
// defaults add and remove plain subviews. Main thread.
class ScriptViewHooks {
 public:
  virtual ~ScriptViewHooks() = default;
  virtual void insertScriptSubview(const std::shared_ptr<View>& subview, size_t index);
  virtual void removeScriptSubview(View& subview);
  // After each flush of UI blocks, once the script's views are laid out.
  virtual void didFinishScriptBatch() {}
};

// The bridge's view host: makes the script's views through their managers,
// keeps them in a registry by tag, builds the view tree the script asks for
// and lays it out from each view's "style" with flexbox.
//
// A class name finds the module "<name>Manager" (the full module name works
// too). Every script view has a Yoga node; at the end of each batch every
// root is laid out in its window's bounds (its own when outside a window),
// every script view gets its frame, and native layout runs after. Views of
// a removed subtree leave the registry with their nodes. Bad input (unknown
// class, tag without view, wrong kinds) is logged and dropped.
//
// Main thread only.
class ScriptViewHost : public bridge::ViewHost {
 public:
  // Script views nest at most this many levels below their root (or the
  // top of a tree not yet hung in one). Layout, drawing and teardown recurse
  // per level on the main thread's stack: a setChildren or manageChildren
  // that would nest deeper is refused whole, with one error line, and the
  // tree stays as it was. The prelude refuses the same before sending, so
  // the script gets the error. Half of what the renderer draws, leaving
  // room for the native views around and inside script views.
  static constexpr int kMaxDepth = kMaxViewDepth / 2;

  explicit ScriptViewHost(std::weak_ptr<bridge::Bridge> bridge);
  ~ScriptViewHost() override;

  // Makes `view` the script's root `rootTag`.
  void bindRoot(int64_t rootTag, std::shared_ptr<View> view);
  std::shared_ptr<View> viewForTag(int64_t tag) const;
  // The script view `view` is part of (itself or the nearest above); 0 when
  // none.
  int64_t scriptTagOf(const View* view) const;
  // The Yoga node of a script view, for inspection; null for unknown tags.
  const flex::Node* layoutNodeForTag(int64_t tag) const;
  size_t viewCount() const { return views_.size(); }

  // bridge::ViewHost
  void createView(int64_t tag, const std::string& className, int64_t rootTag,
                  const foundation::Value& props) override;
  void updateView(int64_t tag, const std::string& className,
                  const foundation::Value& props) override;
  void setChildren(int64_t tag, const std::vector<int64_t>& children) override;
  void manageChildren(int64_t tag, const foundation::Value& moveFrom,
                      const foundation::Value& moveTo, const foundation::Value& addChildTags,
                      const foundation::Value& addAtIndices,
                      const foundation::Value& removeAtIndices) override;
  void didFinishBatch() override;

 private:
  struct Entry {
    int64_t tag = 0;
    std::shared_ptr<View> view;
    std::shared_ptr<ViewManager> manager;  // null for roots
    flex::Node node;
    int64_t parent = 0;  // 0: not in a tree
    std::vector<int64_t> children;
    foundation::Value style;  // as last applied
    bool root = false;
  };

  Entry* lookup(int64_t tag) const;
  // lookup, with a log line naming the operation when the tag has no view.
  Entry* find(int64_t tag, const char* operation) const;
  std::shared_ptr<ViewManager> managerFor(const std::string& className) const;
  void applyStyle(Entry& entry, const foundation::Value& style);
  // Takes `child` out of its parent's view and child list.
  void detach(Entry& child);
  // Puts `child` into `parent` at `index` of the script children; false
  // when that would make a cycle (logged).
  bool attach(Entry& parent, Entry& child, size_t index);
  void dropSubtree(int64_t tag);
  // Levels above the entry up to the top of its tree.
  int depthOf(const Entry& entry) const;
  // Levels below the entry, counted up to limit + 1 at most.
  int heightOf(const Entry& entry, int limit) const;
  // False, logged, when one of `children` put into `parent` would nest
  // deeper than kMaxDepth.
  bool withinDepth(const char* operation, Entry& parent, const std::vector<int64_t>& children) const;
  void syncNodeChildren(Entry& parent);
  void applyFrames(const Entry& parent);

  std::weak_ptr<bridge::Bridge> bridge_;
  std::unordered_map<int64_t, std::unique_ptr<Entry>> views_;
  std::vector<int64_t> roots_;
};

}  // namespace ui
