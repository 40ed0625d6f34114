// The statistics tree of a media connection: which sections a filter
// selects, every key with its kind on a connection that sends and receives
// video, the values written for what is absent, and the receive counter's
// lost packets.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/voice/video/video_loop_fixture.h"
#include "voice/connection/connection_stats.h"

namespace corvane::media {
namespace {

using testing::ConnectionFixture;
using testing::VideoLoopFixture;

// A -1 written as an unsigned 64-bit value reads back as this all-ones maximum; the video writers'
// absent qpSum is compared against it.
constexpr uint64_t kMinusOne = std::numeric_limits<uint64_t>::max();

// Pretty-prints a tree so that a failed expectation shows the whole section it was checking.
std::string Text(const Json::Value& value) {
  return Json::StyledWriter().write(value);
}

class ConnectionStatsTest : public ConnectionFixture {
 protected:
  // Each call fills a fresh object on the worker loop, so sections from an earlier filter can
  // never leak into the next check.
  Json::Value Stats(Connection& connection, int filter) {
    Json::Value root(Json::objectValue);
    OnLoop([&] { connection.GetStats(root, filter); });
    return root;
  }
};

// No streams (no input device, no camera), no socket client: every
// selection stays well-formed, and inbound appears only with remote users.
TEST_F(ConnectionStatsTest, FilterSelectsTheSections) {
  // With zero recording devices the local user gets no audio stream, which keeps outbound down to
  // its id below.
  OnLoop([&] { adm_->recordingCount = 0; });
  // Local user "me" sending from source 1000.
  auto connection = Open("me", 1000);
  // filter is passed to GetStats as is; members are the expected top-level names in jsoncpp's
  // sorted order, the order getMemberNames returns.
  struct Case {
    int filter;
    std::vector<std::string> members;
  };
  // The cases read as bits: 1 selects transport, 2 outbound, 4 inbound, while 8 selects nothing
  // here. -1 sets every bit, but inbound is still absent because no remote user exists yet, so
  // only outbound and transport remain, sorted.
  for (const Case& c : std::vector<Case>{{0, {}},
                                         {1, {"transport"}},
                                         {2, {"outbound"}},
                                         {4, {}},
                                         {8, {}},
                                         {-1, {"outbound", "transport"}}}) {
    const Json::Value root = Stats(*connection, c.filter);
    EXPECT_TRUE(root.isObject()) << c.filter;
    // Both the filter and the printed tree go into the failure message, so a wrong case names
    // itself.
    EXPECT_EQ(root.getMemberNames(), c.members) << c.filter << "\n" << Text(root);
  }

  // Without a socket client transport holds exactly these four keys, sorted; the two socket-client
  // keys of TreeSchema are absent.
  const Json::Value transport = Stats(*connection, 1)["transport"];
  EXPECT_EQ(transport.getMemberNames(),
            (std::vector<std::string>{"maxPaddingBitrate", "pacerDelay", "rtt", "sendBandwidth"}));
  // No round trip measured: -1, as every other unknown value reads.
  EXPECT_EQ(transport["rtt"].type(), Json::intValue);
  // The value must be a signed int, not an unsigned -1, which the type check above rules out.
  EXPECT_EQ(transport["rtt"], -1);

  // With no stream to report, outbound is just the local id.
  Json::Value outbound(Json::objectValue);
  outbound["id"] = "me";
  EXPECT_EQ(Stats(*connection, 2)["outbound"], outbound);

  // Arguments are the audio, video and retransmission sources; "quiet" has none, "talker" only
  // audio 7000.
  OnLoop([&] {
    connection->MergeUsers("quiet", 0, 0, 0);
    connection->MergeUsers("talker", 7000, 0, 0);
  });
  // Remote users now exist, so filter 4 yields inbound, an array in merge order.
  const Json::Value inbound = Stats(*connection, 4)["inbound"];
  ASSERT_EQ(inbound.size(), 2u) << Text(inbound);
  // A user without an audio source gets no audio section, only its id.
  EXPECT_EQ(inbound[0].getMemberNames(), std::vector<std::string>{"id"});
  EXPECT_EQ(inbound[0]["id"], "quiet");
  EXPECT_EQ(inbound[1]["id"], "talker");
  // Nothing received yet: nothing lost either.
  EXPECT_EQ(inbound[1]["audio"]["packetsReceived"], 0u);
  EXPECT_EQ(inbound[1]["audio"]["packetsLost"], 0);
}

// The receive counter's lost packets: expected minus received, clamped to
// RTCP's signed 24 bits, and nothing before the first packet.
TEST_F(ConnectionStatsTest, PacketsLostFromTheReceiveCounter) {
  // Inputs of the static helper: whether a first packet arrived, the count of sequence wraps, the
  // highest and first sequence numbers, and the packets received.
  struct Case {
    const char* name;
    bool started;
    int32_t cycles;
    uint16_t highest;
    uint16_t first;
    uint32_t received;
    int32_t lost;
  };
  // Every case matches expected = cycles × 65536 + highest − first + 1, minus received. Across a
  // wrap: 65536 + 10 − 65530 + 1 = 17 expected, 17 − 15 = 2. Clamped high: 200 × 65536 + 1 =
  // 13,107,201 caps at 8,388,607; clamped low: 1 − 9,000,000 caps at −8,388,608. Duplicates make
  // the count negative.
  for (const Case& c : std::vector<Case>{
           {"five missing", true, 0, 199, 100, 95, 5},
           {"none missing", true, 0, 199, 100, 100, 0},
           {"across a wrap", true, 1, 10, 65530, 15, 2},
           {"duplicates", true, 0, 199, 100, 110, -10},
           {"clamped high", true, 200, 0, 0, 0, 8'388'607},
           {"clamped low", true, 0, 0, 0, 9'000'000, -8'388'608},
           {"never started", false, 0, 0, 0, 0, 0},
       }) {
    EXPECT_EQ(ReceiveCounter::PacketsLost(c.started, c.cycles, c.highest, c.first, c.received),
              c.lost)
        << c.name;
  }

  // A counter that has seen no packet reports 0, as the never-started case does.
  ReceiveCounter counter;
  EXPECT_EQ(counter.GetPacketsLost(), 0);
  // Sequences 107, 127, 147, 167 and 187 are skipped: 100 expected from 100 to 199, 95 received, 5
  // lost.
  for (uint16_t sequence = 100; sequence < 200; ++sequence) {
    if (sequence % 20 != 7)  // five missing
      counter.Update(sequence);
  }
  EXPECT_EQ(counter.GetPacketsLost(), 5);
}

// What today's records leave absent is written as -1 of the member's kind;
// 64-bit values are uint64 whatever their sign, but for round-trip times.
TEST_F(ConnectionStatsTest, AbsentValuesAndKindsOfTheWriters) {
  // A default record has measured no round trip; only the pacer delay is set, and it must come out
  // as a uint64.
  webrtc::Call::Stats call;
  call.pacer_delay_ms = 12;
  const Json::Value transport = CallStatsToJson(call);
  EXPECT_EQ(transport["rtt"], -1);
  EXPECT_TRUE(transport["pacerDelay"].isUInt64());
  // Once a round trip is known it is written unchanged.
  call.rtt_ms = 35;
  EXPECT_EQ(CallStatsToJson(call)["rtt"], 35);

  // A default send record: each absent signed field is -1, the echo figure -1.0 as a real, and
  // fractionLost a double even when unset.
  webrtc::AudioSendStream::Stats audioSend;
  const Json::Value sent = AudioSendStatsToJson(audioSend);
  EXPECT_EQ(sent["rtt"], -1);
  EXPECT_EQ(sent["codecPayloadType"], -1);
  EXPECT_EQ(sent["extSeqNum"], -1);
  EXPECT_EQ(sent["delayMedian"], -1);
  EXPECT_EQ(sent["echoReturnLoss"], -1.0);
  EXPECT_TRUE(sent["fractionLost"].isDouble());

  webrtc::AudioReceiveStreamInterface::Stats audioReceive;
  // bytesReceived is the sum of payload and header-and-padding bytes: 1000 + 240 = 1240.
  audioReceive.payload_bytes_rcvd = 1000;
  audioReceive.header_and_padding_bytes_rcvd = 240;
  audioReceive.codec_payload_type = 120;
  const Json::Value received = AudioReceiveStatsToJson(audioReceive);
  EXPECT_EQ(received["bytesReceived"].asUInt64(), 1240u);
  EXPECT_EQ(received["codecPayloadType"], 120);

  webrtc::VideoSendStream::Stats videoSend;
  // Substreams are keyed by source in a std::map, so the writer emits 10 before 20 regardless of
  // insertion order.
  videoSend.substreams[20].type = webrtc::VideoSendStream::StreamStats::StreamType::kFlexfec;
  videoSend.substreams[10].type = webrtc::VideoSendStream::StreamStats::StreamType::kRtx;
  // The codec description comes from the default options, which give the name VP8 and payload type
  // 101.
  const Json::Value video = VideoSendStatsToJson(videoSend, *kDefaultCodecOptions.videoCodec);
  EXPECT_EQ(video["qpSum"].asUInt64(), kMinusOne);
  EXPECT_EQ(video["codecName"], "VP8");
  EXPECT_EQ(video["codecPayloadType"], 101);
  const Json::Value& substreams = video["substreams"];
  ASSERT_EQ(substreams.size(), 2u);
  EXPECT_EQ(substreams[0]["ssrc"], 10u);  // map order
  EXPECT_TRUE(substreams[0]["isRTX"].asBool());
  EXPECT_FALSE(substreams[0]["isFlexFEC"].asBool());
  EXPECT_TRUE(substreams[1]["isFlexFEC"].asBool());
  // qpSum is summed over the substreams that carry one: 40 + 2 = 42, while 10 and 20 add nothing;
  // with none at all it reads all ones.
  videoSend.substreams[30].qp_sum = 40;
  videoSend.substreams[31].qp_sum = 2;
  EXPECT_EQ(VideoSendStatsToJson(videoSend, *kDefaultCodecOptions.videoCodec)["qpSum"], 42u);

  webrtc::VideoReceiveStreamInterface::Stats videoReceive;
  // Two entries share payload type 101; the expected "VP8" shows the first match wins over
  // "later".
  const std::vector<VideoCodecDescription> codecs = {
      {.payloadType = 98, .rtxPayloadType = 0, .name = "VP9", .params = {}},
      {.payloadType = 101, .rtxPayloadType = 0, .name = "VP8", .params = {}},
      {.payloadType = 101, .rtxPayloadType = 0, .name = "later", .params = {}}};
  // The default record's current payload type matches none of these codecs.
  Json::Value inbound = VideoReceiveStatsToJson(videoReceive, codecs);
  EXPECT_EQ(inbound["qpSum"].asUInt64(), kMinusOne);
  EXPECT_FALSE(inbound.isMember("codecName"));  // payload type -1 matches nothing
  videoReceive.current_payload_type = 101;
  EXPECT_EQ(VideoReceiveStatsToJson(videoReceive, codecs)["codecName"], "VP8");
}

// The kinds every key must have. "uint" covers uint64 (jsoncpp keeps both as
// unsigned); an object names its members, an array its elements' schema.
enum class Kind { kInt, kUint, kReal, kString, kBool };
// A leaf holds kind; an object holds members with object set; an array also sets array, and
// members then describe each element as an object.
struct Schema {
  Kind kind = Kind::kInt;
  std::map<std::string, Schema> members;
  bool object = false;
  bool array = false;

  Schema(Kind k) : kind(k) {}  // NOLINT: tables read better without the name
  // A map makes an object schema; with isArray it makes an array whose elements follow that map.
  Schema(std::map<std::string, Schema> m, bool isArray = false)
      : members(std::move(m)), object(true), array(isArray) {}
};

Schema ArrayOf(std::map<std::string, Schema> element) {
  return Schema(std::move(element), /*isArray=*/true);
}

// Walks value and schema together and appends one line per mismatch with a dotted path, such as
// "root.transport.rtt: missing". It continues past each error, so one run reports every bad key.
void CheckSchema(const Json::Value& value, const Schema& schema, const std::string& path,
                 std::string& errors) {
  if (schema.array) {
    if (!value.isArray()) {
      errors += path + ": not an array\n";
      return;
    }
    // Schema(schema.members) is an object schema, not an array one, so each element is checked as
    // an object with the same members.
    for (Json::ArrayIndex i = 0; i < value.size(); ++i)
      CheckSchema(value[i], Schema(schema.members), path + "[" + std::to_string(i) + "]", errors);
    return;
  }
  if (schema.object) {
    if (!value.isObject()) {
      errors += path + ": not an object\n";
      return;
    }
    // Checks both directions: every schema key must exist, and every key present must be in the
    // schema.
    for (const auto& [key, member] : schema.members) {
      if (!value.isMember(key))
        errors += path + "." + key + ": missing\n";
      else
        CheckSchema(value[key], member, path + "." + key, errors);
    }
    for (const std::string& key : value.getMemberNames()) {
      if (!schema.members.contains(key))
        errors += path + "." + key + ": unexpected\n";
    }
    return;
  }
  // Leaves need the exact jsoncpp type, so a non-negative int where kUint is wanted still fails,
  // and the reverse does too.
  static const std::map<Kind, Json::ValueType> kTypes = {
      {Kind::kInt, Json::intValue},       {Kind::kUint, Json::uintValue},
      {Kind::kReal, Json::realValue},     {Kind::kString, Json::stringValue},
      {Kind::kBool, Json::booleanValue}};
  // The numbers printed are jsoncpp's ValueType values.
  if (value.type() != kTypes.at(schema.kind))
    errors += path + ": kind " + std::to_string(value.type()) + ", want " +
              std::to_string(kTypes.at(schema.kind)) + "\n";
}

Schema FrameCounts() {
  return Schema({{"keyFrames", Kind::kInt}, {"deltaFrames", Kind::kInt}});
}
// One counter schema serves all three categories; each use stores its own copy in the map.
Schema RtpStats() {
  const Schema counter({{"headerBytes", Kind::kUint},
                        {"payloadBytes", Kind::kUint},
                        {"paddingBytes", Kind::kUint},
                        {"packets", Kind::kUint}});
  return Schema({{"transmitted", counter}, {"retransmitted", counter}, {"fec", counter}});
}
Schema RtcpStats() {
  return Schema({{"fractionLost", Kind::kInt},
                 {"packetsLost", Kind::kInt},
                 {"extendedHighestSequenceNumber", Kind::kUint},
                 {"jitter", Kind::kUint},
                 {"nackPackets", Kind::kUint},
                 {"firPackets", Kind::kUint},
                 {"pliPackets", Kind::kUint},
                 {"nackRequests", Kind::kUint},
                 {"uniqueNackRequests", Kind::kUint}});
}

// A socket client adds decryptionFailures and localAddress to the transport; everything else is
// the same either way.
Schema TreeSchema(bool withSocketClient) {
  std::map<std::string, Schema> transport = {{"sendBandwidth", Kind::kInt},
                                             {"maxPaddingBitrate", Kind::kInt},
                                             {"pacerDelay", Kind::kUint},
                                             {"rtt", Kind::kInt}};
  if (withSocketClient) {
    transport.emplace("decryptionFailures", Kind::kUint);
    transport.emplace("localAddress", Kind::kString);
  }
  // Outbound and inbound audio differ in kind for the same names, such as extSeqNum and jitter
  // (int here, uint inbound), so each table stands alone.
  const Schema outboundAudio({{"speaking", Kind::kUint},
                              {"ssrc", Kind::kUint},
                              {"bytesSent", Kind::kUint},
                              {"packetsSent", Kind::kUint},
                              {"packetsLost", Kind::kInt},
                              {"fractionLost", Kind::kReal},
                              {"codecName", Kind::kString},
                              {"codecPayloadType", Kind::kInt},
                              {"extSeqNum", Kind::kInt},
                              {"jitter", Kind::kInt},
                              {"rtt", Kind::kInt},
                              {"audioLevel", Kind::kInt},
                              {"delayMedian", Kind::kInt},
                              {"delayStd", Kind::kInt},
                              {"echoReturnLoss", Kind::kReal},
                              {"echoReturnLossEnhancement", Kind::kReal},
                              {"residualEchoLikelihood", Kind::kReal},
                              {"residualEchoLikelihoodRecentMax", Kind::kReal},
                              {"typingNoiseDetected", Kind::kBool}});
  // Substreams are an array of objects, each with nested frame counts and RTP and RTCP statistics.
  const Schema outboundVideo(
      {{"codecName", Kind::kString},
       {"codecPayloadType", Kind::kInt},
       {"encoderImplementationName", Kind::kString},
       {"inputFrameRate", Kind::kInt},
       {"encodeFrameRate", Kind::kInt},
       {"avgEncodeTime", Kind::kInt},
       {"encodeUsage", Kind::kInt},
       {"framesEncoded", Kind::kUint},
       {"qpSum", Kind::kUint},
       {"targetMediaBitrate", Kind::kInt},
       {"mediaBitrate", Kind::kInt},
       {"preferredMediaBitrate", Kind::kInt},
       {"suspended", Kind::kBool},
       {"bwLimitedResolution", Kind::kBool},
       {"cpuLimitedResolution", Kind::kBool},
       {"numberOfCPUAdaptChanges", Kind::kInt},
       {"numberOfQualityAdaptChanges", Kind::kInt},
       {"substreams", ArrayOf({{"ssrc", Kind::kUint},
                               {"frameCounts", FrameCounts()},
                               {"isRTX", Kind::kBool},
                               {"isFlexFEC", Kind::kBool},
                               {"width", Kind::kInt},
                               {"height", Kind::kInt},
                               {"totalBitrate", Kind::kInt},
                               {"retransmitBitrate", Kind::kInt},
                               {"avgDelay", Kind::kInt},
                               {"maxDelay", Kind::kInt},
                               {"rtpStats", RtpStats()},
                               {"rtcpStats", RtcpStats()}})}});
  // Inbound audio adds the jitter-buffer, rate and decoding-call figures, each with its own kind.
  const Schema inboundAudio({{"speaking", Kind::kUint},
                             {"ssrc", Kind::kUint},
                             {"bytesReceived", Kind::kUint},
                             {"packetsReceived", Kind::kUint},
                             {"packetsLost", Kind::kInt},
                             {"fractionLost", Kind::kReal},
                             {"codecName", Kind::kString},
                             {"codecPayloadType", Kind::kInt},
                             {"extSeqNum", Kind::kUint},
                             {"jitter", Kind::kUint},
                             {"jitterBuffer", Kind::kUint},
                             {"jitterBufferPreferred", Kind::kUint},
                             {"delayEstimate", Kind::kUint},
                             {"audioLevel", Kind::kInt},
                             {"expandRate", Kind::kReal},
                             {"speechExpandRate", Kind::kReal},
                             {"secondaryDecodedRate", Kind::kReal},
                             {"accelerateRate", Kind::kReal},
                             {"preemptiveExpandRate", Kind::kReal},
                             {"decodingCallsToSilenceGenerator", Kind::kInt},
                             {"decodingCallsToNetEq", Kind::kInt},
                             {"decodingNormal", Kind::kInt},
                             {"decodingPLC", Kind::kInt},
                             {"decodingCNG", Kind::kInt},
                             {"decodingPLCCNG", Kind::kInt},
                             {"decodingMutedOutput", Kind::kInt}});
  // Inbound video nests frame counts and RTP and RTCP statistics like an outbound substream, plus
  // the decoder's rates, delays and size.
  const Schema inboundVideo({{"codecPayloadType", Kind::kInt},
                             {"codecName", Kind::kString},
                             {"networkFrameRate", Kind::kInt},
                             {"decodeFrameRate", Kind::kInt},
                             {"renderFrameRate", Kind::kInt},
                             {"framesRendered", Kind::kUint},
                             {"decoderImplementationName", Kind::kString},
                             {"frameCounts", FrameCounts()},
                             {"decode", Kind::kInt},
                             {"maxDecode", Kind::kInt},
                             {"currentDelay", Kind::kInt},
                             {"targetDelay", Kind::kInt},
                             {"jitterBuffer", Kind::kInt},
                             {"minPlayoutDelay", Kind::kInt},
                             {"renderDelay", Kind::kInt},
                             {"framesDecoded", Kind::kUint},
                             {"qpSum", Kind::kUint},
                             {"currentPayloadType", Kind::kInt},
                             {"totalBitrate", Kind::kInt},
                             {"discardedPackets", Kind::kInt},
                             {"width", Kind::kInt},
                             {"height", Kind::kInt},
                             {"syncOffset", Kind::kInt},
                             {"ssrc", Kind::kUint},
                             {"rtpStats", RtpStats()},
                             {"rtcpStats", RtcpStats()}});
  // The root has three sections: transport and outbound are objects, inbound an array of per-user
  // objects.
  return Schema({{"transport", Schema(transport)},
                 {"outbound", Schema({{"id", Kind::kString},
                                      {"audio", outboundAudio},
                                      {"video", outboundVideo}})},
                 {"inbound", ArrayOf({{"id", Kind::kString},
                                      {"audio", inboundAudio},
                                      {"video", inboundVideo}})}});
}

class ConnectionStatsLoopTest : public VideoLoopFixture {
 protected:
  // Filter -1 selects every section at once.
  Json::Value Stats(Connection& connection) {
    Json::Value root(Json::objectValue);
    OnLoop([&] { connection.GetStats(root, -1); });
    return root;
  }
};

// The whole tree of a connection that sends its camera and receives it back
// as "u2": every key, every kind, and the transport's keys before the socket
// client is attached. Prints the tree on failure.
TEST_F(ConnectionStatsLoopTest, EveryKeyWithItsKind) {
  auto connection = OpenLoop();
  // Taken before attaching, so the transport has no socket client yet.
  const Json::Value before = Stats(*connection);
  EXPECT_EQ(before["transport"]["rtt"], -1) << Text(before["transport"]);

  // Broadcast only once attached: the server does not reflect RTCP, so a
  // key frame sent into a detached transport would never be asked for again.
  ASSERT_TRUE(Attach(*connection, testing::kLoopSsrc));
  OnLoop([&] { connection->GetLocalUser()->SetVideoBroadcast(true); });
  // The ASSERT stops the test if the frames never arrive, instead of checking a tree still empty
  // of video.
  ASSERT_TRUE(WaitForFrames(5));
  const Json::Value root = Stats(*connection);
  std::string errors;
  // With frames flowing the whole tree must match the schema, socket-client keys included.
  CheckSchema(root, TreeSchema(/*withSocketClient=*/true), "root", errors);
  EXPECT_EQ(errors, "") << Text(root);
  // The value must be unsigned and zero: a decryption failure on the loop would show up here.
  EXPECT_EQ(root["transport"]["decryptionFailures"], 0u) << Text(root);

  const Json::Value& video = root["outbound"]["video"];
  EXPECT_EQ(video["codecName"], "VP8");
  EXPECT_GT(video["framesEncoded"].asUInt(), 0u) << Text(video);
  // The reflected camera comes back as the single remote user.
  const Json::Value& inbound = root["inbound"][0];
  EXPECT_EQ(inbound["id"], "u2");
  EXPECT_EQ(inbound["video"]["codecName"], "VP8") << Text(inbound);
  EXPECT_EQ(inbound["video"]["ssrc"], testing::kReflectedVideo);
  EXPECT_GT(inbound["video"]["framesDecoded"].asUInt(), 0u) << Text(inbound);
  // The reflected sources: media first, then retransmission, each once.
  const Json::Value& substreams = video["substreams"];
  ASSERT_EQ(substreams.size(), 2u) << Text(video);
  // The local video source sits one above the attached source, as source 1000 gives video 1001 for
  // "me".
  EXPECT_EQ(substreams[0]["ssrc"], testing::kLoopSsrc + 1);
  EXPECT_FALSE(substreams[0]["isRTX"].asBool());
  EXPECT_TRUE(substreams[1]["isRTX"].asBool());

  // Before the attachment: the call's round-trip time, none of the socket
  // client's values.
  errors.clear();
  // Only the earlier transport section is checked, against the schema's transport entry without
  // the socket client's keys.
  CheckSchema(before["transport"], TreeSchema(/*withSocketClient=*/false).members.at("transport"),
              "before.transport", errors);
  EXPECT_EQ(errors, "") << Text(before);
}

}  // namespace
}  // namespace corvane::media
