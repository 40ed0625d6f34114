/*
 * Builds the local user's audio transport around the connection's transport, seeded with a random
 * 16-bit value from the engine, and keeps the connection's own transport for video.
 */
#include "src/media/local_user.h"

#include "src/media/connection.h"
#include "src/media/engine/engine.h"

namespace corvane::media {

LocalUser::LocalUser(Connection* connection, std::string userId, uint32_t audioSsrc,
                     uint32_t videoSsrc, uint32_t rtxSsrc)
    : User(connection, std::move(userId), audioSsrc, videoSsrc, rtxSsrc),
      transport_(std::make_shared<LocalUserTransport>(connection->GetTransport(),
                                                      connection->GetEngine()->RandomUint16())),
      connectionTransport_(connection->GetTransport()) {}

LocalUser::~LocalUser() = default;

void LocalUser::SetVadLeading(int64_t holdBack) {
  // Only the audio transport holds packets back; video is unaffected.
  transport_->SetHoldBack(holdBack);
}

}  // namespace corvane::media
