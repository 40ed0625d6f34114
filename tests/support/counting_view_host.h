#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/bridge/script_driver.h"
#include "platform/bridge/ui_manager.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"

namespace ui {

// A script view host that counts the batches it finished, so a test can run
// one "UIManager" call through to the end of its batch on main.
class CountingViewHost : public ScriptViewHost {
 public:
  using ScriptViewHost::ScriptViewHost;
  void didFinishBatch() override {
    ScriptViewHost::didFinishBatch();
    ++batches;
  }
  int batches = 0;
};

// A host over `bridge` (started, with "UIManager") whose root 1 is `root`,
// set as the UI manager's view host.
inline std::shared_ptr<CountingViewHost> BindCountingViewHost(
    const std::shared_ptr<bridge::Bridge>& bridge, std::shared_ptr<View> root) {
  auto host = Make<CountingViewHost>(bridge);
  host->bindRoot(1, std::move(root));
  bridge->moduleAs<bridge::UIManagerModule>("UIManager")->setViewHost(host);
  return host;
}

// Calls `module`'s `method` through `driver` (a batch of its own) and runs
// the main loop until `host` has finished that batch, at most `limit`.
inline ::testing::AssertionResult RunUiCall(bridge::ScriptDriver& driver, CountingViewHost& host,
                                            const std::string& method, const std::string& argsJson,
                                            foundation::Duration limit,
                                            const std::string& module = "UIManager") {
  int before = host.batches;
  if (!driver.callJson(module, method, argsJson)) {
    return ::testing::AssertionFailure() << method << " not called";
  }
  if (!foundation::RunLoop::Main()->runUntil([&] { return host.batches > before; }, limit)) {
    return ::testing::AssertionFailure() << method << " " << argsJson << ": no batch end";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ui
