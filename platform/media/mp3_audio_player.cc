// MP3 players: the whole file is decoded up front with libmpg123 (sounds
// are short), then a thread of the player's own renders it against the
// foundation clock into the synthetic output.
#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/media/audio_player.h"

namespace media {
namespace {

using foundation::Duration;
using foundation::TimePoint;

constexpr char kMpg123Domain[] = "mpg123";
// Longer sounds are refused rather than held decoded in memory.
constexpr size_t kMaxDecodedBytes = 64 * 1024 * 1024;
// While playing, the render thread wakes at least this often, or sooner when the sound's end is
// nearer.
constexpr Duration kRenderInterval = std::chrono::milliseconds(10);
// Frames per write to the output; emit's stereo block holds twice this many floats on the stack.
constexpr size_t kRenderBlockFrames = 1024;

// Whole decoded file as interleaved 16-bit samples; 88200 stereo samples make 44100 frames, and
// zero channels give zero instead of dividing.
struct DecodedSound {
  std::vector<int16_t> samples;  // interleaved
  long rate = 0;
  int channels = 0;
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

bool Decode(const std::filesystem::path& file, DecodedSound* sound, AudioPlayerError* error) {
  // libmpg123 is initialised once per process, by whichever thread decodes first.
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { mpg123_init(); });
  int status = MPG123_OK;
  mpg123_handle* handle = mpg123_new(nullptr, &status);
  auto fail = [&](int code, const char* text) {
    if (error) *error = {kMpg123Domain, code, text};
    if (handle) mpg123_delete(handle);
    return false;
  };
  if (!handle) return fail(status, mpg123_plain_strerror(status));
  auto failHandle = [&] { return fail(mpg123_errcode(handle), mpg123_strerror(handle)); };
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  if (mpg123_open(handle, file.c_str()) != MPG123_OK) return failHandle();
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) return failHandle();
  // Output is pinned to the file's first rate and channel count as signed 16-bit, so each sample
  // read is two bytes and can be copied straight into samples.
  mpg123_format_none(handle);
  if (mpg123_format(handle, rate, channels, MPG123_ENC_SIGNED_16) != MPG123_OK) return failHandle();
  sound->rate = rate;
  sound->channels = channels;
  std::vector<unsigned char> chunk(16384);
  for (;;) {
    size_t done = 0;
    // Bytes are appended before the status is looked at, so data delivered together with a final
    // status is kept.
    int r = mpg123_read(handle, chunk.data(), chunk.size(), &done);
    size_t old = sound->samples.size();
    if (done) {
      // The limit counts bytes, old samples times two plus the new chunk; 64 MiB holds about 380 s
      // of 44.1 kHz stereo.
      if ((old * 2 + done) > kMaxDecodedBytes) return fail(MPG123_ERR, "sound too long");
      sound->samples.resize(old + done / 2);
      std::memcpy(sound->samples.data() + old, chunk.data(), done / 2 * 2);
    }
    if (r == MPG123_DONE) break;
    if (r == MPG123_NEW_FORMAT) continue;
    if (r != MPG123_OK) return failHandle();
  }
  mpg123_close(handle);
  mpg123_delete(handle);
  if (sound->rate <= 0 || sound->channels <= 0 || sound->frames() == 0)
    return fail(MPG123_ERR, "no audio in the file");
  return true;
}

class Mp3AudioPlayer : public AudioPlayer {
 public:
  Mp3AudioPlayer(DecodedSound sound, std::shared_ptr<RecordingAudioOutput> output)
      : sound_(std::move(sound)), output_(std::move(output)) {
    // The waker runs under the clock's waker lock: never register or remove
    // it while holding mutex_.
    waker_ = foundation::AddClockWaker([this] {
      // Counting a wakeup makes the render thread look at the clock again, even when it was
      // waiting with no timeout.
      std::lock_guard lock(mutex_);
      ++wakeups_;
      wake_.notify_all();
    });
    thread_ = std::thread([this] { run(); });
  }

  ~Mp3AudioPlayer() override {
    // The waker goes first so it can no longer reach this player once the rest is torn down.
    foundation::RemoveClockWaker(waker_);
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      wake_.notify_all();
    }
    // A finish handler may drop the last reference on the player's thread.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  double duration() const override {
    // Seconds from frames: 88200 frames at 44100 Hz is 2.0.
    return static_cast<double>(sound_.frames()) / static_cast<double>(sound_.rate);
  }
  uint32_t numberOfChannels() const override { return static_cast<uint32_t>(sound_.channels); }
  bool prepareToPlay() override { return true; }

  bool play() override {
    std::lock_guard lock(mutex_);
    // Only a start from halt moves the anchor and restores the loop count; play while already
    // playing just wakes the thread.
    if (!playing_) {
      playing_ = true;
      anchor_ = foundation::Now();
      loopsLeft_ = loops_;
    }
    poke();
    return true;
  }

  void pause() override {
    std::lock_guard lock(mutex_);
    halt();
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    halt();
  }

  bool isPlaying() const override {
    std::lock_guard lock(mutex_);
    return playing_;
  }

  double currentTime() const override {
    std::lock_guard lock(mutex_);
    double position = position_;
    if (playing_) {
      position += Seconds(foundation::Now() - anchor_) * sound_.rate;
      double frames = static_cast<double>(sound_.frames());
      // Between renders the position is projected from the anchor; past the end it wraps while
      // loops remain, so 2.5 s into a 2 s sound reads 0.5 s, or else holds at the end.
      if (position >= frames) position = loopsLeft_ != 0 ? std::fmod(position, frames) : frames;
    }
    return position / sound_.rate;
  }

  void setCurrentTime(double seconds) override {
    std::lock_guard lock(mutex_);
    if (std::isnan(seconds)) return;
    // Rendering what was due up to now first keeps the old stretch in the output and moves the
    // anchor, so the jump takes effect from this instant.
    if (playing_) render(foundation::Now());
    // Out-of-range times clamp: 5 s on a 2 s sound lands at the end.
    position_ = std::clamp(seconds, 0.0, duration()) * sound_.rate;
    poke();
  }

  float volume() const override {
    std::lock_guard lock(mutex_);
    return volume_;
  }
  void setVolume(float volume) override {
    std::lock_guard lock(mutex_);
    if (!std::isnan(volume)) volume_ = std::clamp(volume, 0.0f, 1.0f);
  }
  float pan() const override {
    std::lock_guard lock(mutex_);
    return pan_;
  }
  void setPan(float pan) override {
    std::lock_guard lock(mutex_);
    if (!std::isnan(pan)) pan_ = std::clamp(pan, -1.0f, 1.0f);
  }
  int64_t numberOfLoops() const override {
    std::lock_guard lock(mutex_);
    return loops_;
  }
  void setNumberOfLoops(int64_t loops) override {
    std::lock_guard lock(mutex_);
    loops_ = loops;
    // The remaining count resets too, so a change during play counts loops afresh from now.
    loopsLeft_ = loops;
    poke();
  }
  void setFinishHandler(FinishHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  static double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

  void poke() {
    // The counter lets run() tell a real change from a spurious wake: it waits until wakeups_
    // differs from the value it saw.
    ++wakeups_;
    wake_.notify_all();
  }

  // Renders what is due and stops where the time is.
  void halt() {
    if (playing_) render(foundation::Now());
    playing_ = false;
    poke();
  }

  // Renders from the anchor up to `now`, looping as the loop count says.
  // True when the sound has run to its end.
  bool render(TimePoint now) {
    double due = Seconds(now - anchor_) * sound_.rate;
    anchor_ = now;
    if (due <= 0) return false;
    const double frames = static_cast<double>(sound_.frames());
    // An output that fell far behind (a big jump of the clock) drops all but
    // the last second instead of rendering it late.
    const double keepFrom = due - sound_.rate;
    double done = 0;
    // Traced with a 22050-frame sound looping endlessly, position 0 and due 132300: the first pass
    // is fully skipped, three whole passes are counted without output, the next two are emitted in
    // full (the last second), and the loop returns with done at 132300.
    for (;;) {
      double step = std::min(frames - position_, due - done);
      emit(position_, position_ + step, std::max(0.0, keepFrom - done));
      done += step;
      position_ += step;
      if (position_ < frames) return false;
      if (loopsLeft_ == 0) return true;
      // A negative count never reaches zero, so the sound loops without end.
      if (loopsLeft_ > 0) --loopsLeft_;
      position_ = 0;
      if (done >= due) return false;
      double passes = std::floor(std::max(0.0, keepFrom - done) / frames);
      if (loopsLeft_ >= 0) passes = std::min(passes, static_cast<double>(loopsLeft_));
      if (passes > 0) {
        done += passes * frames;
        if (loopsLeft_ > 0) loopsLeft_ -= static_cast<int64_t>(passes);
      }
    }
  }

  // Renders frames [from, to) of the sound but the first `skip` of them.
  void emit(double from, double to, double skip) {
    size_t begin = static_cast<size_t>(from + skip);
    size_t end = std::min(static_cast<size_t>(std::max(to, 0.0)), sound_.frames());
    if (begin >= end || !output_) return;
    // Pan lowers only the far side: pan 0.5 gives the left channel half the volume and the right
    // the full volume.
    float left = volume_ * (pan_ > 0 ? 1 - pan_ : 1.0f);
    float right = volume_ * (pan_ < 0 ? 1 + pan_ : 1.0f);
    float block[2 * kRenderBlockFrames];
    const int channels = sound_.channels;
    while (begin < end) {
      size_t n = std::min(end - begin, kRenderBlockFrames);
      for (size_t i = 0; i < n; ++i) {
        const int16_t* frame = &sound_.samples[(begin + i) * channels];
        float l = frame[0] / 32768.0f;
        float r = channels > 1 ? frame[1] / 32768.0f : l;
        block[2 * i] = l * left;
        block[2 * i + 1] = r * right;
      }
      output_->write(block, n);
      begin += n;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      uint64_t seen = wakeups_;
      if (!playing_) {
        // Idle: sleeps until play, a seek, a loop change, a halt, the waker or quitting bumps the
        // counter.
        wake_.wait(lock, [&] { return quit_ || wakeups_ != seen; });
        continue;
      }
      std::shared_ptr<foundation::Clock> clock = foundation::CurrentClock();
      TimePoint now = clock->now();
      // On finish the position rewinds and the handler runs unlocked with true, since it may call
      // back into the player or drop it.
      if (render(now)) {
        playing_ = false;
        position_ = 0;
        FinishHandler handler = handler_;
        lock.unlock();
        if (handler) handler(true);
        lock.lock();
        continue;
      }
      Duration untilEnd = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
          (static_cast<double>(sound_.frames()) - position_) / sound_.rate));
      // The wait is at most 10 ms and shorter when the end is nearer: 4 ms of sound left gives a 4
      // ms deadline.
      TimePoint deadline = now + std::clamp(untilEnd, Duration(0), kRenderInterval);
      std::optional<Duration> delay = clock->realDelayUntil(deadline);
      auto woken = [&] { return quit_ || wakeups_ != seen; };
      // With no real delay from the clock, only a wakeup or quit ends the wait.
      if (delay)
        wake_.wait_for(lock, *delay, woken);
      else
        wake_.wait(lock, woken);
    }
  }

  const DecodedSound sound_;
  const std::shared_ptr<RecordingAudioOutput> output_;
  uint64_t waker_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t wakeups_ = 0;
  bool quit_ = false;
  bool playing_ = false;
  double position_ = 0;  // frames into the sound, at anchor_
  TimePoint anchor_;
  // Negative means loop forever; loopsLeft_ counts what remains of the current play.
  int64_t loops_ = 0;
  int64_t loopsLeft_ = 0;
  float volume_ = 1;
  float pan_ = 0;
  FinishHandler handler_;

  std::thread thread_;  // last: starts once everything above is built
};

class Mp3AudioPlayerFactory : public AudioPlayerFactory {
 public:
  explicit Mp3AudioPlayerFactory(std::shared_ptr<RecordingAudioOutput> output)
      : output_(std::move(output)) {}

  std::shared_ptr<AudioPlayer> makePlayer(const std::filesystem::path& file,
                                          AudioPlayerError* error) override {
    DecodedSound sound;
    if (!Decode(file, &sound, error)) return nullptr;
    // Decoding runs here on the caller's thread before any player exists; a failed decode returns
    // null with *error filled if given.
    return std::make_shared<Mp3AudioPlayer>(std::move(sound), output_);
  }

 private:
  const std::shared_ptr<RecordingAudioOutput> output_;
};

}  // namespace

std::shared_ptr<AudioPlayerFactory> MakeMp3AudioPlayerFactory(
    std::shared_ptr<RecordingAudioOutput> output) {
  return std::make_shared<Mp3AudioPlayerFactory>(std::move(output));
}

}  // namespace media
