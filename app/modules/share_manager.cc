#include "app/modules/share_manager.h"

#include "app/modules/user_defaults.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNShareManager, "ShareManager");

CVNShareManager::CVNShareManager() {
  exportMethod("setAuthenticationToken", {bridge::Arg::kString, bridge::Arg::kString},
               [](const bridge::Arguments& a) { setAuthenticationToken(a.string(0), a.string(1)); });
  markCarriesSecrets("setAuthenticationToken");
  exportMethod("setSelectedChannel", {bridge::Arg::kString, bridge::Arg::kString},
               [](const bridge::Arguments& a) {
                 setSelectedChannel(a.string(0));
                 setSelectedGuild(a.string(1));
               });
}

}  // namespace cvn
