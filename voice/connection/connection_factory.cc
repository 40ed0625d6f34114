#include "voice/connection/connection_factory.h"

#include "voice/connection/connection.h"
#include "voice/connection/local_user.h"

namespace corvane::media {
namespace {

class MediaEngineFactory : public EngineFactory {
 public:
  std::shared_ptr<EngineConnection> CreateConnection(Engine* engine, uv_loop_t* loop) override {
    return std::make_shared<Connection>(engine, loop);
  }
  std::unique_ptr<EngineAudioChannel> CreateLocalAudioChannel(Engine* engine, uv_loop_t* loop,
                                                              bool playback) override {
    return std::make_unique<LocalAudioChannel>(engine, loop, playback);
  }
};

}  // namespace

std::shared_ptr<EngineFactory> MakeMediaEngineFactory() {
  return std::make_shared<MediaEngineFactory>();
}

}  // namespace corvane::media
