// One voice connection against the loopback voice server: connect, IP
// discovery, lite-mode encryption, pings, a few seconds of RTP and RTCP from
// three threads, the server's reflected audio received, then a clean
// shutdown. Exits 0 only when every count matches.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/core/clock.h"
#include "native/transport/big_endian.h"
#include "rtc_base/logging.h"
#include "src/socket_client.h"
#include "tools/voice_server/lib/voice_server.h"

namespace {

using namespace std::chrono_literals;
using corvane::SocketClient;

constexpr const char* kMode = "xsalsa20_poly1305_lite";
constexpr uint32_t kSsrc = 0xC0FFEE01;
constexpr auto kSendFor = 3s;

std::vector<uint8_t> Rtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, size_t payload) {
  std::vector<uint8_t> p(12 + payload);
  p[0] = 0x80;
  p[1] = 120;
  corvane::WriteBe16(p.data() + 2, sequence);
  corvane::WriteBe32(p.data() + 4, timestamp);
  corvane::WriteBe32(p.data() + 8, ssrc);
  for (size_t i = 12; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + sequence);
  return p;
}

std::vector<uint8_t> ReceiverReport(uint32_t ssrc) {
  std::vector<uint8_t> p(8);
  p[0] = 0x80;
  p[1] = 201;
  p[3] = 1;
  corvane::WriteBe32(p.data() + 4, ssrc);
  return p;
}

// The send time (our clock, microseconds) rides in the first payload bytes;
// the server reflects the payload unchanged.
constexpr size_t kSentAtOffset = 12;

void StampSendTime(std::vector<uint8_t>& rtp) {
  const int64_t now = corvane::MonotonicMicros();
  std::memcpy(rtp.data() + kSentAtOffset, &now, sizeof(now));
}

struct Received : public sigslot::has_slots<> {
  void OnPacket(int type, const uint8_t* data, size_t length, const corvane::ReceiveTimes*, uint32_t ssrc) {
    const int64_t now = corvane::MonotonicMicros();
    std::lock_guard<std::mutex> lock(mutex);
    ++bySsrc[{type, ssrc}];
    ++total;
    if (type == corvane::kPacketTypeRtp && length >= kSentAtOffset + sizeof(int64_t)) {
      int64_t sent;
      std::memcpy(&sent, data + kSentAtOffset, sizeof(sent));
      roundTripsUs.push_back(now - sent);
    }
  }
  std::mutex mutex;
  std::map<std::pair<int, uint32_t>, uint64_t> bySsrc;
  uint64_t total = 0;
  std::vector<int64_t> roundTripsUs;
};

int64_t Percentile(std::vector<int64_t> values, size_t percent) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

int Fail(const std::string& why) {
  std::printf("demo: FAILED: %s\n", why.c_str());
  return 1;
}

// Destroys the client on its own loop, whichever way main leaves.
class ClientOnWorker {
 public:
  ClientOnWorker(std::shared_ptr<corvane::uv::ThreadedEventLoop> worker, std::unique_ptr<SocketClient>& client)
      : worker_(std::move(worker)), client_(client) {}
  ~ClientOnWorker() {
    worker_->PostSync([this] { client_.reset(); });
  }

 private:
  std::shared_ptr<corvane::uv::ThreadedEventLoop> worker_;
  std::unique_ptr<SocketClient>& client_;
};

constexpr const char* kUsage =
    "usage: corvane_demo\n"
    "Runs one voice connection against a loopback voice server for a few seconds\n"
    "and exits 0 when every count matches. Takes no options.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    if (!help) std::fprintf(stderr, "corvane_demo: unknown argument %s\n", arg.c_str());
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Line by line, so a run that is killed still shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  if (sodium_init() < 0) return Fail("libsodium did not initialise");

  std::vector<uint8_t> key(32);
  randombytes_buf(key.data(), key.size());

  corvane::tools::VoiceServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.mode = kMode;
  serverOptions.key = key;
  serverOptions.durationMs = 60000;
  corvane::tools::VoiceServer server(serverOptions);
  std::string error;
  if (!server.Start(&error)) return Fail("voice server: " + error);
  std::printf("voice server on 127.0.0.1:%u (mode %s, fresh random key)\n", server.port(), kMode);

  // Everything the client's slots and callbacks reach is declared before it.
  Received received;
  std::promise<int> firstPing;
  std::atomic<bool> pinged{false};
  std::promise<std::pair<corvane::ConnectionInfo, std::string>> connected;
  auto worker = std::make_shared<corvane::uv::ThreadedEventLoop>();
  std::unique_ptr<SocketClient> client;
  ClientOnWorker clientOnWorker(worker, client);
  int64_t startUs = corvane::MonotonicMicros();

  worker->PostSync([&] {
    client = std::make_unique<SocketClient>(worker);
    client->SignalPacket.connect(&received, &Received::OnPacket);
    corvane::ConnectionSettings settings;
    settings.pingCallback = std::function<void(int, const std::string&, uint16_t)>(
        [&](int rtt, const std::string&, uint16_t) {
          if (!pinged.exchange(true)) firstPing.set_value(rtt);
        });
    client->ApplySettings(settings);
    client->TryConnect(kSsrc, "127.0.0.1", server.port(),
                       [&](const corvane::ConnectionInfo& info, const std::string& text) {
                         connected.set_value({info, text});
                       });
  });

  auto connectResult = connected.get_future();
  if (connectResult.wait_for(10s) != std::future_status::ready) return Fail("no connect completion");
  auto [info, connectError] = connectResult.get();
  if (!info.success) return Fail("connect: " + connectError);
  double connectMs = (corvane::MonotonicMicros() - startUs) / 1000.0;
  std::printf("connected in %.1f ms over %s; address found by IP discovery: %s:%u\n", connectMs,
              info.protocol.c_str(), info.address.c_str(), info.port);

  worker->PostSync([&] {
    client->SetEncryptionSettings({kMode, key});
    sodium_memzero(key.data(), key.size());
  });

  // Two audio senders and one RTCP sender, as WebRTC's threads would be.
  std::atomic<uint64_t> rtpSent{0}, rtcpSent{0}, refused{0};
  std::vector<std::thread> senders;
  auto deadline = std::chrono::steady_clock::now() + kSendFor;
  for (uint32_t s = 0; s < 2; ++s) {
    senders.emplace_back([&, s] {
      uint16_t sequence = 0;
      uint32_t timestamp = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        auto packet = Rtp(kSsrc + s, sequence++, timestamp += 960, 160);
        StampSendTime(packet);
        (client->SendPacket(packet.data(), static_cast<int>(packet.size())) ? rtpSent : refused)++;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  senders.emplace_back([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      auto packet = ReceiverReport(kSsrc);
      (client->SendPacket(packet.data(), static_cast<int>(packet.size())) ? rtcpSent : refused)++;
      std::this_thread::sleep_for(250ms);
    }
  });
  for (auto& t : senders) t.join();

  auto ping = firstPing.get_future();
  int rtt = ping.wait_for(3s) == std::future_status::ready ? ping.get() : -1;

  // Let the last packets reach the server and its reflections come back.
  uint64_t expected = rtpSent.load();
  for (int i = 0; i < 100; ++i) {
    bool reflectedAll;
    {
      std::lock_guard<std::mutex> lock(received.mutex);
      reflectedAll = received.total >= expected;
    }
    if (reflectedAll && server.Report()["packetsDecrypted"].asUInt64() >= expected + rtcpSent.load()) break;
    std::this_thread::sleep_for(20ms);
  }

  Json::Value stats;
  worker->PostSync([&] {
    client->GetStats(stats);
    client.reset();
  });
  server.Stop();
  Json::Value report = server.Report();

  uint64_t reflected;
  std::vector<int64_t> roundTripsUs;
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    reflected = received.total;
    roundTripsUs = received.roundTripsUs;
  }
  uint64_t decrypted = report["packetsDecrypted"].asUInt64();
  uint64_t serverFailures = report["decryptionFailures"].asUInt64();
  uint64_t clientFailures = stats["transport"]["decryptionFailures"].asUInt64();

  // The client reports pings in whole milliseconds; loopback takes less.
  if (rtt == 0) {
    std::printf("ping round trip: under 1 ms (reported in whole ms)\n");
  } else {
    std::printf("ping round trip: %d ms\n", rtt);
  }
  std::printf("audio round trip, SendPacket to SignalPacket through the server: p50 %lld us, p99 %lld us (%zu packets)\n",
              static_cast<long long>(Percentile(roundTripsUs, 50)),
              static_cast<long long>(Percentile(roundTripsUs, 99)), roundTripsUs.size());
  std::printf("sent: %llu RTP + %llu RTCP from 3 threads (%llu refused)\n",
              static_cast<unsigned long long>(rtpSent.load()), static_cast<unsigned long long>(rtcpSent.load()),
              static_cast<unsigned long long>(refused.load()));
  std::printf("server: %llu decrypted, %llu decryption failures, %llu reflected\n",
              static_cast<unsigned long long>(decrypted), static_cast<unsigned long long>(serverFailures),
              report["packetsReflected"].asUInt64() + 0ULL);
  std::printf("client: %llu reflected packets received, decryption failures: %llu\n",
              static_cast<unsigned long long>(reflected), static_cast<unsigned long long>(clientFailures));
  std::printf("type of service seen by the server:");
  for (const auto& tos : report["typeOfService"]) std::printf(" 0x%02X", tos.asInt());
  std::printf("\n");

  if (rtt < 0) return Fail("no ping round trip");
  if (refused.load() != 0) return Fail("sends refused while connected");
  if (decrypted != rtpSent.load() + rtcpSent.load()) return Fail("server did not decrypt every packet");
  if (serverFailures != 0 || clientFailures != 0) return Fail("decryption failures");
  if (reflected != report["packetsReflected"].asUInt64()) return Fail("reflected packets lost");
  std::printf("demo: OK\n");
  return 0;
}
