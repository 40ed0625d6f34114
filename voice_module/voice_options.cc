/*
 * Turns the script's options dictionary into a corvane::TransportOptions record, one key at a
 * time. Find reads a key only from a dictionary, and Int and Float turn wrong kinds into zero. The
 * input mode picks which nested option group InputModeOptionsFor fills. Fields are collected into
 * separate encoding, audio, video and connection groups, which are moved into the record only at
 * the end.
 */
#include "voice_module/voice_options.h"

#include <sodium.h>

#include <string>
#include <vector>

namespace cvn {
namespace {

using foundation::Value;

// A non-dictionary value, including a missing nested group, yields null for every key.
const Value* Find(const Value& dict, std::string_view key) {
  const foundation::Dictionary* d = dict.dictionary();
  return d ? d->find(key) : nullptr;
}

// The platform's number accessors: a wrong kind reads as 0.
int32_t Int(const Value& v) { return v.toInt32().value_or(0); }
float Float(const Value& v) { return v.toFloat().value_or(0.0f); }

// Mode 1 fills only vad, mode 2 only ptt; any other mode returns both unset. Keys missing from
// dict keep the option struct's defaults.
corvane::InputModeOptions InputModeOptionsFor(int32_t mode, const Value& dict) {
  corvane::InputModeOptions result;
  if (mode == 1) {
    corvane::VadOptions vad;
    if (const Value* v = Find(dict, "vadThreshold")) vad.vadThreshold = Float(*v);
    if (const Value* v = Find(dict, "vadLeading")) vad.vadLeading = static_cast<int64_t>(Int(*v));
    if (const Value* v = Find(dict, "vadTrailing")) vad.vadTrailing = Int(*v);
    if (const Value* v = Find(dict, "vadAutoThreshold")) vad.vadAutoThreshold = Int(*v);
    result.vad = std::move(vad);
  } else if (mode == 2) {
    corvane::PttOptions ptt;
    if (const Value* v = Find(dict, "pttReleaseDelay")) {
      // A negative delay would wrap to about 49 days of transmission.
      double delay = v->toDouble().value_or(0.0);
      // The sign is checked on the double before the unsigned read: 250 gives 250, while 0 and -3
      // both give 0.
      ptt.pttReleaseDelay = delay > 0 ? v->toUInt32().value_or(0) : 0u;
    }
    result.ptt = std::move(ptt);
  }
  return result;
}

}  // namespace

corvane::TransportOptions TransportOptionsFromDictionary(const Value& options) {
  corvane::TransportOptions record;
  corvane::EncodingOptions encoding;
  corvane::AudioEncodingOptions audio;
  corvane::VideoEncodingOptions video;
  corvane::ConnectionSettings connection;

  if (const Value* v = Find(options, "selfMute")) encoding.selfMute = v->toBool();
  if (const Value* v = Find(options, "inputMode")) {
    int32_t mode = Int(*v);
    record.inputMode = mode;
    const Value* modeOptions = Find(options, "inputModeOptions");
    // Without inputModeOptions an empty Value is passed, so every mode option keeps its default.
    record.inputModeOptions = InputModeOptionsFor(mode, modeOptions ? *modeOptions : Value());
  }

  const Value* attenuation = Find(options, "attenuation");
  const Value* factor = Find(options, "attenuationFactor");
  // Both keys are needed; attenuation or attenuationFactor alone leaves encoding.attenuation
  // unset.
  if (attenuation && factor) {
    corvane::Attenuation a;
    a.enabled = attenuation->toBool();
    a.factor = Float(*factor);
    const Value* self = Find(options, "attenuateWhileSpeakingSelf");
    const Value* others = Find(options, "attenuateWhileSpeakingOthers");
    // Self adds 2 and others add 1: only self gives 2, only others gives 1, both give 3.
    a.flags = (self && self->toBool() ? 2 : 0) + (others && others->toBool() ? 1 : 0);
    encoding.attenuation = a;
  }

  if (const Value* v = Find(options, "encodingBitRate")) encoding.voiceBitRate = Int(*v);
  // Both keys write voiceBitRate, and this later one wins when both are given.
  if (const Value* v = Find(options, "encodingVoiceBitRate")) encoding.voiceBitRate = Int(*v);
  if (const Value* v = Find(options, "encodingVideoBitRate")) video.bitRate = Int(*v);
  if (const Value* v = Find(options, "encodingVideoMaxBitRate")) video.maxBitRate = Int(*v);
  if (const Value* v = Find(options, "encodingVideoMinBitRate")) video.minBitRate = Int(*v);
  if (const Value* v = Find(options, "encodingVideoWidth")) video.width = Int(*v);
  if (const Value* v = Find(options, "encodingVideoHeight")) video.height = Int(*v);
  if (const Value* v = Find(options, "encodingVideoFrameRate")) video.frameRate = Int(*v);
  if (const Value* v = Find(options, "encodingVideoDegradationPreference")) {
    video.degradationPreference = Int(*v);
  }
  if (const Value* v = Find(options, "minimumOutputDelay")) record.minimumOutputDelay = Int(*v);
  if (const Value* v = Find(options, "simulatedPacketLoss")) {
    // The value passes through float before widening, so it keeps only float precision.
    connection.simulatedPacketLoss = static_cast<double>(Float(*v));
  }
  if (const Value* v = Find(options, "fec")) audio.fec = v->toBool();
  if (const Value* v = Find(options, "dtx")) audio.dtx = v->toBool();
  if (const Value* v = Find(options, "packetLossRate")) {
    audio.packetLossRate = static_cast<double>(Float(*v));
  }
  if (const Value* v = Find(options, "qos")) connection.qos = v->toBool();
  if (const Value* v = Find(options, "callBitRate")) record.callBitRate = Int(*v);
  if (const Value* v = Find(options, "callMaxBitRate")) record.callMaxBitRate = Int(*v);
  if (const Value* v = Find(options, "callMinBitRate")) record.callMinBitRate = Int(*v);

  if (const Value* settings = Find(options, "encryptionSettings")) {
    if (const Value* mode = Find(*settings, "mode")) {
      // A secretKey that is missing or not an array leaves the key empty. The mode is still passed
      // on with that empty key.
      std::vector<double> key;
      const Value* secretKey = Find(*settings, "secretKey");
      if (const foundation::Array* values = secretKey ? secretKey->array() : nullptr) {
        key.reserve(values->size());
        // A value that is not a number is refused with the rest of the key.
        for (const Value& value : *values) key.push_back(value.toDouble().value_or(-1.0));
      }
      corvane::Optional<corvane::EncryptionSettings> made =
          corvane::MakeEncryptionSettings(mode->toString().value_or(""), key);
      // The key's numbers are a copy of the secret too.
      sodium_memzero(key.data(), key.size() * sizeof(double));
      // When the settings cannot be made, encryptionSettings stays unset and the rest of the
      // record is kept.
      if (made) connection.encryptionSettings = std::move(*made);
    }
  }

  // The groups are moved in unconditionally, so they are present even when no key filled them.
  encoding.audioEncoding = std::move(audio);
  encoding.videoEncoding = std::move(video);
  record.localUser = std::move(encoding);
  record.connection = std::move(connection);
  return record;
}

}  // namespace cvn
