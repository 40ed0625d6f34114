/*
 * Hands the engine a factory that builds each connection as a shared Connection and each local
 * audio channel as a uniquely owned LocalAudioChannel, both from the engine and libuv loop passed
 * in.
 */
#include "voice/connection/connection_factory.h"

#include "voice/connection/connection.h"
#include "voice/connection/local_audio_channel.h"

namespace corvane::media {
namespace {

class ConnectionFactory : public EngineFactory {
 public:
  std::shared_ptr<EngineConnection> CreateConnection(Engine* engine, uv_loop_t* loop) override {
    return std::make_shared<Connection>(engine, loop);
  }
  std::unique_ptr<EngineAudioChannel> CreateLocalAudioChannel(Engine* engine, uv_loop_t* loop,
                                                              bool playback) override {
    // `playback` is passed through unchanged; the channel decides what that flag does.
    return std::make_unique<LocalAudioChannel>(engine, loop, playback);
  }
};

}  // namespace

std::shared_ptr<EngineFactory> MakeConnectionFactory() {
  return std::make_shared<ConnectionFactory>();
}

}  // namespace corvane::media
