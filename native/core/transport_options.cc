/*
 * Turns a TransportOptions record into calls on a TransportOptionsTarget, and builds the
 * single-field records that the script methods send. ApplyTransportOptions walks the present
 * fields in a fixed order. The three call bit rates are folded together through MergeCallBitRates
 * against the target's current rates, so either one consistent update reaches SetCallBitRates or
 * none does. Each Make function fills only its own fields and leaves the rest absent.
 */
#include "native/core/transport_options.h"

#include <algorithm>
#include <utility>

#include "rtc_base/logging.h"

namespace corvane {

// Works on a copy, so a rejected triple leaves `rates` untouched. Example: current
// 0/700000/10000000 with only callMaxBitRate 500000 puts start 700000 above max 500000, so the
// whole update is refused rather than partly applied.
bool MergeCallBitRates(CallBitRates& rates, const TransportOptions& options) {
  if (!options.callMinBitRate && !options.callBitRate && !options.callMaxBitRate) return false;
  CallBitRates merged = rates;
  if (options.callMinBitRate) merged.minBitRate = *options.callMinBitRate;
  if (options.callBitRate) merged.startBitRate = *options.callBitRate;
  if (options.callMaxBitRate) merged.maxBitRate = *options.callMaxBitRate;
  // A minimum of 0 (the default) means none; the start and maximum must be real rates.
  if (merged.minBitRate < 0 || merged.startBitRate <= 0 || merged.minBitRate > merged.maxBitRate ||
      merged.startBitRate < merged.minBitRate || merged.startBitRate > merged.maxBitRate) {
    RTC_LOG(LS_ERROR) << "SetTransportOptions error: rejected call bit rates min "
                      << merged.minBitRate << " start " << merged.startBitRate << " max "
                      << merged.maxBitRate << " (need 0 <= min <= start <= max, start > 0)";
    return false;
  }
  // Copied back only after every check passes; the caller relies on the false return to skip
  // SetCallBitRates.
  rates = merged;
  return true;
}

void ApplyTransportOptions(const TransportOptions& options, TransportOptionsTarget& target) {
  if (options.speakingCallback) target.SetSpeakingCallback(*options.speakingCallback);
  if (options.localUser) target.ApplyEncodingOptions(*options.localUser);
  if (options.selfDeafen) target.SetSelfDeafen(*options.selfDeafen);
  // The mode object is replaced before the same record's input-mode options are applied. Those
  // options are therefore merged and handed to the new object, not to the one being discarded.
  if (options.inputMode) target.SetInputMode(*options.inputMode);
  if (options.inputModeOptions) target.ApplyInputModeOptions(*options.inputModeOptions);
  if (options.connection) target.ApplyConnectionSettings(*options.connection);
  if (options.minimumOutputDelay) {
    // A negative delay becomes 0 and anything above the limit is cut to it, e.g. 750 gives 500.
    target.SetMinimumOutputDelay(
        std::clamp(*options.minimumOutputDelay, 0, kMaxMinimumOutputDelayMs));
  }
  if (options.callMinBitRate || options.callBitRate || options.callMaxBitRate) {
    // Starts from the target's current rates, so bit rates absent from the record keep their
    // values.
    CallBitRates rates = target.GetCallBitRates();
    if (MergeCallBitRates(rates, options)) target.SetCallBitRates(rates);
  }
  if (options.codecs) target.ApplyCodecOptions(*options.codecs);
  if (options.prioritySpeaker) target.ApplyPrioritySpeakerOptions(*options.prioritySpeaker);
}

Optional<TransportOptions> MakeConnectionRetriesOptions(int32_t baseDelayMs, int32_t maxDelayMs,
                                                        int32_t maxAttempts) {
  ConnectionRetries retries{baseDelayMs, maxDelayMs, maxAttempts};
  // Absent when ValidateConnectionRetries rejects the triple (it logs why), so no record with
  // unusable retries is built.
  if (!ValidateConnectionRetries(retries)) return {};
  TransportOptions options;
  // Only retries is set; every other connection field stays absent.
  options.connection = ConnectionSettings{.retries = retries};
  return options;
}

TransportOptions MakeEncodingBitRateOptions(int32_t bitRate) {
  TransportOptions options;
  options.localUser = EncodingOptions{.voiceBitRate = bitRate};
  return options;
}

TransportOptions MakeSelfMuteOptions(bool mute) {
  TransportOptions options;
  options.localUser = EncodingOptions{.selfMute = mute};
  return options;
}

TransportOptions MakeSelfDeafenOptions(bool deafen) {
  TransportOptions options;
  options.selfDeafen = deafen;
  return options;
}

TransportOptions MakeMinimumOutputDelayOptions(int32_t delayMs) {
  TransportOptions options;
  options.minimumOutputDelay = delayMs;
  return options;
}

TransportOptions MakePttActiveOptions(bool active, bool priority) {
  TransportOptions options;
  // pttReleaseDelay stays absent; only the active and priority flags are carried.
  options.inputModeOptions = InputModeOptions{.ptt = PttOptions{.active = active, .priority = priority}};
  return options;
}

TransportOptions MakeConnectionCallbacksOptions(
    SpeakingCallback speakingCallback,
    std::function<void(int, int, ConnectionAttemptResult)> attemptCallback,
    std::function<void(int, const std::string&, uint16_t)> pingCallback) {
  TransportOptions options;
  options.speakingCallback = std::move(speakingCallback);
  // The speaking callback sits at the top level, while the attempt and ping callbacks travel
  // inside the connection settings.
  options.connection = ConnectionSettings{.attemptCallback = std::move(attemptCallback),
                                          .pingCallback = std::move(pingCallback)};
  return options;
}

}  // namespace corvane
