/*
 * Gives module tests a running bridge with the listed modules, a C++ script driver, and a fresh
 * temporary folder installed as the file manager's temporary directory. Each test calls
 * StartBridge first; Call then starts a promise method and runs the main loop until the driver has
 * recorded a resolve or reject for that id. TearDown copes with a bridge that was never started:
 * it invalidates only an existing bridge, and it restores and deletes the temporary folder only
 * when one was made.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/run_loop.h"

namespace cvn::testing {

using namespace std::chrono_literals;

// A bridge with the given modules, the C++ script driver, and a private
// temporary folder; helpers call a promise method and wait for its end.
class PromiseDriverFixture : public ::testing::Test {
 protected:
  static constexpr foundation::Duration kLimit = 20s;

  void StartBridge(std::vector<std::string> modules) {
    char pattern[] = "/tmp/corvane-modules-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    // The previous temporary directory is saved before being replaced, so TearDown can put it
    // back.
    savedTemp_ = foundation::FileManager::Default().temporaryDirectory();
    foundation::FileManager::Default().setTemporaryDirectory(temp_);
    bridge_ = bridge::Bridge::Create({"", foundation::Value(), std::move(modules)});
    bridge_->start();
    driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    // bridge_ is null when StartBridge was never called or failed before creating it.
    if (bridge_) {
      bridge_->invalidate();
      EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    }
    // Main-loop work left over from invalidation runs before the folder is deleted.
    foundation::RunLoop::Main()->runPending();
    // An empty temp_ means mkdtemp failed or StartBridge never ran; the saved directory was never
    // replaced, so there is nothing to restore.
    if (!temp_.empty()) {
      foundation::FileManager::Default().setTemporaryDirectory(savedTemp_);
      std::filesystem::remove_all(temp_);
    }
  }

  // The record settling the promise `id`, or a record of kind kCallback
  // with payload "timeout".
  bridge::ScriptDriver::Record WaitForPromise(int64_t id) {
    // The value returned when nothing settles in time. Its kind, kCallback, can never match
    // Resolved, and its payload is "timeout".
    bridge::ScriptDriver::Record found{bridge::ScriptDriver::Record::Kind::kCallback, id, "", "",
                                       foundation::Value("timeout")};
    // The driver's records are scanned again on each main-loop pass, for up to kLimit; records for
    // this id of any other kind are skipped.
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const auto& record : driver_->records()) {
            if (record.id == id && (record.kind == bridge::ScriptDriver::Record::Kind::kResolve ||
                                    record.kind == bridge::ScriptDriver::Record::Kind::kReject)) {
              found = record;
              return true;
            }
          }
          return false;
        },
        kLimit);
    return found;
  }
  bridge::ScriptDriver::Record Call(const std::string& module, const std::string& method,
                                    foundation::Value args) {
    return WaitForPromise(driver_->callWithPromise(module, method, std::move(args)));
  }
  static bool Resolved(const bridge::ScriptDriver::Record& r) {
    return r.kind == bridge::ScriptDriver::Record::Kind::kResolve;
  }
  // "code: message" of a rejection, "resolved" otherwise.
  static std::string Rejection(const bridge::ScriptDriver::Record& r) {
    if (r.kind != bridge::ScriptDriver::Record::Kind::kReject) return "resolved";
    // A missing code or message shows as "?".
    return r.payload["code"].toString().value_or("?") + ": " +
           r.payload["message"].toString().value_or("?");
  }

  std::filesystem::path temp_;
  std::filesystem::path savedTemp_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

}  // namespace cvn::testing
