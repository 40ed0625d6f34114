#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/module.h"

namespace cvn {

// Reads an options entry that should be an array of strings: strings kept
// in order, other elements dropped; absent or not an array: nullopt (a
// present one of the wrong kind is logged under `what`).
std::optional<std::vector<std::string>> ComposerStrings(const foundation::Value& options,
                                                        std::string_view key, std::string_view what);
// The same for a string entry.
std::optional<std::string> ComposerString(const foundation::Value& options, std::string_view key,
                                          std::string_view what);

// "MailManager": hands a prepared mail to the mail composer, presented from
// the key window's root view controller. The outcome is not reported.
// Main queue.
class CVNMailManager : public bridge::Module {
 public:
  CVNMailManager();
  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }

  // ["notAvailable"] at once when mail cannot be sent; otherwise never.
  void compose(const foundation::Value& options, const bridge::Callback& callback);
};

}  // namespace cvn
