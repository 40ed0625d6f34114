/*
 * Registers the "CacheManager" bridge module, whose argument-free "clearCache" method empties the
 * shared URL cache when the platform provides one.
 */
#include "app/modules/cache_manager.h"

#include "platform/services/url_cache.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNCacheManager, "CacheManager");

CVNCacheManager::CVNCacheManager() {
  exportMethod("clearCache", {}, [this](const bridge::Arguments&) { clearCache(); });
}

void CVNCacheManager::clearCache() {
  if (auto cache = services::URLCache::Shared()) cache->removeAllCachedResponses();
}

}  // namespace cvn
