#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

#include "native/core/options.h"
#include "native/core/transport_options.h"

namespace webrtc {
class Call;
}

namespace corvane::media {

class ConnectionTransport;
class Engine;
class InputMode;
class LocalUser;
class VideoDecoderFactoryList;
class VideoEncoderFactoryList;

// What a user may ask of the connection that owns it: the call its streams
// live in, the shared pieces they are built from, and where it reports.
// The connection implements it and outlives its users. Worker loop only.
class UserHost {
 public:
  virtual webrtc::Call* GetCall() const = 0;
  virtual Engine* GetEngine() const = 0;
  virtual uv_loop_t* GetLoop() const = 0;
  virtual InputMode* GetInputMode() const = 0;
  virtual LocalUser* GetLocalUser() const = 0;
  // What the users' transports wrap.
  virtual std::shared_ptr<ConnectionTransport> GetTransport() const = 0;
  // The connection's codec options, a new user's first copy.
  virtual const CodecOptions& GetCodecOptions() const = 0;
  virtual VideoEncoderFactoryList& GetVideoEncoderFactory() = 0;
  virtual VideoDecoderFactoryList& GetVideoDecoderFactory() = 0;
  // The connection's clock (nanoseconds).
  virtual int64_t Now() const = 0;

  virtual void NotifySpeaking(const std::string& userId, SpeakingFlags flags, bool priority) = 0;
  virtual void NotifyVideo(const std::string& userId, uint32_t ssrc,
                           const std::string& streamId) = 0;
  // Adds or removes an audio source of the priority speakers.
  virtual void SetPrioritySpeaking(uint32_t ssrc, bool priority) = 0;

 protected:
  ~UserHost() = default;
};

}  // namespace corvane::media
