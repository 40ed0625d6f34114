/*
 * Registers the "UIManager" module, whose exported methods run on one process-wide serial queue
 * and turn each script view operation into a UI block held in pending_. When a batch ends,
 * batchDidComplete takes the pending blocks under the mutex and posts them as one main-queue task,
 * where runBatch runs them in order against the view host and then calls didFinishBatch.
 * invalidate clears the pending blocks and clears valid_, so later blocks, and batches already
 * posted, are dropped with a log line. Roots registered with registerRootTag are reported once to
 * the content observer, the first time a setChildren or manageChildren block gives them a child.
 */
#include "platform/bridge/ui_manager.h"

#include "platform/foundation/log.h"

namespace bridge {

CORVANE_REGISTER_MODULE(UIManagerModule, "UIManager");

std::shared_ptr<foundation::Queue> UIManagerQueue() {
  // A function-local static, so it is created once even with concurrent first calls; the heap copy
  // is never deleted, so the queue stays reachable during static destruction.
  static auto* queue = new std::shared_ptr<foundation::Queue>(
      foundation::Queue::Serial("corvane.uimanager"));
  return *queue;
}

namespace {

// A value that is not an array gives an empty list, and entries for which toInt64 yields nothing
// are skipped, so a list of junk counts as no children.
std::vector<int64_t> Tags(const Value& list) {
  std::vector<int64_t> out;
  if (const foundation::Array* a = list.array()) {
    for (const Value& v : *a) {
      if (auto tag = v.toInt64()) out.push_back(*tag);
    }
  }
  return out;
}

}  // namespace

UIManagerModule::UIManagerModule() {
  exportMethod("createView", {Arg::kInteger, Arg::kString, Arg::kInteger, Arg::kDictionary},
               [this](const Arguments& a) {
                 // The arguments are copied into locals that the block captures by value, because
                 // the block runs later on the main thread, after this call has returned.
                 int64_t tag = a.integer(0), root = a.integer(2);
                 std::string className = a.string(1).value_or("");
                 Value props = a[3];
                 addUIBlock([=](UIManagerModule& m) {
                   // The host is looked up when the block runs, not when it is queued; with no
                   // host set, the operation is dropped.
                   if (auto host = m.viewHost()) host->createView(tag, className, root, props);
                 });
               });
  exportMethod("updateView", {Arg::kInteger, Arg::kString, Arg::kDictionary},
               [this](const Arguments& a) {
                 int64_t tag = a.integer(0);
                 std::string className = a.string(1).value_or("");
                 Value props = a[2];
                 addUIBlock([=](UIManagerModule& m) {
                   if (auto host = m.viewHost()) host->updateView(tag, className, props);
                 });
               });
  exportMethod("setChildren", {Arg::kInteger, Arg::kArray}, [this](const Arguments& a) {
    int64_t tag = a.integer(0);
    std::vector<int64_t> children = Tags(a[1]);
    addUIBlock([=](UIManagerModule& m) {
      if (auto host = m.viewHost()) host->setChildren(tag, children);
      // Only a non-empty list counts as first content; rootGotChildren ignores tags that are not
      // registered roots.
      if (!children.empty()) m.rootGotChildren(tag);
    });
  });
  exportMethod("manageChildren",
               {Arg::kInteger, Arg::kArray, Arg::kArray, Arg::kArray, Arg::kArray, Arg::kArray},
               [this](const Arguments& a) {
                 int64_t tag = a.integer(0);
                 Value moveFrom = a[1], moveTo = a[2], add = a[3], at = a[4], remove = a[5];
                 addUIBlock([=](UIManagerModule& m) {
                   if (auto host = m.viewHost()) {
                     host->manageChildren(tag, moveFrom, moveTo, add, at, remove);
                   }
                   // Only added children count as content; moves and removals never report a root.
                   if (!Tags(add).empty()) m.rootGotChildren(tag);
                 });
               });
}

void UIManagerModule::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
  // Batches already posted to main are stopped by runBatch's own valid_ check.
  pending_.clear();
}

void UIManagerModule::addUIBlock(UIBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) {
    static foundation::RepeatedLog dropped;
    dropped.log(foundation::LogLevel::kInfo, "UI block after invalidation; dropped");
    return;
  }
  pending_.push_back(std::move(block));
}

void UIManagerModule::setViewHost(std::shared_ptr<ViewHost> host) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = std::move(host);
}

std::shared_ptr<ViewHost> UIManagerModule::viewHost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}

void UIManagerModule::setRootContentObserver(std::function<void(int64_t)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  rootObserver_ = std::move(observer);
}

void UIManagerModule::registerRootTag(int64_t rootTag) {
  std::lock_guard<std::mutex> lock(mutex_);
  roots_.insert(rootTag);
}

void UIManagerModule::rootGotChildren(int64_t tag) {
  std::function<void(int64_t)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase returns 0 for a tag that was never registered or was already reported, so each
    // registration reports at most once.
    if (roots_.erase(tag) == 0) return;
    observer = rootObserver_;
  }
  // The observer is copied under the lock and called outside it, so it can call back into this
  // module without deadlocking on the non-recursive mutex.
  if (observer) observer(tag);
}

// One main-queue hop per batch; batches reach main in the order they ended.
void UIManagerModule::batchDidComplete() {
  std::vector<UIBlock> blocks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap leaves pending_ empty, so blocks added from now on belong to the next batch.
    blocks.swap(pending_);
  }
  if (blocks.empty()) return;
  // A weak pointer keeps the queued task from extending the module's life; if the module is gone
  // by the time main runs it, the task does nothing.
  std::weak_ptr<Module> weak = weak_from_this();
  foundation::Queue::Main()->async([weak, blocks = std::move(blocks)]() mutable {
    if (auto self = std::static_pointer_cast<UIManagerModule>(weak.lock())) {
      self->runBatch(std::move(blocks));
    }
  });
}

void UIManagerModule::runBatch(std::vector<UIBlock> blocks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the check is under the lock: the blocks run outside it because they call viewHost() and
    // rootGotChildren, which take mutex_ themselves.
    if (!valid_) {
      static foundation::RepeatedLog dropped;
      dropped.log(foundation::LogLevel::kInfo, "UI batch after invalidation; dropped");
      return;
    }
  }
  for (UIBlock& block : blocks) block(*this);
  if (auto host = viewHost()) host->didFinishBatch();
}

}  // namespace bridge
