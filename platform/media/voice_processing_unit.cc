/*
 * Simulates voice-processing units over a shared, process-wide hardware object, with no audio
 * device behind it. A unit is created and registered weakly, configured before Initialize, then
 * Start spawns a clock thread unless clock driving is off, in which case tests call RunCycles.
 * Each cycle fills the unit's input from the hardware's sample source, calls the input callback,
 * which may pull those samples through Render, and appends what the render callback writes to the
 * hardware's bounded record. Where locks nest they go cycleMutex_, the unit's mutex_, then the
 * hardware's mutex_.
 */
#include "platform/media/voice_processing_unit.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "platform/media/audio_session.h"
#include "platform/media/grid_clock.h"

namespace media {
namespace {

// Default cap on recorded render samples: 1 << 22 is 4194304 samples, beyond which further output
// is dropped.
constexpr size_t kDefaultRenderedCapacity = 1 << 22;

// Only 8 to 48 kHz mono signed 16-bit passes, the single layout Render and the render buffer
// carry.
bool IsCarriableFormat(const StreamFormat& format) {
  return format.sampleRateHz >= 8000 && format.sampleRateHz <= 48000 &&
         format.channels == 1 && format.bitsPerChannel == 16 &&
         format.signedInteger;
}

}  // namespace

SampleSource MakeCountingRamp() {
  // The counter is unsigned and wraps, so the output runs 0 to 32767, then -32768 up to -1, and
  // repeats; the 32769th sample is -32768.
  return [next = uint16_t{0}](int16_t* samples, size_t count) mutable {
    for (size_t i = 0; i < count; ++i)
      samples[i] = static_cast<int16_t>(next++);
  };
}

SampleSource MakeTone(double frequencyHz, double sampleRateHz, double peak) {
  return [=, index = uint64_t{0}](int16_t* samples, size_t count) mutable {
    // For example, 1000 Hz at 16 kHz gives 0.0625 of a cycle per sample, so sample 4 sits at phase
    // 0.25 and reaches the peak.
    const double cycle = frequencyHz / sampleRateHz;
    for (size_t i = 0; i < count; ++i, ++index) {
      // The phase from the sample count keeps the tone exact over long runs.
      double phase = std::fmod(static_cast<double>(index) * cycle, 1.0);
      samples[i] = static_cast<int16_t>(
          std::lround(peak * std::sin(2 * std::numbers::pi * phase)));
    }
  };
}

std::shared_ptr<VoiceProcessingUnit> VoiceProcessingUnit::Create() {
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  std::lock_guard lock(hardware.mutex_);
  if (hardware.faults_.create)
    return nullptr;
  std::shared_ptr<VoiceProcessingUnit> unit(new VoiceProcessingUnit());
  // Cycle buffers take the largest allowed cycle up front, so a later SetFramesPerCycle never
  // outgrows them.
  unit->cycleInput_.resize(VoiceProcessingHardware::kMaxFramesPerCycle);
  unit->cycleOutput_.resize(VoiceProcessingHardware::kMaxFramesPerCycle);
  // The hardware keeps only a weak reference, so dropping the last shared_ptr destroys the unit.
  hardware.units_.push_back(unit);
  ++hardware.counters_.created;
  return unit;
}

VoiceProcessingUnit::~VoiceProcessingUnit() {
  Dispose();
}

bool VoiceProcessingUnit::EnableIO(AudioBus bus, bool enable) {
  std::lock_guard lock(mutex_);
  // Buses are fixed once initialized; the speaker bus switches output, any other bus input.
  if (disposed_ || initialized_)
    return false;
  (bus == AudioBus::kSpeaker ? outputEnabled_ : inputEnabled_) = enable;
  return true;
}

bool VoiceProcessingUnit::SetInputCallback(InputCallback callback) {
  // Held through a shared_ptr to const so a cycle can copy it under mutex_ and call it unlocked
  // while a replacement or Dispose drops the unit's reference.
  auto shared = std::make_shared<const InputCallback>(std::move(callback));
  std::lock_guard lock(mutex_);
  if (disposed_)
    return false;
  inputCallback_ = std::move(shared);
  return true;
}

bool VoiceProcessingUnit::SetRenderCallback(RenderCallback callback) {
  auto shared = std::make_shared<const RenderCallback>(std::move(callback));
  std::lock_guard lock(mutex_);
  if (disposed_)
    return false;
  renderCallback_ = std::move(shared);
  return true;
}

StreamFormat VoiceProcessingUnit::HardwareFormat(AudioBus) const {
  // What the converter inside the unit sees of the hardware: the session's
  // rate, 32-bit float.
  return {AudioSession::Shared().SampleRate(), 1, 32, false, true};
}

StreamFormat VoiceProcessingUnit::ClientFormat(AudioBus bus) const {
  std::lock_guard lock(mutex_);
  const StreamFormat& format =
      bus == AudioBus::kSpeaker ? speakerFormat_ : microphoneFormat_;
  // Zero channels marks an unset format, which falls back to the hardware format.
  return format.channels ? format : HardwareFormat(bus);
}

bool VoiceProcessingUnit::SetClientFormat(AudioBus bus,
                                          const StreamFormat& format) {
  std::lock_guard lock(mutex_);
  // Refused after Initialize or Dispose and for any format IsCarriableFormat rejects; the old
  // format stays.
  if (disposed_ || initialized_ || !IsCarriableFormat(format))
    return false;
  (bus == AudioBus::kSpeaker ? speakerFormat_ : microphoneFormat_) = format;
  return true;
}

std::optional<double> VoiceProcessingUnit::Latency() const {
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  std::lock_guard lock(hardware.mutex_);
  if (hardware.faults_.latency)
    return std::nullopt;
  return hardware.unitLatency_;
}

bool VoiceProcessingUnit::Initialize() {
  {
    VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
    // This lock is released before mutex_ is taken, keeping the unit-before-hardware order.
    std::lock_guard lock(hardware.mutex_);
    if (hardware.faults_.initialize)
      return false;
  }
  std::lock_guard lock(mutex_);
  if (disposed_)
    return false;
  initialized_ = true;
  return true;
}

bool VoiceProcessingUnit::Start() {
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  bool clockDriven;
  {
    std::lock_guard lock(hardware.mutex_);
    if (hardware.faults_.start)
      return false;
    clockDriven = hardware.clockDriven_;
  }
  std::lock_guard lock(mutex_);
  if (disposed_ || !initialized_)
    return false;
  if (running_)
    return true;
  running_ = true;
  {
    std::lock_guard hardwareLock(hardware.mutex_);
    ++hardware.counters_.starts;
  }
  if (clockDriven) {
    clockState_ = std::make_shared<ClockState>();
    // The thread holds the unit weakly and shares the ClockState, so it can outlive the unit and
    // still see the stop flag.
    clock_ = std::thread(&VoiceProcessingUnit::RunClock, weak_from_this(), clockState_);
  }
  return true;
}

bool VoiceProcessingUnit::Stop() {
  std::unique_lock lock(mutex_);
  if (disposed_)
    return false;
  StopLocked(lock);
  return true;
}

void VoiceProcessingUnit::StopLocked(std::unique_lock<std::mutex>& lock) {
  if (running_) {
    running_ = false;
    VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
    std::lock_guard hardwareLock(hardware.mutex_);
    ++hardware.counters_.stops;
  }
  std::thread clock = std::move(clock_);
  if (std::shared_ptr<ClockState> state = std::exchange(clockState_, nullptr)) {
    std::lock_guard clockLock(state->mutex);
    state->stop = true;
    state->wake.notify_all();
  }
  // mutex_ is released before waiting on cycleMutex_, since RunCycle takes cycleMutex_ first and
  // mutex_ inside it; holding them the other way round would deadlock.
  lock.unlock();
  // From a callback the cycle under way is this very call's; it ends when
  // the callback returns and no other follows.
  if (!OnCycleThread()) {
    // Taking and dropping cycleMutex_ waits out a cycle under way on another thread; with running_
    // already false, later cycles do no work.
    std::lock_guard cycle(cycleMutex_);
  }
  if (clock.joinable()) {
    // A clock thread cannot wait for itself; it ends after this cycle.
    if (clock.get_id() == std::this_thread::get_id())
      clock.detach();
    else
      clock.join();
  }
  lock.lock();
}

void VoiceProcessingUnit::Dispose() {
  std::unique_lock lock(mutex_);
  if (disposed_)
    return;
  // Stops first, waiting out any cycle on another thread, before the callbacks are cleared and the
  // unit is marked disposed.
  StopLocked(lock);
  disposed_ = true;
  initialized_ = false;
  // A callback under way keeps its own reference.
  inputCallback_ = nullptr;
  renderCallback_ = nullptr;
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  std::lock_guard hardwareLock(hardware.mutex_);
  ++hardware.counters_.disposed;
  // Also prunes expired entries; when called from the destructor, this unit's own weak entry has
  // already expired and is removed that way.
  std::erase_if(hardware.units_, [this](const auto& weak) {
    auto unit = weak.lock();
    return !unit || unit.get() == this;
  });
}

bool VoiceProcessingUnit::IsRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool VoiceProcessingUnit::Render(AudioBus bus,
                                 uint32_t frames,
                                 AudioBufferView buffer) {
  // Only the cycle's own thread, inside its input callback, reads the
  // cycle's samples.
  if (!OnCycleThread() || bus != AudioBus::kMicrophone ||
      frames != cycleFrames_ || !buffer.data ||
      buffer.byteSize < frames * sizeof(int16_t) || buffer.channels != 1) {
    return false;
  }
  {
    VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
    std::lock_guard lock(hardware.mutex_);
    if (hardware.faults_.render)
      return false;
  }
  // frames equals cycleFrames_, so the copy reads only samples this cycle filled.
  std::memcpy(buffer.data, cycleInput_.data(), frames * sizeof(int16_t));
  return true;
}

bool VoiceProcessingUnit::RunCycle(std::chrono::nanoseconds* period) {
  // Held for the whole cycle, callbacks included, so StopLocked can wait for it to end.
  std::lock_guard cycle(cycleMutex_);
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  std::shared_ptr<const InputCallback> input;
  std::shared_ptr<const RenderCallback> render;
  uint32_t frames;
  {
    std::lock_guard lock(mutex_);
    // A stopped unit runs no cycle and reports false, which RunCycles uses to stop early.
    if (!running_)
      return false;
    {
      std::lock_guard hardwareLock(hardware.mutex_);
      frames = hardware.framesPerCycle_;
      if (inputEnabled_) {
        if (hardware.input_)
          hardware.input_(cycleInput_.data(), frames);
        else
          std::fill_n(cycleInput_.begin(), frames, 0);
      }
    }
    if (period) {
      // 160 frames at a 16 kHz client rate make a 10 ms period; with no speaker format set and the
      // session at 48 kHz they make about 3.33 ms.
      const double rate = speakerFormat_.channels ? speakerFormat_.sampleRateHz
                                                  : HardwareFormat(AudioBus::kSpeaker).sampleRateHz;
      *period = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(frames / rate));
    }
    if (inputEnabled_)
      input = inputCallback_;
    if (outputEnabled_)
      render = renderCallback_;
    cycleFrames_ = frames;
    cycleThread_.store(std::this_thread::get_id());
  }
  // Without mutex_: a callback may stop or dispose this unit.
  if (input && *input)
    (*input)(AudioBus::kMicrophone, frames);
  if (render && *render) {
    // Zeroed first so samples the callback leaves alone come out as silence.
    std::fill_n(cycleOutput_.begin(), frames, 0);
    (*render)(frames, {cycleOutput_.data(), static_cast<uint32_t>(frames * sizeof(int16_t)), 1});
    std::lock_guard hardwareLock(hardware.mutex_);
    // The min covers a capacity lowered below what is kept: room is then 0, not a wrapped huge
    // number. Capacity 4194304 with 4194200 kept and 160 frames keeps 104.
    size_t room = hardware.renderedCapacity_ - std::min(hardware.renderedCapacity_,
                                                        hardware.rendered_.size());
    size_t kept = std::min<size_t>(room, frames);
    hardware.rendered_.insert(hardware.rendered_.end(), cycleOutput_.begin(),
                              cycleOutput_.begin() + kept);
  }
  cycleThread_.store({});
  cycleFrames_ = 0;
  return true;
}

void VoiceProcessingUnit::RunClock(std::weak_ptr<VoiceProcessingUnit> weak,
                                   std::shared_ptr<ClockState> clock) {
  pthread_setname_np(pthread_self(), "VoiceUnitIO");
  std::unique_lock lock(clock->mutex);
  // running() and the wait use clock->mutex; the tick drops it during the cycle so StopLocked can
  // set stop meanwhile.
  RunGridClock(lock, clock->wake, [&clock] { return !clock->stop; }, [&] {
    // 10 ms at 16 kHz until the unit says otherwise.
    std::chrono::nanoseconds period = std::chrono::milliseconds(10);
    lock.unlock();
    {
      // Held only for the cycle: the unit may lose its last other reference
      // inside a callback and is then destroyed here, after the cycle (its
      // stop detaches this thread, which touches only `clock` afterwards).
      std::shared_ptr<VoiceProcessingUnit> unit = weak.lock();
      if (unit)
        unit->RunCycle(&period);
    }
    lock.lock();
    // RunCycle rewrites period only while the unit is running; otherwise the 10 ms default paces
    // the next tick.
    return period;
  });
}

VoiceProcessingHardware& VoiceProcessingHardware::Shared() {
  static VoiceProcessingHardware* hardware = new VoiceProcessingHardware();
  return *hardware;
}

VoiceProcessingHardware::VoiceProcessingHardware() {
  Reset();
}

void VoiceProcessingHardware::SetFaults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

bool VoiceProcessingHardware::SetFramesPerCycle(uint32_t frames) {
  // Checked before locking: 0 or anything above kMaxFramesPerCycle is refused and the old value
  // stays.
  if (frames == 0 || frames > kMaxFramesPerCycle)
    return false;
  std::lock_guard lock(mutex_);
  framesPerCycle_ = frames;
  return true;
}

uint32_t VoiceProcessingHardware::FramesPerCycle() const {
  std::lock_guard lock(mutex_);
  return framesPerCycle_;
}

void VoiceProcessingHardware::SetUnitLatency(double seconds) {
  std::lock_guard lock(mutex_);
  unitLatency_ = seconds;
}

void VoiceProcessingHardware::SetInputSource(SampleSource source) {
  std::lock_guard lock(mutex_);
  input_ = std::move(source);
}

void VoiceProcessingHardware::SetClockDriven(bool clockDriven) {
  std::lock_guard lock(mutex_);
  clockDriven_ = clockDriven;
}

int VoiceProcessingHardware::RunCycles(int cycles) {
  int ran = 0;
  for (int i = 0; i < cycles; ++i) {
    std::vector<std::shared_ptr<VoiceProcessingUnit>> units;
    {
      std::lock_guard lock(mutex_);
      // The snapshot is taken and the lock dropped before cycling, since each RunCycle takes this
      // mutex itself.
      units = LiveUnitsLocked();
    }
    bool any = false;
    for (const auto& unit : units)
      any = unit->RunCycle() || any;
    if (!any)
      break;
    ++ran;
  }
  return ran;
}

std::vector<int16_t> VoiceProcessingHardware::RenderedSamples() const {
  std::lock_guard lock(mutex_);
  return rendered_;
}

void VoiceProcessingHardware::SetRenderedCapacity(size_t samples) {
  std::lock_guard lock(mutex_);
  renderedCapacity_ = samples;
}

void VoiceProcessingHardware::ClearRendered() {
  std::lock_guard lock(mutex_);
  rendered_.clear();
}

VoiceProcessingHardware::Counters VoiceProcessingHardware::Count() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

int VoiceProcessingHardware::LiveUnits() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(LiveUnitsLocked().size());
}

int VoiceProcessingHardware::RunningUnits() const {
  std::vector<std::shared_ptr<VoiceProcessingUnit>> units;
  {
    std::lock_guard lock(mutex_);
    units = LiveUnitsLocked();
  }
  // IsRunning takes each unit's mutex, so it is called only after the hardware lock is released,
  // keeping the unit-before-hardware order.
  return static_cast<int>(std::count_if(units.begin(), units.end(),
                                        [](const auto& unit) { return unit->IsRunning(); }));
}

std::vector<std::shared_ptr<VoiceProcessingUnit>>
VoiceProcessingHardware::LiveUnitsLocked() const {
  std::vector<std::shared_ptr<VoiceProcessingUnit>> units;
  for (const auto& weak : units_) {
    if (auto unit = weak.lock())
      units.push_back(std::move(unit));
  }
  return units;
}

void VoiceProcessingHardware::Reset() {
  std::lock_guard lock(mutex_);
  faults_ = {};
  counters_ = {};
  // 160 frames is 10 ms at 16 kHz, matching the clock thread's starting period.
  framesPerCycle_ = 160;
  unitLatency_ = 0;
  input_ = nullptr;
  clockDriven_ = true;
  renderedCapacity_ = kDefaultRenderedCapacity;
  rendered_.clear();
}

}  // namespace media
