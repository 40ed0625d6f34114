#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "native/core/optional.h"
#include "native/transport/connection_info.h"

namespace corvane {

// Option records: plain aggregates of Optional fields. A sender fills what it
// wants to change; a consumer that keeps a record folds received ones into it
// with Merge, which copies present fields and never clears one.

struct VadOptions {
  // Receives the frame level (dB) and the speaking decision (1 or 0).
  Optional<std::function<void(float level, unsigned speaking)>> levelCallback{};
  Optional<int64_t> vadLeading{};       // outgoing packets held back in voice-activity mode
  Optional<int32_t> vadTrailing{};      // speaking lasts this many 10 ms steps after the level drops
  Optional<float> vadThreshold{};       // dB
  Optional<int32_t> vadAutoThreshold{}; // 0..3: WebRTC VAD mode; anything else: VAD off

  static void Merge(VadOptions& target, const VadOptions& source);
};

struct PttOptions {
  Optional<bool> active{};
  Optional<bool> priority{};
  Optional<uint32_t> pttReleaseDelay{};  // ms of transmission after release

  static void Merge(PttOptions& target, const PttOptions& source);
};

struct InputModeOptions {
  Optional<VadOptions> vad{};
  Optional<PttOptions> ptt{};

  // A target without vad (or ptt) gets exactly the source's present fields.
  static void Merge(InputModeOptions& target, const InputModeOptions& source);
};

struct ConnectionRetries {
  int32_t baseDelayMs = 0;  // first gap between IP-discovery requests
  int32_t maxDelayMs = 0;   // largest gap
  int32_t maxAttempts = 0;  // requests before the attempt fails
};

// True for a usable triple: base delay >= 1 ms, maximum >= base, at least one
// attempt. A zero base delay would make the libuv attempt timer fire once and
// never repeat. Logs the rejected triple.
bool ValidateConnectionRetries(const ConnectionRetries& retries);

// Every copy wipes its key when it is destroyed or overwritten, so the
// copies the options take on their way to the connection leave nothing in
// freed memory.
struct EncryptionSettings {
  EncryptionSettings() = default;
  EncryptionSettings(std::string mode, std::vector<uint8_t> secretKey)
      : mode(std::move(mode)), secretKey(std::move(secretKey)) {}
  EncryptionSettings(const EncryptionSettings& other) = default;
  EncryptionSettings(EncryptionSettings&& other) noexcept = default;
  EncryptionSettings& operator=(const EncryptionSettings& other);
  EncryptionSettings& operator=(EncryptionSettings&& other) noexcept;
  ~EncryptionSettings();
  void WipeKey();

  std::string mode;                // "xsalsa20_poly1305", "..._suffix" or "..._lite"
  std::vector<uint8_t> secretKey;  // exactly kPacketKeyLength (32) bytes; never logged
};

// True when the key has the right length; otherwise logs the key-length error
// (with the mode and the received length, never the key).
bool ValidateEncryptionKeyLength(const std::string& mode, size_t keyLength);

// Builds encryption settings from key values as they arrive from the script
// (numbers). Every value must be a whole number 0..255 and there must be
// exactly 32 of them: nothing is truncated. Absent when rejected (logged).
Optional<EncryptionSettings> MakeEncryptionSettings(std::string mode,
                                                   const std::vector<double>& keyValues);

struct ConnectionSettings {
  Optional<double> simulatedPacketLoss{};  // accepted, unused
  Optional<bool> qos{};
  Optional<ConnectionRetries> retries{};
  Optional<std::function<void(int attempt, int nextAttemptInMs, ConnectionAttemptResult result)>>
      attemptCallback{};
  Optional<EncryptionSettings> encryptionSettings{};
  Optional<std::function<void(int rttMs, const std::string& host, uint16_t port)>> pingCallback{};
};

struct Attenuation {
  bool enabled = false;
  float factor = 0.0f;
  int32_t flags = 0;  // bit 0: while others speak; bit 1: while the local user speaks
};

struct AudioEncodingOptions {
  Optional<bool> fec{};
  Optional<bool> dtx{};
  Optional<double> packetLossRate{};  // fraction

  static void Merge(AudioEncodingOptions& target, const AudioEncodingOptions& source);
};

// Degradation preference as the script names it. WebRTC numbers its enum in
// another order, so it is converted by name (DegradationPreferenceToWebRtc).
enum DegradationPreferenceOption : int32_t {
  kDegradationDisabled = 1,
  kDegradationMaintainResolution = 2,
  kDegradationMaintainFrameRate = 3,
  kDegradationBalanced = 4,
};

struct VideoEncodingOptions {
  Optional<int32_t> bitRate{};
  Optional<int32_t> minBitRate{};
  Optional<int32_t> maxBitRate{};
  Optional<int32_t> width{};
  Optional<int32_t> height{};
  Optional<int32_t> frameRate{};
  Optional<int32_t> degradationPreference{};  // DegradationPreferenceOption

  static void Merge(VideoEncodingOptions& target, const VideoEncodingOptions& source);
};
// Merges the script's video encoding values into `current`. Bit rates left
// out follow the given ones into order (a new maximum lowers target and
// minimum, a new minimum raises target and maximum, a new target moves
// either bound). The size (width, height, frame rate: each at least 1) and
// the bit rates (0 <= minimum <= target <= maximum, maximum at least 1) are
// each taken only when usable; a refusal is logged and keeps the previous
// ones. True when a given size was taken.
bool MergeVideoEncodingOptions(VideoEncodingOptions& current, const VideoEncodingOptions& given);

struct EncodingSpareGroup {
  Optional<float> valueA{};
  Optional<float> valueB{};
  Optional<int32_t> intValue{};
};

struct EncodingOptions {
  Optional<int32_t> voiceBitRate{};
  Optional<bool> selfMute{};
  Optional<Attenuation> attenuation{};
  Optional<AudioEncodingOptions> audioEncoding{};
  Optional<VideoEncodingOptions> videoEncoding{};
  Optional<EncodingSpareGroup> spareGroup{};

  static void MergeSpareGroup(EncodingSpareGroup& target, const EncodingSpareGroup& source);
};

struct VideoCodecDescription {
  uint8_t payloadType = 0;
  uint8_t rtxPayloadType = 0;
  std::string name;
  std::map<std::string, std::string> params;
};

struct AudioCodecDescription {
  uint8_t payloadType = 0;
  std::string name;
  int32_t clockRate = 0;
  int32_t channels = 0;
  std::map<std::string, std::string> params;
};

struct AudioSendCodec {
  uint8_t payloadType = 0;
  std::string name;
  int32_t clockRate = 48000;  // Hz; Opus always runs at 48000
  int32_t channels = 0;
};

struct CodecOptions {
  Optional<std::vector<VideoCodecDescription>> videoCodecs{};
  Optional<VideoCodecDescription> videoCodec{};
  Optional<std::vector<AudioCodecDescription>> audioCodecs{};
  Optional<AudioSendCodec> audioCodec{};

  // Present fields replace the target's whole (a present empty list empties it).
  static void Merge(CodecOptions& target, const CodecOptions& source);
};

struct PrioritySpeakerOptions {
  Optional<float> attenuation{};  // gain of non-priority users while a priority speaker talks

  static void Merge(PrioritySpeakerOptions& target, const PrioritySpeakerOptions& source);
};

// Process-wide defaults, built once at start-up and never modified.
extern const AudioEncodingOptions kDefaultAudioEncodingOptions;
extern const VideoEncodingOptions kDefaultVideoEncodingOptions;
extern const EncodingSpareGroup kDefaultSpareGroup;
extern const VadOptions kDefaultVadOptions;
extern const PttOptions kDefaultPttOptions;
extern const InputModeOptions kDefaultInputModeOptions;
extern const CodecOptions kDefaultCodecOptions;
extern const Optional<float> kDefaultPriorityAttenuation;

}  // namespace corvane
