// Receive path: server send to SignalPacket on the worker loop (network
// thread, post, decryption), against a raw loopback UDP socket pair read by a
// blocking thread, in the same run. Reports p50/p99 latency and throughput.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "native/core/clock.h"
#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "src/socket_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPackets = 2000;
const std::vector<uint8_t> kKey(32, 9);
constexpr const char* kMode = "xsalsa20_poly1305_lite";

int BoundSocket(sockaddr_in* addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(*addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::vector<uint8_t> RtpWithTime(int64_t sentUs) {
  std::vector<uint8_t> p(12 + 160, 0);
  p[0] = 0x80;
  p[1] = 120;
  std::memcpy(p.data() + 12, &sentUs, sizeof(sentUs));
  return p;
}

void Report(benchmark::State& state, std::vector<int64_t>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = static_cast<double>(latencies[latencies.size() / 2]);
  state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
  state.counters["received"] = static_cast<double>(latencies.size());
}

struct Collector : public sigslot::has_slots<> {
  void OnPacket(int, const uint8_t* data, size_t length, const corvane::ReceiveTimes*, uint32_t) {
    if (length < 20) return;
    int64_t sent;
    std::memcpy(&sent, data + 12, sizeof(sent));
    std::lock_guard<std::mutex> lock(mutex);
    latencies.push_back(corvane::MonotonicMicros() - sent);
  }
  std::mutex mutex;
  std::vector<int64_t> latencies;
};

void BM_SocketClientReceive(benchmark::State& state) {
  sockaddr_in server{};
  int fd = BoundSocket(&server);
  auto worker = std::make_shared<corvane::uv::ThreadedEventLoop>();
  std::unique_ptr<corvane::SocketClient> client;
  Collector collector;
  std::promise<void> connected;
  worker->PostSync([&] {
    client = std::make_unique<corvane::SocketClient>(worker);
    client->SignalPacket.connect(&collector, &Collector::OnPacket);
    client->TryConnect(5, "127.0.0.1", ntohs(server.sin_port),
                       [&](const corvane::ConnectionInfo&, const std::string&) { connected.set_value(); });
  });
  uint8_t request[corvane::kIpDiscoveryPacketLength];
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  ::recvfrom(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  uint8_t response[corvane::kIpDiscoveryPacketLength];
  corvane::WriteIpDiscoveryResponse(response, 5, "127.0.0.1", 1);
  ::sendto(fd, response, sizeof(response), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  connected.get_future().wait_for(5s);
  worker->PostSync([&] { client->SetEncryptionSettings({kMode, kKey}); });
  corvane::PacketCrypter crypter(corvane::kEncryptionXSalsa20Poly1305Lite,
                                 std::span<const uint8_t, 32>(kKey.data(), 32));

  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      auto packet = RtpWithTime(corvane::MonotonicMicros());
      size_t length = packet.size();
      packet.resize(length + 64);
      crypter.Encrypt(packet.data(), &length, packet.size());
      ::sendto(fd, packet.data(), length, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      if ((i & 31) == 0) std::this_thread::sleep_for(200us);
    }
    worker->PostSync([] {});
  }
  worker->PostSync([&] { client.reset(); });
  ::close(fd);
  std::lock_guard<std::mutex> lock(collector.mutex);
  Report(state, collector.latencies);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_SocketClientReceive)->Iterations(5)->UseRealTime();

void BM_RawUdpPairBaseline(benchmark::State& state) {
  sockaddr_in receiverAddr{}, senderAddr{};
  int receiver = BoundSocket(&receiverAddr);
  int sender = BoundSocket(&senderAddr);
  std::vector<int64_t> latencies;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint8_t buffer[2048];
    while (!done.load()) {
      ssize_t n = ::recv(receiver, buffer, sizeof(buffer), 0);
      if (n < 20) continue;
      int64_t sent;
      std::memcpy(&sent, buffer + 12, sizeof(sent));
      latencies.push_back(corvane::MonotonicMicros() - sent);
    }
  });
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      auto packet = RtpWithTime(corvane::MonotonicMicros());
      ::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&receiverAddr),
               sizeof(receiverAddr));
      if ((i & 31) == 0) std::this_thread::sleep_for(200us);
    }
  }
  done = true;
  uint8_t stop[20] = {};
  ::sendto(sender, stop, sizeof(stop), 0, reinterpret_cast<sockaddr*>(&receiverAddr), sizeof(receiverAddr));
  reader.join();
  ::close(sender);
  ::close(receiver);
  Report(state, latencies);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_RawUdpPairBaseline)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  return corvane::bench::RunWithRatios(argc, argv,
                                       {{"BM_SocketClientReceive/iterations:5/real_time",
                                         "BM_RawUdpPairBaseline/iterations:5/real_time"}});
}
