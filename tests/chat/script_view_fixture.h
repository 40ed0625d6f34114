#pragma once

#include <string>
#include <vector>

#include "chat_test_support.h"
#include "platform/bridge/script_driver.h"
#include "platform/bridge/ui_manager.h"
#include "platform/ui/script/script_view_host.h"

namespace cvn {

// The chat's script views as the script makes them: a bridge with the UI
// manager and the chat view managers, a host bound to root 1 over the key
// window, and a script driver that records the direct events.
class ChatScriptViewFixture : public ChatFixture {
 protected:
  static constexpr int64_t kRoot = 1;
  static constexpr foundation::Duration kLimit = std::chrono::seconds(20);

  class CountingHost : public ui::ScriptViewHost {
   public:
    using ui::ScriptViewHost::ScriptViewHost;
    void didFinishBatch() override {
      ui::ScriptViewHost::didFinishBatch();
      ++batches;
    }
    int batches = 0;
  };

  void SetUp() override {
    root_->setFrame(window_->bounds());
    window_->addSubview(root_);
    std::vector<std::string> modules = {"UIManager", "ViewManager", "CVNChatInputManager", "CVNEmojiPickerManager"};
    modules.insert(modules.end(), extraModules_.begin(), extraModules_.end());
    bridge_ = bridge::Bridge::Create({"", foundation::Value(), modules});
    bridge_->start();
    host_ = ui::Make<CountingHost>(bridge_);
    host_->bindRoot(kRoot, root_);
    bridge_->moduleAs<bridge::UIManagerModule>("UIManager")->setViewHost(host_);
    if (withDriver_) driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    RunPending();
  }

  // One call of `module` (a batch of its own), run through to the batch's end.
  void Call(const std::string& module, const std::string& method, const std::string& argsJson) {
    int before = host_->batches;
    ASSERT_TRUE(driver_->callJson(module, method, argsJson)) << method;
    ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return host_->batches > before; }, kLimit))
        << method << " " << argsJson;
  }
  void Ui(const std::string& method, const std::string& argsJson) { Call("UIManager", method, argsJson); }
  // A script view of `className` under the root.
  template <class T>
  std::shared_ptr<T> Create(int64_t tag, const std::string& className, const std::string& propsJson) {
    Ui("createView", "[" + std::to_string(tag) + ", \"" + className + "\", 1, " + propsJson + "]");
    Ui("manageChildren", "[1, null, null, [" + std::to_string(tag) + "], [999], null]");
    return std::dynamic_pointer_cast<T>(host_->viewForTag(tag));
  }
  // The payloads of the view events `name` sent so far (of `tag`, when not 0).
  std::vector<foundation::Value> Events(const std::string& name, int64_t tag = 0) {
    std::vector<foundation::Value> found;
    for (const bridge::ScriptDriver::Record& r : driver_->records()) {
      if (r.kind == bridge::ScriptDriver::Record::Kind::kViewEvent && r.name == name && (!tag || r.id == tag)) {
        found.push_back(r.payload);
      }
    }
    return found;
  }
  // Waits until `count` events `name` came; returns them.
  std::vector<foundation::Value> WaitForEvents(const std::string& name, size_t count, int64_t tag = 0) {
    foundation::RunLoop::Main()->runUntil([&] { return Events(name, tag).size() >= count; }, kLimit);
    return Events(name, tag);
  }
  // A promise call's settlement: the record, or none within the limit.
  std::optional<bridge::ScriptDriver::Record> CallPromise(const std::string& module, const std::string& method,
                                                          const std::string& argsJson) {
    int64_t id = driver_->callWithPromise(module, method, Json(argsJson));
    std::optional<bridge::ScriptDriver::Record> found;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const auto& r : driver_->records()) {
            if (r.id == id && (r.kind == bridge::ScriptDriver::Record::Kind::kResolve ||
                               r.kind == bridge::ScriptDriver::Record::Kind::kReject)) {
              found = r;
            }
          }
          return found.has_value();
        },
        kLimit);
    return found;
  }

  // Set in a subclass's constructor: a real script runtime instead of the
  // driver, and modules of its own.
  bool withDriver_ = true;
  std::vector<std::string> extraModules_;
  std::shared_ptr<ui::View> root_ = ui::Make<ui::View>();
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<CountingHost> host_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

}  // namespace cvn
