#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge/module.h"
#include "platform/bridge/script_driver.h"
#include "platform/bridge/script_runtime.h"
#include "platform/bridge/ui_manager.h"
#include "platform/ui/script/script_view_host.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/counting_view_host.h"

namespace cvn {

// The chat's script views as the script makes them: a bridge with the UI
// manager and the chat view managers, a host bound to root 1 over the key
// window, and a script driver that records the direct events.
class ChatScriptViewFixture : public ChatFixture {
 protected:
  static constexpr int64_t kRoot = 1;
  static constexpr foundation::Duration kLimit = std::chrono::seconds(20);

  void SetUp() override {
    root_->setFrame(window_->bounds());
    window_->addSubview(root_);
    std::vector<std::string> modules = {"UIManager", "ViewManager", "CVNChatInputManager", "CVNEmojiPickerManager"};
    modules.insert(modules.end(), extraModules_.begin(), extraModules_.end());
    bridge_ = bridge::Bridge::Create({"", foundation::Value(), modules});
    bridge_->start();
    host_ = ui::BindCountingViewHost(bridge_, root_);
    if (withDriver_) driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    RunPending();
  }

  // One call of `module` (a batch of its own), run through to the batch's end.
  void Call(const std::string& module, const std::string& method, const std::string& argsJson) {
    ASSERT_TRUE(ui::RunUiCall(*driver_, *host_, method, argsJson, kLimit, module));
  }
  void Ui(const std::string& method, const std::string& argsJson) { Call("UIManager", method, argsJson); }
  // A script view of `className` under the root.
  template <class T>
  std::shared_ptr<T> Create(int64_t tag, const std::string& className, const std::string& propsJson) {
    // Appended, not "[" + ...: GCC 12 takes that in a template for an
    // overlapping copy (-Wrestrict, a false positive).
    const std::string id = std::to_string(tag);
    std::string args = "[";
    args += id + ", \"" + className + "\", 1, " + propsJson + "]";
    Ui("createView", args);
    args = "[1, null, null, [";
    args += id + "], [999], null]";
    Ui("manageChildren", args);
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
  std::shared_ptr<ui::CountingViewHost> host_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

// What a test bundle reports through NativeModules.ChatScriptRecorder.record,
// in order (the module is registered in script_recorder.cc).
class ChatScriptRecorder : public bridge::Module {
 public:
  ChatScriptRecorder() {
    exportMethod("record", {bridge::Arg::kAny}, [](const bridge::Arguments& a) {
      std::lock_guard lock(mutex_);
      entries_.push_back(a[0]);
    });
  }
  static std::vector<foundation::Value> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  static void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<foundation::Value> entries_;
};

// The chat's script views driven by a real script runtime: a bundle makes
// the views and reports through ChatScriptRecorder.
class ChatScriptBundleFixture : public ChatScriptViewFixture {
 protected:
  ChatScriptBundleFixture() {
    withDriver_ = false;
    extraModules_ = {"ChatScriptRecorder"};
    ChatScriptRecorder::Clear();
  }
  void TearDown() override {
    if (runtime_) runtime_->invalidate();
    ChatScriptViewFixture::TearDown();
  }
  // Starts the runtime and evaluates `source` in it.
  void RunBundle(const char* source, const char* name) {
    runtime_ = bridge::ScriptRuntime::Start(bridge_);
    runtime_->evaluate(source, name);
  }
  // Waits until an entry with `key` was recorded; returns the LAST such
  // entry (null when none came within the limit).
  foundation::Value WaitFor(const char* key) {
    foundation::Value found;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const foundation::Value& entry : ChatScriptRecorder::Entries()) {
            if (entry.dictionary() && entry.dictionary()->contains(key)) found = entry;
          }
          return !found.isNull();
        },
        kLimit);
    return found;
  }

  std::shared_ptr<bridge::ScriptRuntime> runtime_;
};

}  // namespace cvn
