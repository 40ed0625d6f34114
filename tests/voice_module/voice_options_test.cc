// The script's per-connection options dictionary as a TransportOptions record.
#include "voice_module/voice_options.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace cvn {
namespace {

using corvane::TransportOptions;
using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;

// Dereferences the parse result without a check, so every JSON literal passed here must be valid
// or the test itself breaks before reaching the code under test.
Value Parse(const char* json) { return *Value::ParseJson(json); }

// The parts every record carries, present but empty.
void ExpectBareGroups(const TransportOptions& r) {
  // These ASSERTs return only from this helper, not from the calling test, so a caller keeps
  // running and would then dereference the missing group.
  ASSERT_TRUE(r.localUser);
  ASSERT_TRUE(r.localUser->audioEncoding);
  ASSERT_TRUE(r.localUser->videoEncoding);
  ASSERT_TRUE(r.connection);
}

TEST(VoiceOptionsTranslationTest, EmptyDictionaryGivesEmptyGroupsOnly) {
  // An empty dictionary, a default Value and a plain string must all give the same bare record, so
  // any input that is not a dictionary reads as an empty one.
  for (const Value& input : {Value::NewDictionary(), Value(), Value("not a dictionary")}) {
    TransportOptions r = TransportOptionsFromDictionary(input);
    ExpectBareGroups(r);
    // Each group is checked with one OR of its optional fields, so a failure says a group has
    // something set but not which field it is.
    EXPECT_FALSE(r.localUser->voiceBitRate || r.localUser->selfMute || r.localUser->attenuation ||
                 r.localUser->spareGroup);
    EXPECT_FALSE(r.localUser->audioEncoding->fec || r.localUser->audioEncoding->dtx ||
                 r.localUser->audioEncoding->packetLossRate);
    EXPECT_FALSE(r.localUser->videoEncoding->bitRate || r.localUser->videoEncoding->width);
    EXPECT_FALSE(r.connection->qos || r.connection->simulatedPacketLoss ||
                 r.connection->encryptionSettings || r.connection->retries ||
                 r.connection->attemptCallback || r.connection->pingCallback);
    EXPECT_FALSE(r.speakingCallback || r.inputMode || r.inputModeOptions || r.selfDeafen ||
                 r.minimumOutputDelay || r.codecs || r.callBitRate || r.callMinBitRate ||
                 r.callMaxBitRate || r.prioritySpeaker);
  }
}

TEST(VoiceOptionsTranslationTest, InputModes) {
  // Voice activity: every key read, leading widened.
  TransportOptions vad = TransportOptionsFromDictionary(Parse(
      R"({"inputMode": 1, "inputModeOptions": {"vadThreshold": -40.5, "vadLeading": 20,
          "vadTrailing": 30, "vadAutoThreshold": 3}})"));
  // Asserted first because the lines below dereference these optionals, and doing that on an empty
  // one is undefined.
  ASSERT_TRUE(vad.inputMode && vad.inputModeOptions && vad.inputModeOptions->vad);
  EXPECT_EQ(*vad.inputMode, 1);
  EXPECT_FALSE(vad.inputModeOptions->ptt);
  EXPECT_FLOAT_EQ(*vad.inputModeOptions->vad->vadThreshold, -40.5f);
  EXPECT_EQ(*vad.inputModeOptions->vad->vadLeading, 20);
  EXPECT_EQ(*vad.inputModeOptions->vad->vadTrailing, 30);
  EXPECT_EQ(*vad.inputModeOptions->vad->vadAutoThreshold, 3);
  // The level callback has no dictionary key, so it stays unset even when every voice-activity key
  // is given.
  EXPECT_FALSE(vad.inputModeOptions->vad->levelCallback);

  // Push to talk: only the release delay; a stray voice-activity key ignored.
  TransportOptions ptt = TransportOptionsFromDictionary(Parse(
      R"({"inputMode": 2, "inputModeOptions": {"pttReleaseDelay": 250, "vadThreshold": -3}})"));
  // Mode 2 takes the push-to-talk branch, which reads only the release delay, so the stray
  // vadThreshold leaves no voice-activity group behind.
  ASSERT_TRUE(ptt.inputModeOptions && ptt.inputModeOptions->ptt);
  EXPECT_FALSE(ptt.inputModeOptions->vad);
  EXPECT_EQ(*ptt.inputModeOptions->ptt->pttReleaseDelay, 250u);
  // The active and priority fields have no keys in the input and must stay unset.
  EXPECT_FALSE(ptt.inputModeOptions->ptt->active || ptt.inputModeOptions->ptt->priority);

  // Push to talk without options: present, empty.
  TransportOptions bare = TransportOptionsFromDictionary(Parse(R"({"inputMode": 2})"));
  ASSERT_TRUE(bare.inputModeOptions && bare.inputModeOptions->ptt);
  EXPECT_FALSE(bare.inputModeOptions->ptt->pttReleaseDelay);

  // A negative release delay is sent as 0, not wrapped.
  TransportOptions negative = TransportOptionsFromDictionary(
      Parse(R"({"inputMode": 2, "inputModeOptions": {"pttReleaseDelay": -5}})"));
  // The delay is unsigned, so -5 has to clamp to 0; a plain cast would wrap it to a very large
  // value.
  EXPECT_EQ(*negative.inputModeOptions->ptt->pttReleaseDelay, 0u);

  // Any other mode: stored as given, options present and empty.
  TransportOptions other = TransportOptionsFromDictionary(
      Parse(R"({"inputMode": 3, "inputModeOptions": {"pttReleaseDelay": 9}})"));
  // Mode 3 matches neither branch: the number is kept as given, and a push-to-talk key in its
  // options is dropped.
  EXPECT_EQ(*other.inputMode, 3);
  ASSERT_TRUE(other.inputModeOptions);
  EXPECT_FALSE(other.inputModeOptions->vad || other.inputModeOptions->ptt);

  // Options without a mode are not read.
  TransportOptions noMode =
      TransportOptionsFromDictionary(Parse(R"({"inputModeOptions": {"vadThreshold": -3}})"));
  // With no mode, neither the mode nor its options group is created.
  EXPECT_FALSE(noMode.inputMode || noMode.inputModeOptions);
}

TEST(VoiceOptionsTranslationTest, AttenuationNeedsBothKeys) {
  // Here present says whether the attenuation group exists, and flags is the bitmask expected when
  // it does.
  struct Case {
    const char* json;
    bool present;
    int flags;
  };
  // Reading the expected flags, self and others together give 3, self alone gives 2 and others
  // alone gives 1, so self is bit 2 and others is bit 1. The numeric 1 counts as true. The group
  // needs both "attenuation" and "attenuationFactor", and a false "attenuation" still creates it.
  const Case cases[] = {
      {R"({"attenuation": true, "attenuationFactor": 0.5, "attenuateWhileSpeakingSelf": true,
           "attenuateWhileSpeakingOthers": true})", true, 3},
      {R"({"attenuation": true, "attenuationFactor": 0.5, "attenuateWhileSpeakingSelf": true})",
       true, 2},
      {R"({"attenuation": false, "attenuationFactor": 0.5, "attenuateWhileSpeakingOthers": 1})",
       true, 1},
      {R"({"attenuation": true, "attenuateWhileSpeakingSelf": true})", false, 0},
      {R"({"attenuationFactor": 0.5, "attenuateWhileSpeakingOthers": true})", false, 0},
  };
  for (const Case& c : cases) {
    TransportOptions r = TransportOptionsFromDictionary(Parse(c.json));
    // An ASSERT here ends the whole test at the first wrong case, and the streamed JSON shows
    // which case it was.
    ASSERT_EQ(static_cast<bool>(r.localUser->attenuation), c.present) << c.json;
    if (!c.present) continue;
    EXPECT_EQ(r.localUser->attenuation->flags, c.flags) << c.json;
    EXPECT_FLOAT_EQ(r.localUser->attenuation->factor, 0.5f);
  }
  // Attenuation turned off with no speaking keys: the group exists but is disabled with no flags
  // set.
  TransportOptions off = TransportOptionsFromDictionary(
      Parse(R"({"attenuation": false, "attenuationFactor": 0.25})"));
  EXPECT_FALSE(off.localUser->attenuation->enabled);
  EXPECT_EQ(off.localUser->attenuation->flags, 0);
}

TEST(VoiceOptionsTranslationTest, BitRatesVideoAndTheRest) {
  // The unknown key must be ignored, not rejected, and both voice bit-rate keys are present
  // together.
  TransportOptions r = TransportOptionsFromDictionary(Parse(
      R"({"encodingVoiceBitRate": 64000, "encodingBitRate": 32000, "selfMute": true,
          "encodingVideoBitRate": 1, "encodingVideoMaxBitRate": 2, "encodingVideoMinBitRate": 3,
          "encodingVideoWidth": 640, "encodingVideoHeight": 480, "encodingVideoFrameRate": 30,
          "encodingVideoDegradationPreference": 4, "minimumOutputDelay": 120,
          "simulatedPacketLoss": 0.25, "fec": true, "dtx": false, "packetLossRate": 0.1,
          "qos": true, "callBitRate": 500, "callMaxBitRate": 900, "callMinBitRate": 100,
          "unknownKey": 7})"));
  // The voice key wins over the older one, whatever the order.
  EXPECT_EQ(*r.localUser->voiceBitRate, 64000);
  EXPECT_TRUE(*r.localUser->selfMute);
  const auto& video = *r.localUser->videoEncoding;
  EXPECT_EQ(*video.bitRate, 1);
  EXPECT_EQ(*video.maxBitRate, 2);
  EXPECT_EQ(*video.minBitRate, 3);
  EXPECT_EQ(*video.width, 640);
  EXPECT_EQ(*video.height, 480);
  EXPECT_EQ(*video.frameRate, 30);
  EXPECT_EQ(*video.degradationPreference, 4);
  EXPECT_EQ(*r.minimumOutputDelay, 120);
  // The expected value is the float 0.25 widened to double, so the field is checked as stored
  // through float precision.
  EXPECT_DOUBLE_EQ(*r.connection->simulatedPacketLoss, static_cast<double>(0.25f));
  EXPECT_TRUE(*r.localUser->audioEncoding->fec);
  EXPECT_FALSE(*r.localUser->audioEncoding->dtx);
  // Here 0.1f widened differs from the double 0.1, so this fails if the rate keeps full double
  // precision instead of passing through float.
  EXPECT_DOUBLE_EQ(*r.localUser->audioEncoding->packetLossRate, static_cast<double>(0.1f));
  EXPECT_TRUE(*r.connection->qos);
  EXPECT_EQ(*r.callBitRate, 500);
  EXPECT_EQ(*r.callMaxBitRate, 900);
  EXPECT_EQ(*r.callMinBitRate, 100);

  // Only the older key is given, so it alone fills the voice bit rate.
  TransportOptions old = TransportOptionsFromDictionary(Parse(R"({"encodingBitRate": 32000})"));
  EXPECT_EQ(*old.localUser->voiceBitRate, 32000);

  // Wrong kinds read as the accessor's default.
  TransportOptions wrong = TransportOptionsFromDictionary(
      Parse(R"({"encodingBitRate": "fast", "selfMute": "yes", "inputMode": null})"));
  // A text where a number or a bool is wanted yields 0 or false and still sets the field.
  EXPECT_EQ(*wrong.localUser->voiceBitRate, 0);
  EXPECT_FALSE(*wrong.localUser->selfMute);
  // A null mode still creates the mode field, as 0.
  EXPECT_EQ(*wrong.inputMode, 0);
}

// Builds an array of size integers where element i is i, except index 5, which holds fill; for
// example Key(32, 255) gives 0 to 4, then 255, then 6 to 31.
Value Key(int size, Value fill) {
  Value key = Value::NewArray();
  for (int i = 0; i < size; ++i) key.array()->push_back(i == 5 ? fill : Value(i));
  return key;
}

TEST(VoiceOptionsTranslationTest, Encryption) {
  // Captures log output for the whole test so the last check can search it.
  corvane::testing::LogCapture log;
  // Puts one encryptionSettings value into an otherwise empty dictionary and returns the resulting
  // optional settings.
  auto settingsOf = [](Value encryption) {
    Value options = Value::NewDictionary();
    options.dictionary()->set("encryptionSettings", std::move(encryption));
    return TransportOptionsFromDictionary(options).connection->encryptionSettings;
  };

  auto good = settingsOf(
      MakeDictionary({{"mode", "xsalsa20_poly1305_lite"}, {"secretKey", Key(32, 255)}}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->mode, "xsalsa20_poly1305_lite");
  ASSERT_EQ(good->secretKey.size(), 32u);
  EXPECT_EQ(good->secretKey[5], 255);
  // Index 31 holding 31 shows the bytes around the fill are copied in order, not just the filled
  // one.
  EXPECT_EQ(good->secretKey[31], 31);

  // Without "mode" nothing of the encryption changes, key or not.
  EXPECT_FALSE(settingsOf(MakeDictionary({{"secretKey", Key(32, 1)}})));
  // Bad keys are refused whole, never truncated: a value out of byte range,
  // a fraction, a text, a short key, no key.
  for (Value key : {Key(32, 256), Key(32, 1.5), Key(32, -1), Key(32, "x"), Key(31, 1), Value()}) {
    Value settings = MakeDictionary({{"mode", "xsalsa20_poly1305"}});
    // A null entry means the key is omitted entirely rather than set to null.
    if (!key.isNull()) settings.dictionary()->set("secretKey", key);
    EXPECT_FALSE(settingsOf(settings)) << key.toJsonText();
  }
  // No key byte reaches the log (213 is no index, length or mode text).
  settingsOf(MakeDictionary({{"mode", "xsalsa20_poly1305"}, {"secretKey", Key(31, 213)}}));
  EXPECT_EQ(log.Count("213"), 0u);
}

}  // namespace
}  // namespace cvn
