// The socket client end to end against the loopback voice server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tools/voice_server/lib/voice_server.h"
#include "voice/socket/socket_client.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Records what the client's SignalPacket delivers. The mutex guards every field, because the
// client on the worker loop writes them while the test thread reads them.
class Counter : public sigslot::has_slots<> {
 public:
  void OnPacket(int type, const uint8_t*, size_t length, const ReceiveTimes*, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    lastSsrc = ssrc;
    lastType = type;
    lastLength = length;
  }
  std::mutex mutex;
  int count = 0;
  uint32_t lastSsrc = 0;
  int lastType = 0;
  size_t lastLength = 0;
};

// The client lives on its worker loop and is destroyed there also when an
// assertion ends the test early.
class SocketClientVoiceServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    // PostSync blocks until the reset has run, so no packet callback can reach counter_ after the
    // test body has returned.
    worker_->PostSync([&] { client_.reset(); });
  }

  Counter counter_;
  std::shared_ptr<uv::ThreadedEventLoop> worker_ = std::make_shared<uv::ThreadedEventLoop>();
  std::unique_ptr<SocketClient> client_;
};

TEST_P(SocketClientVoiceServerTest, ServerDecryptsAndReflects) {
  // The server and the client are given the same key bytes, which is what lets the server decrypt.
  std::vector<uint8_t> key(32, 0x42);
  tools::VoiceServerOptions options;
  options.mode = GetParam();
  options.key = key;
  options.durationMs = 10000;
  // The server sends packets back under this SSRC, which is why lastSsrc is expected to be 777 and
  // not the client's 1234.
  options.reflectSsrc = 777;
  tools::VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  // The promise is held by a shared_ptr that the callback captures by value, so a late callback
  // still has a live promise after a timed-out test has returned.
  auto connected = std::make_shared<std::promise<bool>>();
  worker_->PostSync([&] {
    client_ = std::make_unique<SocketClient>(worker_);
    client_->SignalPacket.connect(&counter_, &Counter::OnPacket);
    client_->TryConnect(1234, "127.0.0.1", server.port(),
                        [connected](const ConnectionInfo& info, const std::string&) {
                          connected->set_value(info.success);
                        });
  });
  auto done = connected->get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  // Encryption is set only after the connect succeeded, with the same mode string the server runs.
  worker_->PostSync([&] { client_->SetEncryptionSettings({GetParam(), key}); });

  std::vector<uint8_t> rtp(12 + 100, 0x33);
  // RTP header: 0x80 is version 2, payload type 120, and SSRC bytes 8 to 11 read 0x000004D2 =
  // 1234, matching TryConnect. The packet is 12 + 100 = 112 bytes.
  rtp[0] = 0x80, rtp[1] = 120, rtp[11] = 0xD2, rtp[10] = 0x04;  // ssrc 1234
  // RTCP packet type 201 with length field 1, meaning (1 + 1) * 4 = 8 bytes, carrying the same
  // SSRC 0x04D2.
  std::vector<uint8_t> rtcp = {0x80, 201, 0, 1, 0, 0, 0x04, 0xD2};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client_->SendPacket(rtp.data(), static_cast<int>(rtp.size())));
    ASSERT_TRUE(client_->SendPacket(rtcp.data(), static_cast<int>(rtcp.size())));
  }
  // Waits up to 200 × 10 ms = 2 s for all 10 packets (5 RTP and 5 RTCP) to be decrypted.
  for (int i = 0; i < 200; ++i) {
    if (server.Report()["packetsDecrypted"].asUInt() == 10u) break;
    std::this_thread::sleep_for(10ms);
  }
  // The guard holds the mutex at each check. The manual unlock and lock around the sleep let
  // OnPacket run, and the guard releases the mutex on break or at the end of the iteration. Only 5
  // arrivals are awaited, one per RTP packet sent.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard<std::mutex> lock(counter_.mutex);
    if (counter_.count == 5) break;
    counter_.mutex.unlock();
    std::this_thread::sleep_for(10ms);
    counter_.mutex.lock();
  }
  Json::Value report = server.Report();
  EXPECT_EQ(report["packetsDecrypted"].asUInt(), 10u);
  EXPECT_EQ(report["decryptionFailures"].asUInt(), 0u);
  {
    std::lock_guard<std::mutex> lock(counter_.mutex);
    EXPECT_EQ(counter_.count, 5);
    EXPECT_EQ(counter_.lastSsrc, 777u);
    EXPECT_EQ(counter_.lastType, kPacketTypeRtp);
    // The reflected packet keeps the sent RTP size, 112 bytes.
    EXPECT_EQ(counter_.lastLength, rtp.size());
  }
}

// Each test runs once per mode. Each mode string is used both as the server mode and as the client
// encryption mode.
INSTANTIATE_TEST_SUITE_P(Modes, SocketClientVoiceServerTest,
                         ::testing::Values("xsalsa20_poly1305", "xsalsa20_poly1305_suffix",
                                           "xsalsa20_poly1305_lite"));

}  // namespace
}  // namespace corvane
