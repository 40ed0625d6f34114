#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace media {

enum class AudioSessionCategory {
  kAmbient,
  kSoloAmbient,
  kPlayback,
  kRecord,
  kPlayAndRecord,
  kAudioProcessing,
  kMultiRoute,
};

// Category option bits; options once added stay set for the process.
inline constexpr uint32_t kAudioSessionCategoryOptionMixWithOthers = 1;
inline constexpr uint32_t kAudioSessionCategoryOptionDuckOthers = 2;
inline constexpr uint32_t kAudioSessionCategoryOptionAllowBluetooth = 4;
inline constexpr uint32_t kAudioSessionCategoryOptionDefaultToSpeaker = 8;
enum class AudioSessionMode { kDefault, kVoiceChat, kVideoChat };

// One port of the current audio route.
struct AudioSessionPort {
  std::string name;
  std::string uid;
};

// Interruption types carried by an interruption notice.
inline constexpr uint64_t kAudioSessionInterruptionEnded = 0;
inline constexpr uint64_t kAudioSessionInterruptionBegan = 1;

// The process's one audio session: category, mode, preferred rate,
// activation, the route and the latencies the hardware reports. There is no
// sound hardware behind it; latencies and the route are whatever tests set.
// Thread-safe.
class AudioSession {
 public:
  using InterruptionHandler = std::function<void(uint64_t type)>;
  using ObserverId = uint64_t;

  // Setters the tests can make fail; a failing setter changes nothing.
  struct Faults {
    bool preferredSampleRate = false;
    bool mode = false;
    bool category = false;
    bool activation = false;
  };

  // How often each setter was called, failed calls included.
  struct Calls {
    int preferredSampleRate = 0;
    int mode = 0;
    int category = 0;
    int activation = 0;
  };

  static AudioSession& Shared();

  bool SetPreferredSampleRate(double hz);
  double PreferredSampleRate() const;
  // The rate the hardware runs at: the preferred one once set, else 48 kHz.
  double SampleRate() const;

  bool SetMode(AudioSessionMode mode);
  AudioSessionMode Mode() const;
  // The mode of the stored default configuration, which a voice pipeline
  // applies when it next configures the session. Never fails.
  void SetDefaultConfigurationMode(AudioSessionMode mode);
  AudioSessionMode DefaultConfigurationMode() const;
  bool SetCategory(AudioSessionCategory category);
  AudioSessionCategory Category() const;
  // Adds option bits to the ones already set (the voice pipeline writes,
  // other players read); there is no way to clear one but Reset.
  void AddCategoryOptions(uint32_t options);
  uint32_t CategoryOptions() const;
  bool SetActive(bool active);
  bool IsActive() const;

  // Seconds.
  double OutputLatency() const;
  double InputLatency() const;
  double IOBufferDuration() const;

  std::vector<AudioSessionPort> CurrentRouteOutputs() const;

  // Interruption notices reach every handler on the thread that posts them.
  ObserverId AddInterruptionObserver(InterruptionHandler handler);
  void RemoveInterruptionObserver(ObserverId id);

  // Test hooks.
  void SetFaults(const Faults& faults);
  Calls CallCounts() const;
  void SetLatencies(double outputSeconds, double inputSeconds, double ioBufferSeconds);
  void SetRouteOutputs(std::vector<AudioSessionPort> outputs);
  void PostInterruption(uint64_t type);
  // Copies of the registered handlers, to run one late as a queued notice
  // would.
  std::vector<InterruptionHandler> InterruptionHandlers() const;
  // Back to a fresh session: inactive, solo ambient, no category options,
  // default mode, one built-in speaker, no handlers, no faults.
  void Reset();

 private:
  AudioSession();

  mutable std::mutex mutex_;
  Faults faults_;
  Calls calls_;
  double preferredSampleRate_ = 0;
  AudioSessionMode mode_ = AudioSessionMode::kDefault;
  AudioSessionMode defaultConfigurationMode_ = AudioSessionMode::kDefault;
  AudioSessionCategory category_ = AudioSessionCategory::kSoloAmbient;
  uint32_t categoryOptions_ = 0;
  bool active_ = false;
  double outputLatency_ = 0;
  double inputLatency_ = 0;
  double ioBufferDuration_ = 0;
  std::vector<AudioSessionPort> outputs_;
  ObserverId nextObserverId_ = 1;
  std::vector<std::pair<ObserverId, InterruptionHandler>> handlers_;
};

}  // namespace media
