/*
 * Merges, validates and supplies defaults for the option records. Each Merge copies only the
 * fields present in the source and leaves the rest of the target alone; nested records are created
 * in the target before they are merged into. MergeVideoEncodingOptions is the one merge that
 * validates: it builds a merged copy, then commits the size triple and the bit-rate triple
 * separately, each only if it passes. Encryption key values are checked one by one and by count
 * before a key is built, and the key bytes are zeroed when settings are overwritten or destroyed.
 */
#include "native/core/options.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "native/encryption/packet_crypter.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"

namespace corvane {

void VadOptions::Merge(VadOptions& target, const VadOptions& source) {
  target.levelCallback.Merge(source.levelCallback);
  target.vadLeading.Merge(source.vadLeading);
  target.vadTrailing.Merge(source.vadTrailing);
  target.vadThreshold.Merge(source.vadThreshold);
  target.vadAutoThreshold.Merge(source.vadAutoThreshold);
}

void PttOptions::Merge(PttOptions& target, const PttOptions& source) {
  target.active.Merge(source.active);
  target.priority.Merge(source.priority);
  target.pttReleaseDelay.Merge(source.pttReleaseDelay);
}

namespace {

// Merges a nested optional record, creating an empty one in the target first.
template <typename Record>
void MergeNested(Optional<Record>& target, const Optional<Record>& source) {
  if (!source) return;
  // An absent target would fail the check in operator*, so a default-built record is put in place
  // first.
  if (!target) target = Record{};
  Record::Merge(*target, *source);
}

}  // namespace

void InputModeOptions::Merge(InputModeOptions& target, const InputModeOptions& source) {
  MergeNested(target.vad, source.vad);
  MergeNested(target.ptt, source.ptt);
}

bool ValidateConnectionRetries(const ConnectionRetries& retries) {
  if (retries.baseDelayMs >= 1 && retries.maxDelayMs >= retries.baseDelayMs &&
      retries.maxAttempts >= 1) {
    return true;
  }
  RTC_LOG(LS_ERROR) << "ConfigureConnectionRetries error: rejected baseDelayMs "
                    << retries.baseDelayMs << " maxDelayMs " << retries.maxDelayMs
                    << " maxAttempts " << retries.maxAttempts
                    << " (need baseDelayMs >= 1, maxDelayMs >= baseDelayMs, maxAttempts >= 1)";
  return false;
}

bool ValidateEncryptionKeyLength(const std::string& mode, size_t keyLength) {
  // Only an exact match with kPacketKeyLength passes.
  if (keyLength == kPacketKeyLength) return true;
  RTC_LOG(LS_ERROR) << "SetEncryptionSettings mode: " << foundation::EscapeForLog(mode) << " error: expected "
                    << kPacketKeyLength << " byte key, received " << keyLength << " bytes";
  return false;
}

bool MergeVideoEncodingOptions(VideoEncodingOptions& current, const VideoEncodingOptions& given) {
  // Merging into a copy lets each group be checked on the combined result before any of it reaches
  // current.
  VideoEncodingOptions merged = current;
  VideoEncodingOptions::Merge(merged, given);
  // The degradation preference is committed at once, whatever happens to the size and the rates.
  current.degradationPreference.Merge(given.degradationPreference);

  // An absent field counts as 0 and so fails the ≥ 1 test below.
  const int32_t width = merged.width ? *merged.width : 0;
  const int32_t height = merged.height ? *merged.height : 0;
  const int32_t frameRate = merged.frameRate ? *merged.frameRate : 0;
  // Example: a given width of 1280 over a stored 640×480 at 30 commits 1280×480 at 30, while a
  // given frameRate of 0 keeps the stored triple and logs.
  const bool sizeGiven = given.width || given.height || given.frameRate;
  const bool sized = width >= 1 && height >= 1 && frameRate >= 1;
  if (sizeGiven && sized) {
    current.width = merged.width;
    current.height = merged.height;
    current.frameRate = merged.frameRate;
  } else if (sizeGiven) {
    RTC_LOG(LS_ERROR) << "Video encoding options refused, the previous size stays: width " << width
                      << " height " << height << " frame rate " << frameRate
                      << " (need each >= 1)";
  }

  // With no rate given, the return value reports only whether a size was committed.
  if (!given.bitRate && !given.minBitRate && !given.maxBitRate)
    return sizeGiven && sized;
  // The rates left out follow the given ones into order, so one new bound
  // never contradicts the stored rest.
  int32_t minimum = merged.minBitRate ? *merged.minBitRate : 0;
  int32_t target = merged.bitRate ? *merged.bitRate : 0;
  int32_t maximum = merged.maxBitRate ? *merged.maxBitRate : 0;
  // Example: stored minimum 400000, target 2500000, maximum 2500000, and a given minBitRate of
  // 3000000: the maximum rises to 3000000, and the target is clamped up to 3000000, so the triple
  // commits in order.
  if (!given.maxBitRate) {
    if (given.minBitRate) maximum = std::max(maximum, minimum);
    if (given.bitRate) maximum = std::max(maximum, target);
  }
  if (!given.minBitRate) {
    // A new maximum below the stored minimum pulls the minimum down to it.
    if (given.maxBitRate) minimum = std::min(minimum, maximum);
    if (given.bitRate) minimum = std::min(minimum, target);
  }
  // The lower bound min(minimum, maximum) keeps std::clamp's bounds in order even when the given
  // rates themselves are disordered; the check below then refuses them.
  if (!given.bitRate) target = std::clamp(target, std::min(minimum, maximum), maximum);
  // WebRTC aborts on disordered rates, a negative minimum and a maximum of 0.
  if (minimum >= 0 && minimum <= target && target <= maximum && maximum >= 1) {
    current.minBitRate = minimum;
    current.bitRate = target;
    current.maxBitRate = maximum;
  } else {
    RTC_LOG(LS_ERROR) << "Video encoding options refused, the previous bit rates stay: "
                      << minimum << " <= " << target << " <= " << maximum
                      << " (need 0 <= minimum <= target <= maximum, maximum >= 1)";
  }
  // The return value reflects only the size commit; accepting or refusing the rates does not
  // change it.
  return sizeGiven && sized;
}

EncryptionSettings& EncryptionSettings::operator=(const EncryptionSettings& other) {
  if (this != &other) {
    // The old key bytes are zeroed before assignment can reuse or free their buffer.
    WipeKey();
    mode = other.mode;
    secretKey = other.secretKey;
  }
  return *this;
}

EncryptionSettings& EncryptionSettings::operator=(EncryptionSettings&& other) noexcept {
  if (this != &other) {
    WipeKey();
    mode = std::move(other.mode);
    // The moved vector hands its buffer to this object, which then wipes it when overwritten or
    // destroyed.
    secretKey = std::move(other.secretKey);
  }
  return *this;
}

EncryptionSettings::~EncryptionSettings() {
  WipeKey();
}

void EncryptionSettings::WipeKey() {
  if (!secretKey.empty())
    sodium_memzero(secretKey.data(), secretKey.size());
}

Optional<EncryptionSettings> MakeEncryptionSettings(std::string mode,
                                                   const std::vector<double>& keyValues) {
  // Every value must be a whole number from 0 to 255; the negated range test also rejects NaN, for
  // which every comparison is false.
  for (size_t i = 0; i < keyValues.size(); ++i) {
    double v = keyValues[i];
    // The value itself is part of the secret and stays out of the log.
    if (!(v >= 0.0 && v <= 255.0) || std::trunc(v) != v) {
      RTC_LOG(LS_ERROR) << "SetEncryptionSettings mode: " << foundation::EscapeForLog(mode)
                        << " error: key value at index " << i << " is not a byte";
      return {};
    }
  }
  // The values are checked before the length, so a key that has both faults reports the bad value.
  if (!ValidateEncryptionKeyLength(mode, keyValues.size())) return {};
  EncryptionSettings settings;
  settings.mode = std::move(mode);
  settings.secretKey.reserve(keyValues.size());
  // The checks above make each cast to uint8_t exact.
  for (double v : keyValues) settings.secretKey.push_back(static_cast<uint8_t>(v));
  return settings;
}

void AudioEncodingOptions::Merge(AudioEncodingOptions& target, const AudioEncodingOptions& source) {
  target.fec.Merge(source.fec);
  target.dtx.Merge(source.dtx);
  target.packetLossRate.Merge(source.packetLossRate);
}

void VideoEncodingOptions::Merge(VideoEncodingOptions& target, const VideoEncodingOptions& source) {
  target.bitRate.Merge(source.bitRate);
  target.minBitRate.Merge(source.minBitRate);
  target.maxBitRate.Merge(source.maxBitRate);
  target.width.Merge(source.width);
  target.height.Merge(source.height);
  target.frameRate.Merge(source.frameRate);
  target.degradationPreference.Merge(source.degradationPreference);
}

void EncodingOptions::MergeSpareGroup(EncodingSpareGroup& target, const EncodingSpareGroup& source) {
  target.valueA.Merge(source.valueA);
  target.valueB.Merge(source.valueB);
  target.intValue.Merge(source.intValue);
}

void CodecOptions::Merge(CodecOptions& target, const CodecOptions& source) {
  target.videoCodecs.Merge(source.videoCodecs);
  target.videoCodec.Merge(source.videoCodec);
  target.audioCodecs.Merge(source.audioCodecs);
  target.audioCodec.Merge(source.audioCodec);
}

void PrioritySpeakerOptions::Merge(PrioritySpeakerOptions& target,
                                   const PrioritySpeakerOptions& source) {
  target.attenuation.Merge(source.attenuation);
}

// The defaults, in the order they are built (later ones copy earlier ones).

const AudioEncodingOptions kDefaultAudioEncodingOptions{
    .fec = false, .dtx = false, .packetLossRate = 0.0};

// These defaults meet the merge's rules: 400000 ≤ 2500000 ≤ 2500000, and 640×480 at 30 has each
// side at least 1.
const VideoEncodingOptions kDefaultVideoEncodingOptions{
    .bitRate = 2500000,
    .minBitRate = 400000,
    .maxBitRate = 2500000,
    .width = 640,
    .height = 480,
    .frameRate = 30,
    .degradationPreference = kDegradationBalanced,
};

const EncodingSpareGroup kDefaultSpareGroup{.valueA = 1.0f, .valueB = 0.0f, .intValue = 0};

// levelCallback is present but holds no function.
const VadOptions kDefaultVadOptions{
    .levelCallback = std::function<void(float, unsigned)>(),
    .vadLeading = int64_t{10},
    .vadTrailing = 40,
    .vadThreshold = 0.0f,
    .vadAutoThreshold = 0,
};

const PttOptions kDefaultPttOptions{.active = false, .priority = false, .pttReleaseDelay = 0u};

// Copies of the VAD and PTT defaults, which are defined earlier in this file and so are already
// initialised when this one is built.
const InputModeOptions kDefaultInputModeOptions{.vad = kDefaultVadOptions,
                                                .ptt = kDefaultPttOptions};

namespace {

// The VP8 parameter map carries one entry with an empty name and value.
VideoCodecDescription DefaultVp8() {
  return {.payloadType = 101, .rtxPayloadType = 102, .name = "VP8", .params = {{"", ""}}};
}

}  // namespace

// The list and the selected video codec both come from DefaultVp8, so they match; the audio list
// entry has 2 channels with stereo set, while the send codec has 1 channel.
const CodecOptions kDefaultCodecOptions{
    .videoCodecs = std::vector<VideoCodecDescription>{DefaultVp8()},
    .videoCodec = DefaultVp8(),
    .audioCodecs = std::vector<AudioCodecDescription>{{.payloadType = 120,
                                                       .name = "opus",
                                                       .clockRate = 48000,
                                                       .channels = 2,
                                                       .params = {{"stereo", "1"}}}},
    .audioCodec =
        AudioSendCodec{.payloadType = 120, .name = "opus", .clockRate = 48000, .channels = 1},
};

const Optional<float> kDefaultPriorityAttenuation = 0.1f;

}  // namespace corvane
