#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "CacheManager": "clearCache" empties the shared URL cache (answers only;
// no files, images or cookies).
class CVNCacheManager : public bridge::Module {
 public:
  CVNCacheManager();
  void clearCache();
};

}  // namespace cvn
