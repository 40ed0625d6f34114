#include "app/modules/share_manager.h"

#include "app/modules/user_defaults.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNShareManager, "ShareManager");

CVNShareManager::CVNShareManager() {
  // The writes run on the store's queue: another process holding the
  // writers' lock never stops the main thread. An optional callback hears
  // whether the token's change reached the disk whole ([true] or [false]).
  exportMethod("setAuthenticationToken",
               {bridge::Arg::kString, bridge::Arg::kString, bridge::Arg::kCallback},
               [](const bridge::Arguments& a) {
                 bridge::Callback callback = a.callback(2);
                 requestAuthenticationToken(a.string(0), a.string(1), [callback](bool stored) {
                   if (callback) callback({foundation::Value(stored)});
                 });
               });
  markCarriesSecrets("setAuthenticationToken");
  exportMethod("setSelectedChannel", {bridge::Arg::kString, bridge::Arg::kString},
               [](const bridge::Arguments& a) {
                 onAppGroupStore([channel = a.string(0), guild = a.string(1)] {
                   setSelectedChannel(channel);
                   setSelectedGuild(guild);
                 });
               });
}

}  // namespace cvn
