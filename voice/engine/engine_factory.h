#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rtc_base/third_party/sigslot/sigslot.h"

namespace corvane::media {

class Engine;

// What the engine needs of a media connection. The connection keeps the plain
// engine pointer it was made with for its whole life; it is destroyed on the
// worker loop.
class EngineConnection {
 public:
  virtual ~EngineConnection() = default;

  // Creates the connection's local user; called once, right after creation.
  virtual void CreateLocalUser(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
                               uint32_t rtxSsrc) = 0;

  // Emitted exactly once by the connection's destructor.
  sigslot::signal0<sigslot::single_threaded> SignalDestroyed;
};

// An engine-owned audio loop without network. While it exists it is a
// registered audio sender of the engine (so the microphone runs).
class EngineAudioChannel {
 public:
  virtual ~EngineAudioChannel() = default;
};

// Makes the engine's connections and local audio channels. Worker loop.
class EngineFactory {
 public:
  virtual ~EngineFactory() = default;

  // Made with std::make_shared.
  virtual std::shared_ptr<EngineConnection> CreateConnection(Engine* engine, uv_loop_t* loop) = 0;
  virtual std::unique_ptr<EngineAudioChannel> CreateLocalAudioChannel(Engine* engine,
                                                                      uv_loop_t* loop,
                                                                      bool playback) = 0;
};

}  // namespace corvane::media
