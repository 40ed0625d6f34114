#pragma once

#include <string_view>

#include "platform/bridge/module.h"

namespace cvn {

// Information keys read by "InfoDictionaryManager" beyond the bundle's own:
// the store receipt's file name ("sandboxReceipt" for a test edition).
inline constexpr std::string_view kInfoStoreReceiptName = "StoreReceiptName";
inline constexpr std::string_view kDefaultStoreReceiptName = "receipt";
inline constexpr std::string_view kSandboxReceiptName = "sandboxReceipt";
// Standard-defaults key of the vendor identifier, made once per installation.
inline constexpr std::string_view kVendorIdentifierKey = "CVNIdentifierForVendor";

// "InfoDictionaryManager": the application's identity, version, applied
// bundle manifest, device identifiers, release channel and launch time as
// constants. Absent values report "".
class CVNInfoDictionaryManager : public bridge::Module {
 public:
  foundation::Value constantsToExport() override;

  // floor(seconds x 1000) of the stored launch time, 0 when never written.
  static double AppOpenedTimestamp();
  static std::string ReleaseChannel();
  // The standard defaults' vendor identifier; the device's is stored there
  // the first time.
  static std::string VendorIdentifier();
};

}  // namespace cvn
