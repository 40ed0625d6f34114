#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/user_defaults.h"

// The app-group store the share extension reads: the signed-in user's token
// (in the group's secret store, never in the defaults file), the client's
// super properties and the last selected channel and server (in the group's
// user-defaults suite). A null value removes its key. The strings are the
// script's and the extension's business: stored byte for byte, never parsed.
namespace cvn {

// The application group both the application and its share extension
// belong to (the suite and the secret store's access group).
inline constexpr std::string_view kAppGroupIdentifier = "group.app.corvane.client";

inline constexpr std::string_view kAuthenticationTokenKey = "_authenticationTokenKey";
inline constexpr std::string_view kSuperPropertiesKey = "_superPropertiesKey";
inline constexpr std::string_view kSelectedChannelKey = "_selectedChannelKey";
inline constexpr std::string_view kSelectedGuildKey = "_selectedGuikdKey";

// A fresh suite object on every call, reading the group's file as it is
// now (another process may have changed it).
std::shared_ptr<foundation::UserDefaults> corvane();

// Each waits for another process's writers' lock (up to a minute): call
// them on the store's queue, never on the main thread. setAuthenticationToken
// returns whether the token's change is on the disk whole; a removal that
// is not is kept (SecretStore::set) and no longer served.
bool setAuthenticationToken(const std::optional<std::string>& token,
                            const std::optional<std::string>& superProperties);
void setSelectedChannel(const std::optional<std::string>& channel);
void setSelectedGuild(const std::optional<std::string>& guild);

// The serial queue the store's writes run on, in the order they were asked
// (alive while a task or a caller holds it).
std::shared_ptr<foundation::Queue> AppGroupStoreQueue();
// Posts `task` to that queue.
void onAppGroupStore(std::function<void()> task);
// Asks for a token change on the store's queue and returns at once: from
// now on reads in this process see the token asked for. The write takes the
// newest request (token and super properties together); a logout asked
// before it is carried out even when that newest, a login, cannot be
// written. `done` (on the store's queue) hears the result of the write
// that covered its request.
void requestAuthenticationToken(std::optional<std::string> token,
                                std::optional<std::string> superProperties,
                                std::function<void(bool)> done = nullptr);
// At the end of the process: waits up to `bound` for the store's tasks. A
// logout not yet written (a login asked after it too) is kept beside the
// file first (the next start completes it); when the bound passes, no
// later write of this process runs. False when it passed.
bool FinishAppGroupStoreWrites(std::chrono::milliseconds bound);
// Completes the logouts kept earlier, on the store's queue (at launch).
void completePendingLogouts();

std::optional<std::string> getAuthenticationToken();
std::optional<std::string> getSuperProperties();
std::optional<std::string> getSelectedChannel();
std::optional<std::string> getSelectedGuild();

}  // namespace cvn
