#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/bridge/module.h"

namespace bridge {

// The process-wide queue view managers' methods run on.
std::shared_ptr<foundation::Queue> UIManagerQueue();

// What the native view layer does with the script's view operations; every
// call comes on the main thread.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  virtual void createView(int64_t tag, const std::string& className, int64_t rootTag,
                          const Value& props) = 0;
  virtual void updateView(int64_t tag, const std::string& className, const Value& props) = 0;
  virtual void setChildren(int64_t tag, const std::vector<int64_t>& children) = 0;
  virtual void manageChildren(int64_t tag, const Value& moveFrom, const Value& moveTo,
                              const Value& addChildTags, const Value& addAtIndices,
                              const Value& removeAtIndices) = 0;
  // After the last block of a batch: the views are complete for now (lay
  // out here).
  virtual void didFinishBatch() {}
};

// The "UIManager" module: takes the script's view operations on the UI
// manager queue and hands them, as UI blocks, to the main thread. The blocks
// of one batch of script calls go to main together when the batch ends, run
// there in order, and then the view host's didFinishBatch runs.
class UIManagerModule : public Module {
 public:
  using UIBlock = std::function<void(UIManagerModule&)>;

  UIManagerModule();
  std::shared_ptr<foundation::Queue> methodQueue() override { return UIManagerQueue(); }
  void invalidate() override;
  bool observesBatches() const override { return true; }
  // UI manager queue. Native work outside a script batch calls it itself to
  // send the blocks it added.
  void batchDidComplete() override;

  // Any thread; the block runs on the main thread with the batch being
  // built, once it ends. Dropped (logged) after invalidation.
  void addUIBlock(UIBlock block);
  // Main thread.
  void setViewHost(std::shared_ptr<ViewHost> host);
  std::shared_ptr<ViewHost> viewHost() const;
  // Called once per root, on the main thread, when the script first gives
  // the root a child (its first content).
  void setRootContentObserver(std::function<void(int64_t rootTag)> observer);
  void registerRootTag(int64_t rootTag);

 private:
  void rootGotChildren(int64_t tag);
  void runBatch(std::vector<UIBlock> blocks);

  mutable std::mutex mutex_;
  std::vector<UIBlock> pending_;  // of the batch being built
  bool valid_ = true;
  std::shared_ptr<ViewHost> host_;
  std::function<void(int64_t)> rootObserver_;
  std::set<int64_t> roots_;  // roots still waiting for content
};

}  // namespace bridge
