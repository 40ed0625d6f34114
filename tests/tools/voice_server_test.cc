/*
 * Drives a real VoiceServer over loopback UDP and checks what comes back byte for byte. It covers
 * IP discovery on both address families, ping echo with the sender's type of service recorded, and
 * decryption in three modes with reflection under another SSRC. It also covers the per-source
 * packet log, each fault switch, refused options, stopping and the written report, and key file
 * loading. Each test starts a server, sends datagrams through the shared Client, and reads
 * counters from Report(). WaitForReport is used wherever the server counts a datagram without
 * answering it, since no reply marks when it was handled.
 */
#include "tools/voice_server/lib/voice_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jsoncpp/json/reader.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "native/encryption/packet_crypter.h"
#include "native/transport/packets.h"
#include "tests/tools/voice_server_test_util.h"

namespace corvane::tools {
namespace {

using namespace testing;

// The host defaults to the IPv4 loopback literal and the duration to 60 s, well beyond any test. A
// non-empty mode also installs TestKey() as the server key, so a client crypter built from
// TestKey() can talk to it. An empty mode sets neither mode nor key.
VoiceServerOptions Options(const std::string& mode = "", const std::string& host = "127.0.0.1") {
  VoiceServerOptions options;
  options.host = host;
  options.durationMs = 60000;
  if (!mode.empty()) {
    options.mode = mode;
    Key key = TestKey();
    options.key.assign(key.begin(), key.end());
  }
  return options;
}

// Starts from the request, so the length and SSRC bytes already match. It changes byte 1 from 1 to
// 2 and copies the address text at offset 8, leaving the rest of that field zero-filled. The port
// goes big-endian into bytes 72 and 73; port 50000 (0xC350) gives 0xC3, 0x50.
Bytes ExpectedResponse(uint32_t ssrc, const std::string& address, uint16_t port) {
  Bytes response = DiscoveryRequest(ssrc);
  response[1] = 2;
  std::memcpy(response.data() + 8, address.data(), address.size());
  response[72] = static_cast<uint8_t>(port >> 8);
  response[73] = static_cast<uint8_t>(port);
  return response;
}

// The address written into the answer is the host string itself, so ::1 is compared as text
// against the server's reply.
TEST(VoiceServerTest, AnswersIpDiscoveryByteForByteOnBothFamilies) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    VoiceServer server(Options("", host));
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    // The client's family must match the server's, because SendTo always targets the loopback
    // address of its own family.
    Client client(std::string(host) == "::1" ? AF_INET6 : AF_INET);
    client.SendTo(server.port(), DiscoveryRequest(0x01020304));
    auto response = client.Receive();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(*response, ExpectedResponse(0x01020304, host, client.LocalPort()));
    EXPECT_TRUE(IsIpDiscoveryResponse(response->data(), response->size()));
    // requestsSeen counts the discovery requests; one request gives exactly 1.
    EXPECT_EQ(server.Report()["requestsSeen"].asUInt64(), 1u);
  }
}

TEST(VoiceServerTest, EchoesPingsAndRecordsTypeOfService) {
  VoiceServer server(Options());
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(AF_INET);
  // The client marks its datagrams with type of service 0xA0 so the server has a non-zero value to
  // record.
  int tos = 0xA0;
  ASSERT_EQ(setsockopt(client.fd(), IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
  // An eight-byte datagram that is not a discovery request is echoed back unchanged and counted in
  // pingsEchoed.
  Bytes ping = {7, 0, 0, 0, 0, 0, 0, 0};
  client.SendTo(server.port(), ping);
  EXPECT_EQ(client.Receive(), ping);
  // The echo can arrive before the server updates its counters, so the test waits until the
  // datagram is counted before reading the report.
  ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
    return r["datagramsReceived"].asUInt64() == 1;
  }));
  Json::Value report = server.Report();
  EXPECT_EQ(report["pingsEchoed"].asUInt64(), 1u);
  ASSERT_EQ(report["typeOfService"].size(), 1u);
  EXPECT_EQ(report["typeOfService"][0].asInt(), 0xA0);
}

// Runs once per encryption mode. Four datagrams are sent: audio, a silence frame, an RTCP packet,
// and audio sealed under a different key.
TEST(VoiceServerTest, DecryptsEachModeAndReflectsUnderAnotherSsrc) {
  const Bytes audio = {0x10, 0x20, 0x30, 0x40, 0x50};
  const Bytes silence = {0xF8, 0xFF, 0xFE};
  for (int mode : {kEncryptionXSalsa20Poly1305, kEncryptionXSalsa20Poly1305Suffix,
                   kEncryptionXSalsa20Poly1305Lite}) {
    SCOPED_TRACE(EncryptionModeToString(mode));
    VoiceServer server(Options(EncryptionModeToString(mode)));
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    Client client(AF_INET);
    PacketCrypter crypter(mode, TestKey());

    client.SendTo(server.port(), Seal(crypter, Rtp(1000, audio)));
    auto reflected = client.Receive();
    ASSERT_TRUE(reflected.has_value());
    // Decrypt works in place and shrinks length to the plaintext size, so the buffer is trimmed
    // before comparing.
    size_t length = reflected->size();
    ASSERT_TRUE(crypter.Decrypt(reflected->data(), &length));
    reflected->resize(length);
    // With no reflect SSRC set, the reflection of SSRC 1000 comes back as 1001, and the payload
    // after the 12-byte header is unchanged.
    EXPECT_EQ(GetRtpSsrc(reflected->data()), 1001u);
    EXPECT_EQ(Bytes(reflected->begin() + 12, reflected->end()), audio);

    client.SendTo(server.port(), Seal(crypter, Rtp(1000, silence)));
    // The silence frame is reflected too. The RTCP packet and the wrongly keyed packet are not,
    // which is why packetsReflected ends at 2.
    ASSERT_TRUE(client.Receive().has_value());
    Bytes rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0x03, 0xE8};
    client.SendTo(server.port(), Seal(crypter, rtcp));
    PacketCrypter wrong(mode, Key{});
    client.SendTo(server.port(), Seal(wrong, Rtp(1000, audio)));

    // Three packets decrypt (audio, silence, RTCP) and the fourth fails. No reply marks the last
    // two, so the counters are polled.
    EXPECT_TRUE(WaitForReport(server, [](const Json::Value& r) {
      return r["packetsDecrypted"].asUInt64() == 3 && r["decryptionFailures"].asUInt64() == 1;
    })) << server.Report().toStyledString();
    Json::Value report = server.Report();
    EXPECT_EQ(report["silenceFramesSeen"].asUInt64(), 1u);
    EXPECT_EQ(report["packetsReflected"].asUInt64(), 2u);
  }
}

// Received RTP is logged per source: the elements the client wrote, breaks
// in the numbering, at most kPacketLogLength packets of at most
// kMaxLoggedSources sources.
TEST(VoiceServerTest, LogsPacketsPerSource) {
  // With reflection off, nothing comes back, so progress is tracked only through packetsDecrypted
  // in the report.
  VoiceServerOptions options = Options(kXSalsa20Poly1305Lite);
  options.reflect = false;
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(AF_INET);
  PacketCrypter crypter(kEncryptionXSalsa20Poly1305Lite, TestKey());
  // Overwrites header bytes 2 and 3 with the sequence number, high byte first.
  auto numbered = [](Bytes packet, uint16_t sequence) {
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    return packet;
  };
  // Audio level 5 (id 1) and the speaker element 1 (id 9) in one word.
  Bytes withElements = {0x90, 0x78, 0, 0, 0, 0, 0x01, 0xE0, 0, 0, 0x03, 0xE8,
                        0xBE, 0xDE, 0, 1, 0x10, 0x85, 0x90, 0x01, 0x10, 0x20, 0x30};
  // Sequences 7, 8 and then 10 for SSRC 1000: the missing 9 gives exactly one sequence break, and
  // lastSequence ends at 10.
  client.SendTo(server.port(), Seal(crypter, numbered(withElements, 7)));
  client.SendTo(server.port(), Seal(crypter, numbered(Rtp(1000, {0xF8, 0xFF, 0xFE}), 8)));
  client.SendTo(server.port(), Seal(crypter, numbered(Rtp(1000, {1, 2}), 10)));
  // Sources 2000 to 2000+kMaxLoggedSources+4 get one packet each. Together with 1000 that makes
  // six more sources than the log keeps, so the later ones are not logged.
  std::vector<Bytes> more;
  for (uint32_t ssrc = 2000; ssrc < 2000 + VoiceServer::kMaxLoggedSources + 5; ++ssrc)
    more.push_back(Rtp(ssrc, {1}));
  // Then SSRC 2000 gets kPacketLogLength+6 more packets numbered from 0, more than its log holds,
  // so the oldest are dropped.
  for (size_t i = 0; i < VoiceServer::kPacketLogLength + 6; ++i)
    more.push_back(numbered(Rtp(2000, {1}), static_cast<uint16_t>(i)));
  // In batches the socket's buffer holds.
  uint64_t total = 3;
  for (size_t i = 0; i < more.size(); ++i) {
    client.SendTo(server.port(), Seal(crypter, more[i]));
    // Waits after every 50th packet and after the last one, so at most 50 unread datagrams sit in
    // the server's socket. For example, at i = 49 the wait expects 3 + 50 = 53 decrypted packets.
    if (i % 50 == 49 || i + 1 == more.size()) {
      const uint64_t expected = total + i + 1;
      ASSERT_TRUE(WaitForReport(server, [expected](const Json::Value& r) {
        return r["packetsDecrypted"].asUInt64() == expected;
      })) << server.Report()["packetsDecrypted"].asUInt64();
    }
  }

  // Source 1000's log holds its three packets in the order they were sent.
  const std::vector<ReceivedRtpPacket> log = server.RecentPackets(1000);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].sequence, 7);
  EXPECT_EQ(log[0].payloadType, 0x78);
  // size is the whole decrypted RTP length, header and extension included: the 23 bytes of
  // withElements.
  EXPECT_EQ(log[0].size, withElements.size());
  EXPECT_EQ(log[0].audioLevel, 5);
  EXPECT_EQ(log[0].speaker, 1);
  EXPECT_FALSE(log[0].silence);
  EXPECT_TRUE(log[1].silence);
  // A packet without those header elements records -1 for both speaker and audio level.
  EXPECT_EQ(log[1].speaker, -1);
  EXPECT_EQ(log[1].audioLevel, -1);

  const Json::Value streams = server.Report()["streams"];
  // Only the first kMaxLoggedSources distinct sources get an entry, no matter how many more send.
  EXPECT_EQ(streams.size(), VoiceServer::kMaxLoggedSources);
  const Json::Value first = streams["1000"];
  EXPECT_EQ(first["packets"].asUInt64(), 3u);
  EXPECT_EQ(first["silenceFrames"].asUInt64(), 1u);
  EXPECT_EQ(first["withSpeaker"].asUInt64(), 1u);
  EXPECT_EQ(first["withAudioLevel"].asUInt64(), 1u);
  EXPECT_EQ(first["sequenceBreaks"].asUInt64(), 1u);
  EXPECT_EQ(first["lastSequence"].asUInt(), 10u);
  ASSERT_EQ(first["payloadTypes"].size(), 1u);
  EXPECT_EQ(first["payloadTypes"][0].asInt(), 0x78);

  const std::vector<ReceivedRtpPacket> busy = server.RecentPackets(2000);
  ASSERT_EQ(busy.size(), VoiceServer::kPacketLogLength);
  // The newest entry is the last numbered packet, kPacketLogLength+5, because the log keeps only
  // the most recent kPacketLogLength packets.
  EXPECT_EQ(busy.back().sequence, VoiceServer::kPacketLogLength + 5);
  // This source came after the limit was reached, so it has no log at all.
  EXPECT_TRUE(server.RecentPackets(2000 + VoiceServer::kMaxLoggedSources + 1).empty());
}

// The client's counter starts at 500, but the reflected packets end in 0 and then 1. So the
// server's outgoing counter starts at zero and steps on its own.
TEST(VoiceServerTest, ReflectionUsesItsOwnNonceCounter) {
  VoiceServerOptions options = Options(kXSalsa20Poly1305Lite);
  options.reflectSsrc = 4242;
  VoiceServer server(std::move(options));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(AF_INET);
  PacketCrypter crypter(kEncryptionXSalsa20Poly1305Lite, TestKey());
  crypter.SetLiteNonceForTesting(500);
  for (uint8_t expected = 0; expected < 2; ++expected) {
    client.SendTo(server.port(), Seal(crypter, Rtp(1, {1, 2, 3})));
    auto reflected = client.Receive();
    ASSERT_TRUE(reflected.has_value());
    EXPECT_EQ(Bytes(reflected->end() - 4, reflected->end()), (Bytes{expected, 0, 0, 0}));
    EXPECT_EQ(GetRtpSsrc(reflected->data()), 4242u);
  }
}

// Per-source reflection: listed sources get their own entry, others the
// server-wide rule.
TEST(VoiceServerTest, ReflectsEachListedSourceUnderItsOwnEntry) {
  VoiceServerOptions options = Options(kXSalsa20Poly1305Lite);
  options.reflectSsrc = 4242;
  // Listed sources map to their own reflect SSRC. Any other source falls back to reflectSsrc, so
  // 1236 comes back as 4242.
  options.reflectSsrcs = {{1234, 5678}, {1235, 5679}};
  VoiceServer server(std::move(options));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(AF_INET);
  PacketCrypter crypter(kEncryptionXSalsa20Poly1305Lite, TestKey());
  for (const auto& [sent, expected] :
       std::vector<std::pair<uint32_t, uint32_t>>{{1234, 5678}, {1235, 5679}, {1236, 4242}}) {
    client.SendTo(server.port(), Seal(crypter, Rtp(sent, {1, 2, 3})));
    auto reflected = client.Receive();
    ASSERT_TRUE(reflected.has_value());
    EXPECT_EQ(GetRtpSsrc(reflected->data()), expected) << sent;
  }
}

// Fault switches. The server handles datagrams in order, so a ping sent after
// a request whose answer is withheld proves the answer never came: its echo
// is the first datagram back.
TEST(VoiceServerTest, FaultsWithholdOrAlterAnswers) {
  const Bytes ping = {9, 9, 0, 0, 0, 0, 0, 0};
  VoiceServer server(Options(kXSalsa20Poly1305));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  Client client(AF_INET);
  std::string local = "127.0.0.1";

  {
    SCOPED_TRACE("silent");
    // Under silent, neither the discovery request nor the eight-byte datagram is answered. The
    // test waits until both are counted before clearing the faults, so the ping cannot overtake
    // them.
    server.SetFaults({.silent = true});
    client.SendTo(server.port(), DiscoveryRequest(1));
    client.SendTo(server.port(), Bytes(8, 1));
    ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
      return r["datagramsReceived"].asUInt64() == 2;
    }));
    server.SetFaults({});
    client.SendTo(server.port(), ping);
    EXPECT_EQ(client.Receive(), ping);
  }
  {
    SCOPED_TRACE("answer from the third request on");
    // Request 1 was withheld under silent, so request 2 is the second seen and is also withheld.
    // Request 3 is the first to be answered, and the first datagram back must be its response.
    server.SetFaults({.answerFromRequest = 3});  // one request seen already
    client.SendTo(server.port(), DiscoveryRequest(2));
    client.SendTo(server.port(), DiscoveryRequest(3));
    EXPECT_EQ(client.Receive(), ExpectedResponse(3, local, client.LocalPort()));
  }
  {
    SCOPED_TRACE("wrong ssrc");
    server.SetFaults({.wrongSsrc = true});
    client.SendTo(server.port(), DiscoveryRequest(10));
    // With wrongSsrc, the response carries the request's SSRC plus one: 10 comes back as 11.
    EXPECT_EQ(client.Receive(), ExpectedResponse(11, local, client.LocalPort()));
  }
  {
    SCOPED_TRACE("second socket");
    server.SetFaults({.answerFromSecondSocket = true});
    client.SendTo(server.port(), ping);
    uint16_t from = 0;
    // The echo arrives from secondPort rather than the port the client sent to.
    EXPECT_EQ(client.Receive(&from), ping);
    EXPECT_NE(server.secondPort(), server.port());
    EXPECT_EQ(from, server.secondPort());
  }
  {
    SCOPED_TRACE("malformed");
    server.SetFaults({.malformed = true});
    client.SendTo(server.port(), DiscoveryRequest(5));
    auto response = client.Receive();
    ASSERT_TRUE(response.has_value());
    // Under malformed, the response keeps its 74 bytes. The 64 bytes from offset 8 hold no zero
    // byte, so the address is not terminated, but its text still starts the field.
    ASSERT_EQ(response->size(), 74u);
    EXPECT_EQ(std::memchr(response->data() + 8, 0, 64), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response->data()) + 8, local.size()), local);

    PacketCrypter crypter(kEncryptionXSalsa20Poly1305, TestKey());
    client.SendTo(server.port(), Seal(crypter, Rtp(7, {1, 2, 3, 4})));
    auto reflected = client.Receive();
    ASSERT_TRUE(reflected.has_value());
    size_t length = reflected->size();
    ASSERT_TRUE(crypter.Decrypt(reflected->data(), &length));
    EXPECT_TRUE(IsRtp(reflected->data(), length));
    // Under malformed, a reflected packet still decrypts and passes IsRtp, but GetRtpHeaderLength
    // gives 0 for it.
    EXPECT_EQ(GetRtpHeaderLength(reflected->data(), length), 0u);
  }
  {
    SCOPED_TRACE("wrong key");
    server.SetFaults({.wrongKey = true});
    PacketCrypter crypter(kEncryptionXSalsa20Poly1305, TestKey());
    client.SendTo(server.port(), Seal(crypter, Rtp(7, {1, 2, 3, 4})));
    auto reflected = client.Receive();
    ASSERT_TRUE(reflected.has_value());
    size_t length = reflected->size();
    // With wrongKey, the reflection is sealed so that the client's key cannot open it.
    EXPECT_FALSE(crypter.Decrypt(reflected->data(), &length));
  }
}

TEST(VoiceServerTest, RefusesBadOptions) {
  struct Case {
    const char* name;
    VoiceServerOptions options;
  };
  // Each case starts from valid options with a mode and the test key, and changes one thing, so
  // that one change alone causes the refusal.
  auto with = [](std::function<void(VoiceServerOptions&)> change) {
    VoiceServerOptions options = Options(kXSalsa20Poly1305);
    change(options);
    return options;
  };
  std::vector<Case> cases;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.1", "localhost", "", "::ffff:10.0.0.1"})
    cases.push_back({host, with([&](VoiceServerOptions& o) { o.host = host; })});
  cases.push_back({"duration 0", with([](VoiceServerOptions& o) { o.durationMs = 0; })});
  cases.push_back({"duration too long", with([](VoiceServerOptions& o) {
                     o.durationMs = kMaxVoiceServerDurationMs + 1;
                   })});
  cases.push_back({"unknown mode", with([](VoiceServerOptions& o) { o.mode = "xsalsa20"; })});
  // A key one byte short of the required length is refused at Start.
  cases.push_back({"short key", with([](VoiceServerOptions& o) { o.key.pop_back(); })});
  cases.push_back({"answer from 0", with([](VoiceServerOptions& o) {
                     o.faults.answerFromRequest = 0;
                   })});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceServer server(std::move(c.options));
    std::string error;
    // Every refusal must also leave an error message and a server that is not running.
    EXPECT_FALSE(server.Start(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(server.IsRunning());
  }
}

TEST(VoiceServerTest, StopsByItselfAndWritesItsReport) {
  VoiceServerOptions options = Options();
  // A 20 ms duration lets the server stop on its own well within kWaitMs.
  options.durationMs = 20;
  VoiceServer server(std::move(options));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(server.WaitUntilStopped(kWaitMs));
  // Calling Stop after the server has stopped on its own leaves stoppedBy as duration.
  server.Stop();
  EXPECT_EQ(server.Report()["stoppedBy"].asString(), "duration");

  // The process id in the name keeps parallel runs from sharing one report file.
  auto path = std::filesystem::temp_directory_path() /
              ("voice_server_report_" + std::to_string(getpid()) + ".json");
  ASSERT_TRUE(server.WriteReport(path.string(), &error)) << error;
  std::ifstream file(path);
  Json::Value written;
  file >> written;
  EXPECT_EQ(written["stoppedBy"].asString(), "duration");
  EXPECT_EQ(written["port"].asUInt(), server.port());
  EXPECT_TRUE(written["typeOfService"].isArray());
  std::filesystem::remove(path);

  // A server stopped by Stop reports stop, and once stopped it refuses to start again.
  VoiceServer stopped(Options());
  ASSERT_TRUE(stopped.Start(&error)) << error;
  stopped.Stop();
  EXPECT_EQ(stopped.Report()["stoppedBy"].asString(), "stop");
  EXPECT_FALSE(stopped.Start(&error));
}

TEST(VoiceServerTest, LoadsKeyFiles) {
  auto dir = std::filesystem::temp_directory_path() /
             ("voice_server_keys_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Key key = TestKey();
  std::string hex;
  // Builds the lowercase hex form of the key, two characters per byte.
  for (uint8_t byte : key) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", byte);
    hex += two;
  }
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"hex", "  " + hex + "\n", true},
      {"raw", std::string(key.begin(), key.end()), true},
      {"short hex", hex.substr(2), false},
      {"not hex", std::string(63, '0') + "g", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    std::vector<uint8_t> loaded;
    std::string error;
    EXPECT_EQ(LoadKeyFile(path.string(), &loaded, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(loaded, Bytes(key.begin(), key.end()));
    } else {
      // On failure nothing is loaded, and the error text must not quote the start of the key
      // material.
      EXPECT_TRUE(loaded.empty());
      EXPECT_EQ(error.find(hex.substr(0, 8)), std::string::npos);
    }
  }
  std::vector<uint8_t> loaded;
  std::string error;
  // A file that does not exist is refused as well.
  EXPECT_FALSE(LoadKeyFile((dir / "missing").string(), &loaded, &error));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::tools
