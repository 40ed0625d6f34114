#pragma once

#include <memory>
#include <string>

#include "native/uv/threaded_event_loop.h"
#include "voice/audio/device/audio_mode.h"
#include "voice/engine/engine.h"

namespace corvane {

// The handle the voice engine interface owns: the one place the product's
// defaults are filled in (the real connections and local audio channels,
// the default audio device modules). Built and destroyed on the worker
// thread.
class MediaEngine {
 public:
  MediaEngine(const std::shared_ptr<uv::ThreadedEventLoop>& loop, AudioModeType mode,
              const std::string& logFolder, int logLevel,
              media::EngineEnvironment environment = {});

  std::shared_ptr<media::Engine> GetEngine() const { return engine_; }

 private:
  std::shared_ptr<media::Engine> engine_;
};

}  // namespace corvane
