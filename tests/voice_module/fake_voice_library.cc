/*
 * A voice library for tests in which each call on the library or its connections appends a text
 * line to a shared FakeLibraryState, while callbacks, options and sinks are stored there for the
 * test to inspect or invoke later. The library and every connection it creates hold the same
 * shared_ptr to that state, and live counters in it let the library's destructor record whether
 * connections outlived it. Queries answer at once on the caller's thread from state fields copied
 * under the mutex. FakeVoiceLibraryScope installs a factory that builds such libraries over the
 * state for as long as the scope lives.
 */
#include "tests/voice_module/fake_voice_library.h"

#include <cstring>
#include <thread>

namespace cvn::testing {
namespace {

std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  // Parts are separated by single spaces with none in front: {"a", "b"} gives "a b"; a leading
  // empty part adds nothing.
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

class FakeConnection final : public VoiceConnectionHandle {
 public:
  FakeConnection(std::shared_ptr<FakeLibraryState> s, std::string user) : s_(s), user_(user) {
    std::lock_guard lock(s_->mutex);
    // The counter lets the library's destructor tell whether connections are still alive.
    ++s_->connectionsAlive;
  }
  ~FakeConnection() override {
    // The release line goes to the call log first, then the counter drops and "connection
    // released" is appended to releases, so releases shows its order against "engine released".
    s_->Add("release " + user_);
    std::lock_guard lock(s_->mutex);
    --s_->connectionsAlive;
    s_->releases.push_back("connection released");
  }
  void MergeUsers(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc, uint32_t rtxSsrc,
                  bool mute, float volume) override {
    s_->Add(Join({"MergeUsers", userId, std::to_string(audioSsrc), std::to_string(videoSsrc),
                  std::to_string(rtxSsrc), mute ? "true" : "false", std::to_string(volume)}));
  }
  void DestroyUser(std::string userId) override { s_->Add("DestroyUser " + userId); }
  void GetEncryptionModes(EncryptionModesCallback callback) override {
    s_->Add("GetEncryptionModes");
    // The answer comes synchronously on the calling thread with a fixed list.
    callback({"aead_aes256_gcm", "xsalsa20_poly1305"});
  }
  void SetLocalPan(std::string userId, float left, float right) override {
    s_->Add(Join({"SetLocalPan", userId, std::to_string(left), std::to_string(right)}));
  }
  void SetLocalVolume(std::string userId, float volume) override {
    s_->Add(Join({"SetLocalVolume", userId, std::to_string(volume)}));
  }
  void SetLocalMute(std::string userId, bool muted) override {
    s_->Add(Join({"SetLocalMute", userId, muted ? "true" : "false"}));
  }
  void SetTransportOptions(const corvane::TransportOptions& options) override {
    s_->Add("SetTransportOptions");
    std::lock_guard lock(s_->mutex);
    s_->options.push_back(options);
  }
  void SetPTTActive(bool active, bool priority) override {
    s_->Add(Join({"SetPTTActive", active ? "true" : "false", priority ? "true" : "false"}));
  }
  void SetVideoBroadcast(bool broadcasting) override {
    s_->Add(Join({"SetVideoBroadcast", broadcasting ? "true" : "false"}));
  }
  void SetVideoCallback(VideoCallback callback) override {
    s_->Add("SetVideoCallback");
    std::lock_guard lock(s_->mutex);
    s_->videoCallbacks.push_back(std::move(callback));
  }
  void GetStats(StatsCallback callback, int filter) override {
    s_->Add("GetStats " + std::to_string(filter));
    std::string stats;
    {
      std::lock_guard lock(s_->mutex);
      stats = s_->stats;
    }
    // The callback runs after the lock is released, so a callback that locks the same
    // non-recursive mutex does not deadlock.
    callback(stats);
  }

 private:
  std::shared_ptr<FakeLibraryState> s_;
  std::string user_;
};

class FakeLibrary final : public VoiceLibrary {
 public:
  explicit FakeLibrary(std::shared_ptr<FakeLibraryState> s) : s_(std::move(s)) {
    s_->Add("Corvane");
    std::lock_guard lock(s_->mutex);
    ++s_->librariesAlive;
  }
  ~FakeLibrary() override {
    s_->Add("~Corvane");
    std::lock_guard lock(s_->mutex);
    --s_->librariesAlive;
    // The text depends on connectionsAlive at this moment: if any FakeConnection still exists,
    // "engine released with connections" is recorded.
    s_->releases.push_back(s_->connectionsAlive == 0 ? "engine released"
                                                     : "engine released with connections");
  }

  std::shared_ptr<VoiceConnectionHandle> CreateVoiceConnection(
      uint32_t ssrc, std::string userId, std::string serverIp, uint16_t port,
      corvane::voice::Connection::ConnectCallback callback,
      corvane::TransportOptions firstOptions,
      VoiceConnectionHandle::VideoCallback firstVideoCallback) override {
    s_->Add(Join({"CreateVoiceConnection", std::to_string(ssrc), userId, serverIp,
                  std::to_string(port)}));
    std::function<void()> during;
    {
      std::lock_guard lock(s_->mutex);
      s_->connectCallbacks.push_back(std::move(callback));
      s_->firstOptions.push_back(std::move(firstOptions));
      // An empty first video callback is not stored; a non-empty one joins the same list that
      // SetVideoCallback appends to.
      if (firstVideoCallback) s_->videoCallbacks.push_back(std::move(firstVideoCallback));
      during = s_->duringCreate;
    }
    // The hook is copied under the lock but run without it, on a separate thread that is joined,
    // after the callback and options are stored and before the handle is returned.
    if (during) std::thread(during).join();
    // The user id is kept so the connection's release line names it.
    return std::make_shared<FakeConnection>(s_, userId);
  }
  void SetIdleJitterBufferFlush(bool e) override { Flag("SetIdleJitterBufferFlush", e); }
  void SetBuiltInEchoCancellation(bool e) override { Flag("SetBuiltInEchoCancellation", e); }
  void SetEchoCancellation(bool e) override { Flag("SetEchoCancellation", e); }
  void SetNoiseSuppression(bool e) override { Flag("SetNoiseSuppression", e); }
  void SetAutomaticGainControl(bool e) override { Flag("SetAutomaticGainControl", e); }
  void SetOnDevicesChanged(C::DevicesCallback callback) override {
    s_->Add("SetOnDevicesChanged");
    std::lock_guard lock(s_->mutex);
    s_->devicesChanged = std::move(callback);
  }
  void GetDevices(C::DevicesCallback callback) override {
    s_->Add("GetDevices");
    // Each list is copied under its own lock, one after another.
    callback(Copy(s_->inputs), Copy(s_->outputs), Copy(s_->cameras));
  }
  void GetInputDevices(C::DeviceListCallback callback) override {
    s_->Add("GetInputDevices");
    callback(Copy(s_->inputs));
  }
  void SetInputDevice(std::string guid) override { s_->Add("SetInputDevice " + guid); }
  void SetInputDeviceIndex(int index) override {
    s_->Add("SetInputDeviceIndex " + std::to_string(index));
  }
  void GetOutputDevices(C::DeviceListCallback callback) override {
    s_->Add("GetOutputDevices");
    callback(Copy(s_->outputs));
  }
  void SetOutputDevice(std::string guid) override { s_->Add("SetOutputDevice " + guid); }
  void SetOutputDeviceIndex(int index) override {
    s_->Add("SetOutputDeviceIndex " + std::to_string(index));
  }
  void GetVideoInputDevices(C::CameraListCallback callback) override {
    s_->Add("GetVideoInputDevices");
    callback(Copy(s_->cameras));
  }
  void SetVideoInputDevice(int index) override {
    s_->Add("SetVideoInputDevice " + std::to_string(index));
  }
  void SetVideoOutputSink(std::string streamId, corvane::media::VideoFrameCallback sink) override {
    s_->Add("SetVideoOutputSink " + streamId + (sink ? "" : " empty"));
    std::lock_guard lock(s_->mutex);
    // A non-empty sink replaces any sink for that stream id and an empty one removes it, while
    // sinks keeps every call's sink, empty ones included, in call order.
    if (sink) {
      s_->sinkByStream[streamId] = sink;
    } else {
      s_->sinkByStream.erase(streamId);
    }
    s_->sinks.push_back(std::move(sink));
  }
  void SetInputVolume(float v) override { s_->Add("SetInputVolume " + std::to_string(v)); }
  void SetOutputVolume(float v) override { s_->Add("SetOutputVolume " + std::to_string(v)); }
  void SetNoInputThreshold(float t) override {
    s_->Add("SetNoInputThreshold " + std::to_string(t));
  }
  void SetEmitVADLevel(C::LevelCallback callback, bool playback) override {
    s_->Add(Join({"SetEmitVADLevel", callback ? "callback" : "empty", playback ? "true" : "false"}));
    std::lock_guard lock(s_->mutex);
    s_->level = std::move(callback);
  }
  std::vector<std::string> GetSupportedVideoCodecs() const override {
    s_->Add("GetSupportedVideoCodecs");
    return Copy(s_->codecs);
  }
  void GetAudioSubsystem(C::AudioSubsystemCallback callback) override {
    s_->Add("GetAudioSubsystem");
    callback("standard", "dummy");
  }
  void SetKeepAliveChannel(bool e) override { Flag("SetKeepAliveChannel", e); }

 private:
  void Flag(const char* name, bool value) {
    s_->Add(std::string(name) + (value ? " true" : " false"));
  }
  template <typename T>
  T Copy(const T& field) const {
    // The copy is made while the lock is held, and the caller gets its own value.
    std::lock_guard lock(s_->mutex);
    return field;
  }

  std::shared_ptr<FakeLibraryState> s_;
};

}  // namespace

std::unique_ptr<VoiceLibrary> MakeFakeVoiceLibrary(std::shared_ptr<FakeLibraryState> state) {
  return std::make_unique<FakeLibrary>(std::move(state));
}

FakeVoiceLibraryScope::FakeVoiceLibraryScope(std::shared_ptr<FakeLibraryState> state) {
  // Each factory call builds a new library over the same captured state, so libraries made in turn
  // share one log and one set of counters.
  SetVoiceLibraryFactory([state] { return MakeFakeVoiceLibrary(state); });
}

FakeVoiceLibraryScope::~FakeVoiceLibraryScope() { SetVoiceLibraryFactory(nullptr); }

corvane::media::DeviceDescription Device(const std::string& name, const std::string& guid,
                                         int index) {
  // Value-initialization zeroes d, so a name shorter than the array ends in zero bytes; longer
  // input is cut to the array size. "Mic" copies 3 bytes.
  corvane::media::DeviceDescription d{};
  std::memcpy(d.name, name.data(), std::min(name.size(), sizeof(d.name)));
  std::memcpy(d.guid, guid.data(), std::min(guid.size(), sizeof(d.guid)));
  d.index = index;
  return d;
}

}  // namespace cvn::testing
