#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/bridge/root_view.h"
#include "platform/ui/view.h"

namespace ui {

class ScriptViewHost;

// The script's root view on screen: runs a bridge::RootView and shows the
// views the script builds under its root tag in a content view that fills
// this one. A loading view, when given, stays in front until the script's
// first content (again after a reload). Main thread only.
class ScriptRootView : public View {
 public:
  // Starts the bridge, the script runtime and the bundle.
  static std::shared_ptr<ScriptRootView> Create(bridge::RootView::Options options);
  ~ScriptRootView() override;

  std::string className() const override { return "RootView"; }

  void setLoadingView(std::shared_ptr<View> view);
  const std::shared_ptr<View>& loadingView() const { return loadingView_; }
  bool isShowingLoadingView() const;
  // Called each time the loading view gives way to the script's content.
  void setFirstContentObserver(std::function<void()> observer);

  // The view the script's root tag is bound to.
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  bridge::RootView& rootView() const { return *root_; }
  const std::shared_ptr<ScriptViewHost>& viewHost() const { return host_; }

  void layoutSubviews() override;

 private:
  ScriptRootView();
  void attachBridge(const std::shared_ptr<bridge::Bridge>& bridge);
  void loadingVisibilityChanged(bool visible);
  void placeLoadingView(bool visible);

  const std::shared_ptr<View> contentView_;
  std::shared_ptr<View> loadingView_;
  std::shared_ptr<ScriptViewHost> host_;
  std::function<void()> firstContentObserver_;
  // Declared last: its bridge calls back into the members above.
  std::unique_ptr<bridge::RootView> root_;
};

}  // namespace ui
