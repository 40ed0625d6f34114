#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace services {

// The crash-reporting service. There is no such service here: the one
// implementation records what it is told. Any thread.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  // Starts reporting with the named kits.
  virtual void start(const std::vector<std::string>& kits) = 0;
  // Fields reports carry about the user ("identifier", "name", "email");
  // none clears one.
  virtual void setUserField(std::string_view field, std::optional<std::string> value) = 0;
  // Asks for a crash to test the reporting; recorded, never carried out.
  virtual void crash() = 0;
  // A failure caught and survived, reported as an exception of that name
  // and reason with the given stack frames (none: no stack).
  virtual void recordCustomException(std::string_view name, std::string_view reason,
                                     const std::vector<std::string>& frames) = 0;

  // The shared instance (a RecordingCrashReporter until one is set); the
  // application installs the one it starts. Any thread.
  static std::shared_ptr<CrashReporter> Shared();
  // nullptr restores a fresh default.
  static void SetShared(std::shared_ptr<CrashReporter> reporter);
};

class RecordingCrashReporter : public CrashReporter {
 public:
  struct Call {
    std::string operation;  // "start", "setUserField", "crash", "recordCustomException"
    foundation::Value detail;
  };

  void start(const std::vector<std::string>& kits) override;
  void setUserField(std::string_view field, std::optional<std::string> value) override;
  void crash() override;
  // Recorded as "recordCustomException" {"name", "reason", "frames"}.
  void recordCustomException(std::string_view name, std::string_view reason,
                             const std::vector<std::string>& frames) override;

  std::vector<Call> calls() const;
  bool started() const;
  // The last value set for `field`, or null (also when set to none).
  foundation::Value userField(std::string_view field) const;

 private:
  void record(std::string operation, foundation::Value detail);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  foundation::Value fields_ = foundation::Value::NewDictionary();
};

}  // namespace services
