/*
 * Backs the "AppStoreManager" bridge module. Its one script method checks the system version and
 * then hands the store's review prompt to the main queue.
 */
#include "app/modules/app_store_manager.h"

#include "platform/services/store_review.h"
#include "platform/ui/device.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNAppStoreManager, "AppStoreManager");

CVNAppStoreManager::CVNAppStoreManager() {
  exportMethod("requestReview", {}, [this](const bridge::Arguments&) { requestReview(); });
}

// Reads up to two dot-separated numbers, stopping at a second dot or any non-digit. "10.3.1" gives
// 10.3, "11" gives 11.0 and "" gives 0.0. A part stops growing once it reaches 100000.
bool CVNAppStoreManager::VersionAtLeast(std::string_view version, int major, int minor) {
  int parts[2] = {0, 0};
  size_t part = 0;
  for (char c : version) {
    if (c == '.') {
      if (++part == 2) break;
    } else if (c >= '0' && c <= '9' && parts[part] < 100000) {
      parts[part] = parts[part] * 10 + (c - '0');
    } else {
      break;
    }
  }
  return parts[0] != major ? parts[0] > major : parts[1] >= minor;
}

void CVNAppStoreManager::requestReview() {
  if (!VersionAtLeast(ui::Device::Current().record().systemVersion, 10, 3)) return;
  // The review prompt is a UI call: it belongs on the main thread.
  foundation::Queue::Main()->async([] { services::StoreReview::Shared()->requestReview(); });
}

}  // namespace cvn
