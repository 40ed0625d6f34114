#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "native/core/optional.h"
#include "native/core/options.h"

namespace corvane {

// A user's speaking state as a bit set (1 voice, 4 priority, 2 capture stage).
using SpeakingFlags = uint32_t;

using SpeakingCallback =
    std::function<void(const std::string& userId, SpeakingFlags flags, bool priority)>;

// Every per-connection setting and callback of one voice connection. Every
// field is optional: an absent field leaves its setting unchanged. Fields are
// declared in this order but applied in the order of ApplyTransportOptions.
struct TransportOptions {
  Optional<SpeakingCallback> speakingCallback{};
  Optional<int32_t> inputMode{};  // 1 voice activity, 2 push to talk, else none
  Optional<InputModeOptions> inputModeOptions{};
  Optional<bool> selfDeafen{};
  Optional<int32_t> minimumOutputDelay{};  // ms, clamped to 0..500 when applied
  Optional<ConnectionSettings> connection{};
  Optional<EncodingOptions> localUser{};
  Optional<CodecOptions> codecs{};
  Optional<int32_t> callMinBitRate{};
  Optional<int32_t> callBitRate{};
  Optional<int32_t> callMaxBitRate{};
  Optional<PrioritySpeakerOptions> prioritySpeaker{};
};

inline constexpr int32_t kMaxMinimumOutputDelayMs = 500;

// The WebRTC call's bitrate configuration as a media connection keeps it.
struct CallBitRates {
  int32_t minBitRate = 0;
  int32_t startBitRate = 700000;
  int32_t maxBitRate = 10000000;

  bool operator==(const CallBitRates&) const = default;
};

// What applying a TransportOptions does, one operation per step. The media
// connection implements it; ApplyTransportOptions decides the order and which
// steps run.
class TransportOptionsTarget {
 public:
  virtual ~TransportOptionsTarget() = default;

  // Stores the callback and reports the local user's current state through it.
  virtual void SetSpeakingCallback(const SpeakingCallback& callback) = 0;
  virtual void ApplyEncodingOptions(const EncodingOptions& options) = 0;
  virtual void SetSelfDeafen(bool deafen) = 0;
  // Replaces the input-mode object (built from the options kept so far).
  virtual void SetInputMode(int32_t mode) = 0;
  // Merges into the kept options and hands the record as it arrived to the mode.
  virtual void ApplyInputModeOptions(const InputModeOptions& options) = 0;
  // Goes to the socket client while one is attached. The per-connection
  // object never lets it get this far: it hands a record's connection
  // settings to its own socket client, attached or not, so early ones (the
  // first record's callbacks, retries) take effect.
  virtual void ApplyConnectionSettings(const ConnectionSettings& settings) = 0;
  // Already clamped to 0..kMaxMinimumOutputDelayMs.
  virtual void SetMinimumOutputDelay(int32_t delayMs) = 0;
  virtual CallBitRates GetCallBitRates() const = 0;
  // One bitrate update of the call; only consistent triples arrive here.
  virtual void SetCallBitRates(const CallBitRates& rates) = 0;
  virtual void ApplyCodecOptions(const CodecOptions& options) = 0;
  virtual void ApplyPrioritySpeakerOptions(const PrioritySpeakerOptions& options) = 0;
};

// Applies the present fields in this order: speaking callback, local user's
// encoding, self-deafen, input mode, input-mode options, connection settings,
// minimum output delay, call bit rates (one update for the three), codecs,
// priority speaker. Runs on the worker loop.
void ApplyTransportOptions(const TransportOptions& options, TransportOptionsTarget& target);

// Folds the present call bit rates of `options` into `rates`. Returns false
// and leaves `rates` alone when none is present or when the result would
// contradict itself (minimum above maximum, start outside them; logged).
bool MergeCallBitRates(CallBitRates& rates, const TransportOptions& options);

// Single-value records, one per script method.
Optional<TransportOptions> MakeConnectionRetriesOptions(int32_t baseDelayMs, int32_t maxDelayMs,
                                                        int32_t maxAttempts);
TransportOptions MakeEncodingBitRateOptions(int32_t bitRate);
TransportOptions MakeSelfMuteOptions(bool mute);
TransportOptions MakeSelfDeafenOptions(bool deafen);
TransportOptions MakeMinimumOutputDelayOptions(int32_t delayMs);
TransportOptions MakePttActiveOptions(bool active, bool priority);
// The first record of every connection: its speaking, attempt and ping notifiers.
TransportOptions MakeConnectionCallbacksOptions(
    SpeakingCallback speakingCallback,
    std::function<void(int, int, ConnectionAttemptResult)> attemptCallback,
    std::function<void(int, const std::string&, uint16_t)> pingCallback);

}  // namespace corvane
