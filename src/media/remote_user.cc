/*
 * Passes a remote user's id and sources straight to User; adds no state.
 */
#include "src/media/remote_user.h"

namespace corvane::media {

RemoteUser::RemoteUser(Connection* connection, std::string userId, uint32_t audioSsrc,
                       uint32_t videoSsrc, uint32_t rtxSsrc)
    : User(connection, std::move(userId), audioSsrc, videoSsrc, rtxSsrc) {}

RemoteUser::~RemoteUser() = default;

}  // namespace corvane::media
