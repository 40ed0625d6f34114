/*
 * Fills in whichever environment factories were left empty, then builds the audio subsystem from
 * the mode and device factory, and the shared media::Engine from the subsystem and the
 * environment.
 */
#include "voice/media_engine.h"

#include <utility>

#include "voice/connection/connection_factory.h"

namespace corvane {

MediaEngine::MediaEngine(const std::shared_ptr<uv::ThreadedEventLoop>& loop, AudioModeType mode,
                         const std::string& logFolder, int logLevel,
                         media::EngineEnvironment environment) {
  if (!environment.factory)
    environment.factory = media::MakeConnectionFactory();
  // The device factory is copied out, then defaulted and moved into the subsystem, while
  // environment keeps its own copy for the Engine.
  media::AudioDeviceModuleFactory createAudioDevice = environment.createAudioDevice;
  if (!createAudioDevice) {
    createAudioDevice = media::MakeAudioDeviceModuleFactory();
  }
  auto subsystem = std::make_unique<media::AudioSubsystem>(mode, std::move(createAudioDevice));
  engine_ = std::make_shared<media::Engine>(loop, std::move(subsystem), logFolder, logLevel,
                                            std::move(environment));
}

}  // namespace corvane
