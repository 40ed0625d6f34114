/*
 * Keeps one process-wide optional identifier behind a mutex; the getter reports it, or kZeroUuid
 * when unset, and the test setter replaces or clears it.
 */
#include "platform/services/advertising_identifier.h"

#include <mutex>

namespace services {
namespace {

std::mutex& IdentifierMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& Identifier() {
  static std::optional<std::string> identifier;
  return identifier;
}

}  // namespace

std::string AdvertisingIdentifier() {
  std::lock_guard<std::mutex> lock(IdentifierMutex());
  // Clearing with nullopt makes later reads return kZeroUuid again.
  return Identifier().value_or(kZeroUuid);
}

void SetAdvertisingIdentifierForTesting(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> lock(IdentifierMutex());
  Identifier() = std::move(identifier);
}

}  // namespace services
