/*
 * Supplies the process-wide crash reporter through a lazily built slot whose default is a
 * RecordingCrashReporter. That reporter turns each call into a named Call with a foundation::Value
 * detail, appended under one mutex. setUserField also keeps the latest value of each field in a
 * dictionary that userField reads back. calls, started and userField read the log or dictionary
 * under the same lock.
 */
#include "platform/services/crash_reporter.h"

#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

foundation::SharedSlot<CrashReporter>& CrashReporterSlot() {
  // Allocated once and never deleted, so Shared still works while statics are being destroyed.
  static auto* slot = new foundation::SharedSlot<CrashReporter>(
      []() -> std::shared_ptr<CrashReporter> { return std::make_shared<RecordingCrashReporter>(); });
  return *slot;
}

// An empty list gives an empty array, so a start with no kits still records an array detail.
foundation::Value StringArray(const std::vector<std::string>& items) {
  foundation::Value list = foundation::Value::NewArray();
  for (const std::string& item : items) list.array()->push_back(item);
  return list;
}

}  // namespace

std::shared_ptr<CrashReporter> CrashReporter::Shared() { return CrashReporterSlot().get(); }

void CrashReporter::SetShared(std::shared_ptr<CrashReporter> reporter) {
  CrashReporterSlot().exchange(std::move(reporter));
}

void RecordingCrashReporter::record(std::string operation, foundation::Value detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({std::move(operation), std::move(detail)});
}

void RecordingCrashReporter::start(const std::vector<std::string>& kits) {
  record("start", StringArray(kits));
}

void RecordingCrashReporter::setUserField(std::string_view field,
                                          std::optional<std::string> value) {
  // A missing value becomes a null Value, so a cleared field reads back exactly like one never
  // set.
  foundation::Value given = value ? foundation::Value(*value) : foundation::Value();
  record("setUserField", foundation::MakeDictionary({{std::string(field), given}}));
  // The log entry and the dictionary write take the lock separately, so another thread may briefly
  // see the call logged before the field changes.
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.dictionary()->set(field, given);
}

void RecordingCrashReporter::crash() { record("crash", foundation::Value()); }

void RecordingCrashReporter::recordCustomException(std::string_view name, std::string_view reason,
                                                   const std::vector<std::string>& frames) {
  record("recordCustomException",
         foundation::MakeDictionary({{"name", name}, {"reason", reason}, {"frames", StringArray(frames)}}));
}

std::vector<RecordingCrashReporter::Call> RecordingCrashReporter::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool RecordingCrashReporter::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Call& call : calls_) {
    // Any "start" entry counts, however many times start was called.
    if (call.operation == "start") return true;
  }
  return false;
}

foundation::Value RecordingCrashReporter::userField(std::string_view field) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_[field];
}

}  // namespace services
