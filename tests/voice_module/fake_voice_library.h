#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "voice_module/voice_library.h"

namespace cvn::testing {

// What the fake library saw, shared by the engine and its connections so one
// list shows their order. Callbacks are kept for the test to run.
struct FakeLibraryState {
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<corvane::media::DeviceDescription> inputs;
  std::vector<corvane::media::DeviceDescription> outputs;
  std::vector<corvane::media::VideoInputDeviceDescription> cameras;
  std::vector<std::string> codecs{"VP8", "H264"};
  std::string stats = "{\"transport\":{\"ping\":12}}\n";
  corvane::Corvane::DevicesCallback devicesChanged;
  std::vector<corvane::voice::Connection::ConnectCallback> connectCallbacks;
  std::vector<corvane::TransportOptions> firstOptions;
  std::vector<corvane::TransportOptions> options;  // SetTransportOptions, in order
  std::vector<VoiceConnectionHandle::VideoCallback> videoCallbacks;
  std::vector<corvane::media::VideoFrameCallback> sinks;
  // The sink bound to each stream id now, as the engine keeps them.
  std::map<std::string, corvane::media::VideoFrameCallback> sinkByStream;
  corvane::Corvane::LevelCallback level;
  // Run on a thread of its own inside CreateVoiceConnection, which waits for
  // it as the real one waits for the worker.
  std::function<void()> duringCreate;
  int librariesAlive = 0;
  int connectionsAlive = 0;
  // "connection released" and "engine released", in the order they happened.
  std::vector<std::string> releases;

  void Add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Calls the sink bound to `streamId`, as the engine delivers a frame;
  // false when none is bound.
  bool Deliver(const std::string& streamId, const corvane::media::VideoFrameI420& frame) {
    corvane::media::VideoFrameCallback sink;
    {
      std::lock_guard lock(mutex);
      auto it = sinkByStream.find(streamId);
      if (it == sinkByStream.end()) return false;
      sink = it->second;
    }
    return sink(frame);
  }
  void ClearCalls() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
};

// Installs a factory making fake libraries over `state` while it lives.
class FakeVoiceLibraryScope {
 public:
  explicit FakeVoiceLibraryScope(std::shared_ptr<FakeLibraryState> state);
  ~FakeVoiceLibraryScope();
};

std::unique_ptr<VoiceLibrary> MakeFakeVoiceLibrary(std::shared_ptr<FakeLibraryState> state);

corvane::media::DeviceDescription Device(const std::string& name, const std::string& guid,
                                         int index);

}  // namespace cvn::testing
