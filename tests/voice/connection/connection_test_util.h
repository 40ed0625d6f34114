#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/voice/engine/engine_test_util.h"
#include "tools/voice_server/lib/voice_server.h"
#include "voice/connection/connection.h"
#include "voice/socket/socket_client.h"

namespace corvane::media::testing {

// Makes real media connections; local audio channels stay fakes.
class ConnectionFactory : public FakeFactory {
 public:
  std::shared_ptr<EngineConnection> CreateConnection(Engine* engine, uv_loop_t* loop) override {
    return std::make_shared<Connection>(engine, loop, clock);
  }
  NanoClock clock;
};

// What a speaking callback was told, in order.
using SpeakingReport = std::tuple<std::string, SpeakingFlags, bool>;
// What a video callback was told: user, source (0 when gone), stream id.
using VideoReport = std::tuple<std::string, uint32_t, std::string>;

// An engine on the hand-pumped synthetic device making real connections.
// Connections live and die on the worker loop: open them with Open, and the
// teardown closes whatever is still open there.
class ConnectionFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    connectionFactory_ = connections_;
    CreateEngine();
  }
  void TearDown() override {
    OnLoop([&] { open_.clear(); });
    EngineFixture::TearDown();
  }

  std::shared_ptr<Connection> Open(const std::string& userId = "me", uint32_t ssrc = 1000) {
    std::shared_ptr<Connection> connection;
    OnLoop([&] {
      connection = std::static_pointer_cast<Connection>(
          engine().CreateConnection(std::string(userId), ssrc, ssrc + 1, ssrc + 2));
      open_.push_back(connection);
    });
    return connection;
  }
  // Closes on the loop; the caller's reference must be the only other one.
  void Close(std::shared_ptr<Connection>& connection) {
    OnLoop([&] {
      std::erase(open_, connection);
      connection.reset();
    });
  }

  // Callbacks that record into lists the fixture keeps: a connection stays
  // open until the teardown, and its timer and its users' ends report after
  // the test body's locals are gone. Read the lists on the worker loop.
  std::vector<SpeakingReport>& RecordSpeaking(Connection& connection) {
    std::vector<SpeakingReport>* reports = nullptr;
    OnLoop([&] {
      reports = &speakingReports_.emplace_back();
      connection.SetSpeakingCallback(
          [reports](const std::string& userId, SpeakingFlags flags, bool priority) {
            reports->emplace_back(userId, flags, priority);
          });
    });
    return *reports;
  }
  std::vector<VideoReport>& RecordVideo(Connection& connection) {
    std::vector<VideoReport>* reports = nullptr;
    OnLoop([&] {
      reports = &videoReports_.emplace_back();
      connection.SetVideoCallback(
          [reports](const std::string& userId, uint32_t ssrc, const std::string& streamId) {
            reports->emplace_back(userId, ssrc, streamId);
          });
    });
    return *reports;
  }

  // Connections opened after this read `now_` as their clock, set by hand;
  // it lives as long as they do.
  void SetClockByHand(int64_t startNs) {
    now_ = startNs;
    connections_->clock = [this] { return now_.load(); };
  }

  std::shared_ptr<ConnectionFactory> connections_ = std::make_shared<ConnectionFactory>();
  // Declared before the connections: their callbacks and clock use these
  // until the teardown closes them.
  std::list<std::vector<SpeakingReport>> speakingReports_;  // worker loop only
  std::list<std::vector<VideoReport>> videoReports_;        // worker loop only
  std::atomic<int64_t> now_{0};
  std::vector<std::shared_ptr<Connection>> open_;  // worker loop only
};

inline std::vector<uint8_t> RandomKey() {
  std::random_device random;
  std::vector<uint8_t> key(kPacketKeyLength);
  for (uint8_t& byte : key)
    byte = static_cast<uint8_t>(random());
  return key;
}

// The loopback voice server with a fresh random key, decrypting what a
// client sends; it reflects the client's RTP under `reflectSsrc` when that
// is not 0, and each source of `reflectSsrcs` under its own entry.
class KeyedVoiceServer {
 public:
  static constexpr const char* kMode = "xsalsa20_poly1305_lite";

  explicit KeyedVoiceServer(uint32_t reflectSsrc = 0,
                            std::map<uint32_t, uint32_t> reflectSsrcs = {})
      : key_(RandomKey()), server_(Options(key_, reflectSsrc, std::move(reflectSsrcs))) {}

  bool Start() {
    std::string error;
    const bool started = server_.Start(&error);
    EXPECT_TRUE(started) << error;
    return started;
  }
  uint64_t Decrypted() const { return server_.Report()["packetsDecrypted"].asUInt64(); }
  // Waits, bounded, until the server decrypted `count` packets.
  bool WaitForDecrypted(uint64_t count) const {
    for (int i = 0; i < 1000 && Decrypted() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Decrypted() >= count;
  }

  // Waits, bounded, until the server logged `count` RTP packets of `ssrc`.
  bool WaitForRtp(uint32_t ssrc, size_t count) const {
    for (int i = 0; i < 1000 && server_.RecentPackets(ssrc).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_.RecentPackets(ssrc).size() >= count;
  }
  const tools::VoiceServer& Server() const { return server_; }

  // A socket client made on the worker loop, connected to this server and
  // keyed; empty when it could not connect in time.
  std::shared_ptr<SocketClient> Connect(const std::shared_ptr<uv::ThreadedEventLoop>& loop,
                                        uint32_t ssrc) {
    auto connected = std::make_shared<std::promise<bool>>();
    std::shared_ptr<SocketClient> client;
    loop->PostSync([&] {
      client = std::make_shared<SocketClient>(loop);
      client->TryConnect(ssrc, "127.0.0.1", server_.port(),
                         [connected](const ConnectionInfo& info, const std::string&) {
                           connected->set_value(info.success);
                         });
    });
    auto result = connected->get_future();
    const bool ok = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                    result.get();
    loop->PostSync([&] {
      if (ok)
        client->SetEncryptionSettings({kMode, key_});
      else
        client.reset();
    });
    return client;
  }

 private:
  static tools::VoiceServerOptions Options(const std::vector<uint8_t>& key, uint32_t reflectSsrc,
                                           std::map<uint32_t, uint32_t> reflectSsrcs) {
    tools::VoiceServerOptions options;
    options.mode = kMode;
    options.key = key;
    options.reflect = reflectSsrc != 0 || !reflectSsrcs.empty();
    options.reflectSsrc = reflectSsrc;
    options.reflectSsrcs = std::move(reflectSsrcs);
    options.durationMs = 120000;
    return options;
  }

  const std::vector<uint8_t> key_;
  tools::VoiceServer server_;
};

// Real connections with a keyed voice server to attach them to; attached
// socket clients are dropped on the worker loop with the connections.
class ServerConnectionFixture : public ConnectionFixture {
 protected:
  explicit ServerConnectionFixture(uint32_t reflectSsrc,
                                   std::map<uint32_t, uint32_t> reflectSsrcs = {})
      : server_(reflectSsrc, std::move(reflectSsrcs)) {}

  void TearDown() override {
    OnLoop([&] {
      open_.clear();
      clients_.clear();
    });
    ConnectionFixture::TearDown();
  }

  // Connects a socket client to the server (started on first use) and
  // attaches it; false (a test failure) when it could not connect.
  bool Attach(Connection& connection, uint32_t ssrc) {
    if (!server_.Start())
      return false;
    auto client = server_.Connect(loop_, ssrc);
    EXPECT_TRUE(client);
    if (!client)
      return false;
    OnLoop([&] {
      connection.SetSocketClient(client);
      clients_.push_back(client);
    });
    return true;
  }

  KeyedVoiceServer server_;
  std::vector<std::shared_ptr<SocketClient>> clients_;  // worker loop only
};

}  // namespace corvane::media::testing
