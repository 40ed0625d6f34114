#pragma once

#include <cstdint>
#include <string>

#include "src/media/user.h"

namespace corvane::media {

// Another participant of a media connection, known by its user id and its
// audio, video and retransmission sources. Worker loop only.
class RemoteUser : public User {
 public:
  RemoteUser(Connection* connection, std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
             uint32_t rtxSsrc);
  ~RemoteUser() override;
};

}  // namespace corvane::media
