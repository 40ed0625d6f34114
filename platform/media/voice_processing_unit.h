#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace media {

// The unit's two sides: the speaker (what the client renders) and the
// microphone (what the client receives).
enum class AudioBus : uint32_t { kSpeaker = 0, kMicrophone = 1 };

// Linear PCM format of one side. The client side accepts only what the
// stand-in can carry: 16-bit signed integer mono, 8 to 48 kHz.
struct StreamFormat {
  double sampleRateHz = 0;
  uint32_t channels = 0;
  uint32_t bitsPerChannel = 0;
  bool signedInteger = false;  // false: floating point
  bool nonInterleaved = false;
};

// A buffer the unit lends to a callback, or the client lends to Render.
struct AudioBufferView {
  void* data = nullptr;
  uint32_t byteSize = 0;
  uint32_t channels = 1;
};

// Writes the next `count` input samples.
using SampleSource = std::function<void(int16_t* samples, size_t count)>;

// 0, 1, 2, ... wrapping through the whole 16-bit range.
SampleSource MakeCountingRamp();
// A sine of `peak` amplitude at `frequencyHz` for the given sample rate.
SampleSource MakeTone(double frequencyHz, double sampleRateHz, double peak);

// The voice-processing I/O unit: once started, every I/O cycle first calls
// the input callback (which fetches the microphone samples with Render) and
// then the render callback (which fills the speaker buffer). Cycles come from
// the unit's own clock thread, one per cycle length of the speaker side's
// client rate, or from VoiceProcessingHardware::RunCycles. Control calls are
// thread-safe; once Stop or Dispose returns no callback runs. Callbacks run
// without the unit's lock, so a callback may stop, dispose or release its own
// unit: the call then returns at once (no later callback runs), and a unit
// whose last reference goes inside a callback is destroyed once the cycle
// ends.
class VoiceProcessingUnit : public std::enable_shared_from_this<VoiceProcessingUnit> {
 public:
  using InputCallback = std::function<void(AudioBus bus, uint32_t frames)>;
  using RenderCallback =
      std::function<void(uint32_t frames, AudioBufferView buffer)>;

  // Null when the system offers no such unit (or a fault says so).
  static std::shared_ptr<VoiceProcessingUnit> Create();
  ~VoiceProcessingUnit();

  VoiceProcessingUnit(const VoiceProcessingUnit&) = delete;
  VoiceProcessingUnit& operator=(const VoiceProcessingUnit&) = delete;

  // Properties; false after Dispose, and for formats once initialised.
  bool EnableIO(AudioBus bus, bool enable);
  bool SetInputCallback(InputCallback callback);
  bool SetRenderCallback(RenderCallback callback);
  StreamFormat HardwareFormat(AudioBus bus) const;
  StreamFormat ClientFormat(AudioBus bus) const;
  bool SetClientFormat(AudioBus bus, const StreamFormat& format);
  // Seconds of processing latency; none when the query fails.
  std::optional<double> Latency() const;

  bool Initialize();
  bool Start();
  bool Stop();
  void Dispose();
  bool IsRunning() const;

  // The microphone samples of the current cycle. Only inside the input
  // callback, for the cycle's frame count, into a 16-bit mono buffer.
  bool Render(AudioBus bus, uint32_t frames, AudioBufferView buffer);

 private:
  friend class VoiceProcessingHardware;

  // What a clock thread shares with its unit; a fresh one per start, so a
  // clock thread left behind by a stop from its own callback ends alone.
  struct ClockState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };

  VoiceProcessingUnit() = default;

  // Runs one I/O cycle if the unit runs (false otherwise) and gives the
  // cycle's length.
  bool RunCycle(std::chrono::nanoseconds* period = nullptr);
  // A clock thread's body; it holds the unit only while a cycle runs.
  static void RunClock(std::weak_ptr<VoiceProcessingUnit> unit,
                       std::shared_ptr<ClockState> clock);
  void StopLocked(std::unique_lock<std::mutex>& lock);
  bool OnCycleThread() const { return cycleThread_.load() == std::this_thread::get_id(); }

  mutable std::mutex mutex_;
  bool disposed_ = false;
  bool initialized_ = false;
  bool running_ = false;
  bool inputEnabled_ = false;
  bool outputEnabled_ = false;
  // Shared, so a cycle keeps the callback it runs while it is replaced.
  std::shared_ptr<const InputCallback> inputCallback_;
  std::shared_ptr<const RenderCallback> renderCallback_;
  StreamFormat speakerFormat_;
  StreamFormat microphoneFormat_;
  std::shared_ptr<ClockState> clockState_;
  std::thread clock_;

  // Held through a whole cycle, callbacks included: one cycle at a time,
  // and Stop from another thread waits for the cycle under way.
  std::mutex cycleMutex_;
  std::atomic<std::thread::id> cycleThread_{};
  // Valid only while a cycle runs, for the cycle's thread.
  uint32_t cycleFrames_ = 0;
  std::vector<int16_t> cycleInput_;
  std::vector<int16_t> cycleOutput_;
};

// The simulated sound hardware behind every VoiceProcessingUnit, and the
// test hooks: faults, cycle length, latency, the microphone's samples and a
// record of what reached the speaker.
class VoiceProcessingHardware {
 public:
  static constexpr uint32_t kMaxFramesPerCycle = 8192;

  struct Faults {
    bool create = false;
    bool initialize = false;
    bool start = false;
    bool render = false;
    bool latency = false;
  };

  struct Counters {
    int created = 0;
    int disposed = 0;
    int starts = 0;
    int stops = 0;
  };

  static VoiceProcessingHardware& Shared();

  void SetFaults(const Faults& faults);
  // Frames of one I/O cycle, both sides (1 to kMaxFramesPerCycle).
  bool SetFramesPerCycle(uint32_t frames);
  uint32_t FramesPerCycle() const;
  void SetUnitLatency(double seconds);
  // The microphone; silence without a source.
  void SetInputSource(SampleSource source);
  // True: started units run cycles on their clock thread. False: cycles run
  // only in RunCycles. Read when a unit starts.
  void SetClockDriven(bool clockDriven);
  // Runs up to `cycles` I/O cycles of every running unit on the calling
  // thread; returns how many cycles ran on at least one unit.
  int RunCycles(int cycles);
  // Speaker samples rendered so far (at most `capacity`, the rest dropped).
  std::vector<int16_t> RenderedSamples() const;
  void SetRenderedCapacity(size_t samples);
  void ClearRendered();
  Counters Count() const;
  int LiveUnits() const;
  int RunningUnits() const;
  // Back to the defaults: no faults, 160 frames per cycle, no latency,
  // silence, clock driven, nothing recorded, counters 0.
  void Reset();

 private:
  friend class VoiceProcessingUnit;

  VoiceProcessingHardware();
  std::vector<std::shared_ptr<VoiceProcessingUnit>> LiveUnitsLocked() const;

  mutable std::mutex mutex_;
  Faults faults_;
  Counters counters_;
  uint32_t framesPerCycle_ = 160;
  double unitLatency_ = 0;
  SampleSource input_;
  bool clockDriven_ = true;
  size_t renderedCapacity_ = 0;
  std::vector<int16_t> rendered_;
  std::vector<std::weak_ptr<VoiceProcessingUnit>> units_;
};

}  // namespace media
