/*
 * Builds the "InfoDictionaryManager" bridge module's constant dictionary from bundle information,
 * the bundle updater's manifest ETag, the advertising and vendor identifiers, a release channel
 * and the stored launch time. Missing bundle strings become "" through InfoString, so the script
 * always receives a string for each bundle key.
 */
#include "app/info_dictionary_manager.h"

#include <cmath>
#include <mutex>

#include "app/app_delegate.h"
#include "app/updater/bundle_updater.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/advertising_identifier.h"
#include "platform/ui/device.h"

namespace cvn {

using foundation::Value;

CORVANE_REGISTER_MODULE(CVNInfoDictionaryManager, "InfoDictionaryManager");

namespace {

std::string InfoString(std::string_view key) {
  return foundation::Bundle::Main().infoValue(key).toString().value_or("");
}

}  // namespace

// Non-finite stored values also give 0; otherwise, for example, 12.3456 seconds becomes 12345.
double CVNInfoDictionaryManager::AppOpenedTimestamp() {
  std::optional<double> seconds =
      foundation::UserDefaults::Standard()->doubleValue(kAppOpenedTimestampKey);
  if (!seconds || !std::isfinite(*seconds)) return 0.0;
  return std::floor(*seconds * 1000.0);
}

// An absent or empty receipt name counts as "receipt"; only "sandboxReceipt" gives "qvt", and
// every other name gives "stable".
std::string CVNInfoDictionaryManager::ReleaseChannel() {
  std::string receipt = InfoString(kInfoStoreReceiptName);
  if (receipt.empty()) receipt = kDefaultStoreReceiptName;
  return receipt == kSandboxReceiptName ? "qvt" : "stable";
}

// The mutex keeps two first calls from each storing a different identifier. Once stored, the value
// is returned unchanged. An empty device identifier is returned but not stored, so the next call
// asks the device again.
std::string CVNInfoDictionaryManager::VendorIdentifier() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto defaults = foundation::UserDefaults::Standard();
  if (std::optional<std::string> stored = defaults->string(kVendorIdentifierKey)) return *stored;
  std::string made = ui::Device::Current().record().identifierForVendor;
  // At bridge start, on main: another process's lock is not waited for.
  if (!made.empty()) defaults->setWithoutWaiting(kVendorIdentifierKey, made);
  return made;
}

Value CVNInfoDictionaryManager::constantsToExport() {
  return foundation::MakeDictionary({
      {"Identifier", InfoString(foundation::kInfoIdentifier)},
      {"Version", InfoString(foundation::kInfoShortVersion)},
      {"Build", InfoString(foundation::kInfoVersion)},
      {"Manifest", CVNBundleUpdater::manifestETag()},
      {"DeviceAdvertiserID", services::AdvertisingIdentifier()},
      {"DeviceVendorID", VendorIdentifier()},
      {"ReleaseChannel", ReleaseChannel()},
      {"AppOpenedTimestamp", AppOpenedTimestamp()},
  });
}

}  // namespace cvn
