/*
 * Ties a script runtime to a view tree. Create builds the view with its content subview, gives
 * bridge::RootView callbacks that reach the view only through weak pointers, and keeps the runtime
 * in root_. Each time a bridge starts, attachBridge clears the content view and installs a fresh
 * ScriptViewHost bound to the root tag. When the runtime reports a change in loading visibility,
 * the loading view is added or removed, and each hide fires the first-content observer.
 */
#include "platform/ui/script/script_root_view.h"

#include "platform/bridge/ui_manager.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"

namespace ui {

ScriptRootView::ScriptRootView() : contentView_(Make<View>()) {}

std::shared_ptr<ScriptRootView> ScriptRootView::Create(bridge::RootView::Options options) {
  UI_CHECK_MAIN_THREAD();
  auto view = std::shared_ptr<ScriptRootView>(new ScriptRootView, MainThreadRelease{});
  // The content view is added first, so a loading view added later sits in front of it.
  view->addSubview(view->contentView_);
  // The bridge keeps its view host, and the host the content view; neither
  // holds this view, so dropping it ends the script.
  std::weak_ptr<ScriptRootView> weak = view;
  // The callback must be in the options before RootView is built from them. If this view is
  // already gone when a bridge starts, the bridge is left unattached.
  options.onBridgeStart = [weak](const std::shared_ptr<bridge::Bridge>& bridge) {
    if (auto self = weak.lock()) self->attachBridge(bridge);
  };
  view->root_ = std::make_unique<bridge::RootView>(std::move(options));
  view->root_->setLoadingViewObserver([weak](bool visible) {
    if (auto self = weak.lock()) self->loadingVisibilityChanged(visible);
  });
  return view;
}

ScriptRootView::~ScriptRootView() {
  // Invalidating the runtime here stops its callbacks before members such as host_ and
  // contentView_ are destroyed.
  if (root_) root_->invalidate();
}

void ScriptRootView::attachBridge(const std::shared_ptr<bridge::Bridge>& bridge) {
  // A reload starts from an empty root: the old host's views go.
  for (const std::shared_ptr<View>& child : std::vector<std::shared_ptr<View>>(contentView_->subviews())) {
    child->removeFromSuperview();
  }
  host_ = Make<ScriptViewHost>(bridge);
  host_->bindRoot(bridge::RootView::kRootTag, contentView_);
  // The new host replaces any previous one. A bridge without a UIManager module still gets a host
  // but is not pointed at it.
  if (auto ui = bridge->moduleAs<bridge::UIManagerModule>("UIManager")) ui->setViewHost(host_);
}

void ScriptRootView::setLoadingView(std::shared_ptr<View> view) {
  UI_CHECK_MAIN_THREAD();
  if (loadingView_) loadingView_->removeFromSuperview();
  loadingView_ = std::move(view);
  // If the runtime already reports the loading view as visible, the new view is shown at once.
  if (root_) placeLoadingView(root_->loadingViewVisible());
}

bool ScriptRootView::isShowingLoadingView() const {
  // This is true only while the loading view is a direct subview of this view, so a loading view
  // moved under another parent does not count.
  return loadingView_ && loadingView_->superview().get() == this;
}

void ScriptRootView::setFirstContentObserver(std::function<void()> observer) {
  firstContentObserver_ = std::move(observer);
}

void ScriptRootView::loadingVisibilityChanged(bool visible) {
  UI_CHECK_MAIN_THREAD();
  placeLoadingView(visible);
  // The observer runs on every hide, so after a reload it fires again.
  if (!visible && firstContentObserver_) firstContentObserver_();
}

void ScriptRootView::placeLoadingView(bool visible) {
  if (!loadingView_) return;
  if (visible) {
    addSubview(loadingView_);
  } else {
    loadingView_->removeFromSuperview();
  }
}

void ScriptRootView::layoutSubviews() {
  // The content view always fills the bounds, but the loading view is laid out only while it is
  // shown, so a hidden one keeps its last frame.
  contentView_->setFrame(bounds());
  if (isShowingLoadingView()) loadingView_->setFrame(bounds());
}

}  // namespace ui
