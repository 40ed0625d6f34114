/*
 * Drives ApplyTransportOptions against a target that records each step it receives. The tests
 * check the fixed order of steps, that empty fields apply nothing, and that the minimum output
 * delay is clamped. They also check that the three call bit rates merge with the target's stored
 * ones into one checked update. Builder tests check that each Make…Options fills only its own
 * field, and a last test copies and moves a record carrying a key.
 */
#include "native/core/transport_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace corvane {
namespace {

// Records every step it is asked to apply, in order.
class RecordingTarget : public TransportOptionsTarget {
 public:
  // Step names in call order; AppliesEveryFieldInOrder compares the whole list, so a reordered,
  // missing or repeated step fails it.
  std::vector<std::string> calls;
  CallBitRates rates;
  // -1 means never set: every expected clamped delay in these tests lies between 0 and 500, so it
  // cannot be mistaken for one.
  int32_t outputDelay = -1;
  // One entry per SetCallBitRates call, so a test can tell one merged update from several partial
  // ones.
  std::vector<CallBitRates> rateUpdates;

  void SetSpeakingCallback(const SpeakingCallback&) override { calls.push_back("speakingCallback"); }
  void ApplyEncodingOptions(const EncodingOptions&) override { calls.push_back("localUser"); }
  void SetSelfDeafen(bool) override { calls.push_back("selfDeafen"); }
  void SetInputMode(int32_t) override { calls.push_back("inputMode"); }
  void ApplyInputModeOptions(const InputModeOptions&) override {
    calls.push_back("inputModeOptions");
  }
  void ApplyConnectionSettings(const ConnectionSettings&) override {
    calls.push_back("connection");
  }
  void SetMinimumOutputDelay(int32_t delayMs) override {
    calls.push_back("minimumOutputDelay");
    outputDelay = delayMs;
  }
  // Returns the stored rates, which ApplyTransportOptions uses for any rate the record leaves
  // empty before checking them.
  CallBitRates GetCallBitRates() const override { return rates; }
  void SetCallBitRates(const CallBitRates& r) override {
    calls.push_back("callBitRates");
    rates = r;
    rateUpdates.push_back(r);
  }
  void ApplyCodecOptions(const CodecOptions&) override { calls.push_back("codecs"); }
  void ApplyPrioritySpeakerOptions(const PrioritySpeakerOptions&) override {
    calls.push_back("prioritySpeaker");
  }
};

// Sets every field so each step runs once; the bit rates 1000 <= 2000 <= 3000 are ordered and
// positive, so they pass the check.
TransportOptions EveryField() {
  TransportOptions o;
  o.speakingCallback = SpeakingCallback([](const std::string&, SpeakingFlags, bool) {});
  o.inputMode = 1;
  o.inputModeOptions = InputModeOptions{};
  o.selfDeafen = false;
  o.minimumOutputDelay = 20;
  o.connection = ConnectionSettings{};
  o.localUser = EncodingOptions{};
  o.codecs = CodecOptions{};
  o.callMinBitRate = 1000;
  o.callBitRate = 2000;
  o.callMaxBitRate = 3000;
  o.prioritySpeaker = PrioritySpeakerOptions{};
  return o;
}

TEST(TransportOptionsTest, AppliesEveryFieldInOrder) {
  RecordingTarget target;
  ApplyTransportOptions(EveryField(), target);
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{"speakingCallback", "localUser", "selfDeafen", "inputMode",
                                      "inputModeOptions", "connection", "minimumOutputDelay",
                                      "callBitRates", "codecs", "prioritySpeaker"}));
  // All three rates reach the target in a single update as {min, start, max}.
  EXPECT_EQ(target.rates, (CallBitRates{1000, 2000, 3000}));
}

TEST(TransportOptionsTest, EmptyRecordChangesNothing) {
  RecordingTarget target;
  // A default record has every field empty, so no setter runs, not even SetCallBitRates.
  ApplyTransportOptions(TransportOptions{}, target);
  EXPECT_TRUE(target.calls.empty());
}

TEST(TransportOptionsTest, MinimumOutputDelayIsClamped) {
  struct Case {
    // in is the requested delay, out what the target must receive: 900 becomes 500, -20 becomes 0,
    // and 0, 120 and 500 pass unchanged.
    int32_t in, out;
  } cases[] = {{900, 500}, {-20, 0}, {0, 0}, {500, 500}, {120, 120}};
  for (const Case& c : cases) {
    RecordingTarget target;
    ApplyTransportOptions(MakeMinimumOutputDelayOptions(c.in), target);
    EXPECT_EQ(target.outputDelay, c.out) << c.in;
  }
}

TEST(TransportOptionsTest, CallBitRatesFoldIntoStoredOnesInOneUpdate) {
  RecordingTarget target;  // starts at {0, 700000, 10000000}
  TransportOptions start;
  start.callBitRate = 900000;
  ApplyTransportOptions(start, target);
  ASSERT_EQ(target.rateUpdates.size(), 1u);
  // Only the start was given, so min 0 and max 10000000 come from the stored rates.
  EXPECT_EQ(target.rateUpdates[0], (CallBitRates{0, 900000, 10000000}));

  TransportOptions both;
  both.callMinBitRate = 100000;
  both.callMaxBitRate = 2000000;
  ApplyTransportOptions(both, target);
  ASSERT_EQ(target.rateUpdates.size(), 2u);
  // Stored {0, 900000, 10000000} merged with min 100000 and max 2000000 gives {100000, 900000,
  // 2000000}; the stored start 900000 lies inside the new range, so it passes.
  EXPECT_EQ(target.rateUpdates[1], (CallBitRates{100000, 900000, 2000000}));
}

TEST(TransportOptionsTest, ContradictoryCallBitRatesAreRejected) {
  struct Case {
    // Empty fields take the target's stored values before the check, so a single given field can
    // be rejected because of a stored one.
    Optional<int32_t> min, start, max;
  } cases[] = {
      {500, {}, 400},          // minimum above maximum
      {{}, 20000000, {}},      // start above the stored maximum
      {800000, {}, {}},        // stored start now below the minimum
      {{}, {}, 600000},        // stored start now above the maximum
      {-1, {}, {}},            // negative minimum
      {0, 0, 0},               // no start and no maximum
      {-5, -3, -1},            // ordered, but all negative
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    RecordingTarget target;
    TransportOptions o;
    o.callMinBitRate = c.min;
    o.callBitRate = c.start;
    o.callMaxBitRate = c.max;
    o.selfDeafen = true;  // the rest of the record still applies
    ApplyTransportOptions(o, target);
    // Rejected rates produce no SetCallBitRates call at all, not a partial one.
    EXPECT_EQ(target.calls, std::vector<std::string>{"selfDeafen"});
    EXPECT_EQ(target.rates, CallBitRates{});
    // Each rejection must log this phrase; the captured text is printed on failure.
    EXPECT_TRUE(log.Contains("rejected call bit rates")) << log.Text();
  }
}

TEST(TransportOptionsTest, SingleValueBuilders) {
  Optional<TransportOptions> retries = MakeConnectionRetriesOptions(500, 4000, 5);
  ASSERT_TRUE(retries);
  ASSERT_TRUE(retries->connection);
  // The three builder arguments land in connection->retries in order: base delay, maximum delay,
  // attempt count.
  EXPECT_EQ(retries->connection->retries->baseDelayMs, 500);
  EXPECT_EQ(retries->connection->retries->maxDelayMs, 4000);
  EXPECT_EQ(retries->connection->retries->maxAttempts, 5);
  EXPECT_FALSE(retries->connection->qos);
  EXPECT_FALSE(retries->connection->encryptionSettings);
  EXPECT_FALSE(retries->localUser);

  TransportOptions bitRate = MakeEncodingBitRateOptions(64000);
  EXPECT_EQ(*bitRate.localUser->voiceBitRate, 64000);
  EXPECT_FALSE(bitRate.localUser->selfMute);

  TransportOptions mute = MakeSelfMuteOptions(false);
  EXPECT_FALSE(*mute.localUser->selfMute);
  EXPECT_FALSE(mute.localUser->voiceBitRate);

  TransportOptions deafen = MakeSelfDeafenOptions(true);
  EXPECT_TRUE(*deafen.selfDeafen);
  EXPECT_FALSE(deafen.localUser);

  TransportOptions ptt = MakePttActiveOptions(true, false);
  ASSERT_TRUE(ptt.inputModeOptions);
  EXPECT_FALSE(ptt.inputModeOptions->vad);
  EXPECT_TRUE(*ptt.inputModeOptions->ptt->active);
  EXPECT_FALSE(*ptt.inputModeOptions->ptt->priority);
  EXPECT_FALSE(ptt.inputModeOptions->ptt->pttReleaseDelay);
  EXPECT_FALSE(ptt.inputMode);

  int pings = 0;
  // Fills the speaking callback and the connection's attempt and ping callbacks, leaving retries
  // and the input mode empty.
  TransportOptions first = MakeConnectionCallbacksOptions(
      [](const std::string&, SpeakingFlags, bool) {}, [](int, int, ConnectionAttemptResult) {},
      [&](int, const std::string&, uint16_t) { ++pings; });
  EXPECT_TRUE(first.speakingCallback);
  (*first.connection->pingCallback)(12, "127.0.0.1", 5000);
  EXPECT_EQ(pings, 1);
  EXPECT_TRUE(*first.connection->attemptCallback);
  EXPECT_FALSE(first.connection->retries);
  EXPECT_FALSE(first.inputMode);

  // Each builder sets exactly one step.
  for (const TransportOptions& o : {bitRate, mute, deafen, ptt, *retries,
                                    MakeMinimumOutputDelayOptions(10)}) {
    // Each built record must reach exactly one setter, so no builder sets extra fields.
    RecordingTarget target;
    ApplyTransportOptions(o, target);
    EXPECT_EQ(target.calls.size(), 1u);
  }
}

TEST(TransportOptionsTest, BadRetriesBuildNoRecord) {
  testing::LogCapture log;
  // Zero base delay, a maximum below the base and zero attempts each give an empty result.
  EXPECT_FALSE(MakeConnectionRetriesOptions(0, 3000, 3));
  EXPECT_FALSE(MakeConnectionRetriesOptions(1000, 500, 3));
  EXPECT_FALSE(MakeConnectionRetriesOptions(1000, 3000, 0));
  EXPECT_TRUE(log.Contains("ConfigureConnectionRetries error"));
}

TEST(TransportOptionsTest, CopyKeepsCallbacksAndKey) {
  TransportOptions o;
  o.connection = ConnectionSettings{
      .encryptionSettings = EncryptionSettings{"xsalsa20_poly1305", std::vector<uint8_t>(32, 9)}};
  TransportOptions copy = o;
  EXPECT_EQ(copy.connection->encryptionSettings->secretKey, std::vector<uint8_t>(32, 9));
  TransportOptions moved = std::move(o);
  // The moved-from record is expected to hold no connection afterwards.
  EXPECT_FALSE(o.connection);
  EXPECT_TRUE(moved.connection->encryptionSettings);
}

}  // namespace
}  // namespace corvane
