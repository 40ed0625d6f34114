#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/media/connection_transport.h"
#include "src/media/local_user_transport.h"
#include "src/media/user.h"

namespace corvane::media {

// The sending side of a media connection. Owns the transport that shapes
// its outgoing audio. Worker loop only.
class LocalUser : public User {
 public:
  LocalUser(Connection* connection, std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
            uint32_t rtxSsrc);
  ~LocalUser() override;

  // Remote audio is counted and dropped while deafened.
  void SetSelfDeafen(bool deafen) { deafened_ = deafen; }
  bool IsSelfDeafened() const { return deafened_; }
  // The voice-activity lead: how many outgoing audio packets are held back.
  void SetVadLeading(int64_t holdBack);

  LocalUserTransport* GetTransport() const { return transport_.get(); }

 private:
  // The audio send stream's transport, wrapping the connection's.
  const std::shared_ptr<LocalUserTransport> transport_;
  // The video send stream's transport.
  const std::shared_ptr<ConnectionTransport> connectionTransport_;
  bool deafened_ = false;
};

}  // namespace corvane::media
