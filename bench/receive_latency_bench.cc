// Receive path latency at a real cadence, one packet per millisecond: server
// send to SignalPacket on the worker loop (network thread, post, decryption)
// against the same hop without the client: a raw loopback UDP pair whose
// blocking reader opens the same sealed packets and hands each to a second
// thread through a libuv async on its sleeping loop, where the latency is
// taken (the reader's own figure is kept as information). Subject and
// baseline take turns in rounds, so load and drift reach both; the ratios
// are medians of the per-round ratios. Also prints the heap allocations per
// packet received once warm (every malloc in the process).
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

#include "bench/allocation_counter.h"
#include "bench/ratio_reporter.h"
#include "bench/wake_hop.h"
#include "native/core/clock.h"
#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "voice/socket/socket_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 6;
constexpr int kPacketsPerRound = 300;
constexpr size_t kPayload = 160;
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
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

int64_t SentTime(const uint8_t* data, size_t length) {
  if (length < 12 + sizeof(int64_t)) return -1;
  int64_t sent;
  std::memcpy(&sent, data + 12, sizeof(sent));
  return sent;
}

// Latencies of one round, preallocated so collecting allocates nothing. For
// the client also the two hops apart: server to the network thread's read,
// and from there to the slot on the worker loop.
struct Latencies {
  Latencies() {
    values.reserve(kPacketsPerRound * 2);
    toNetwork.reserve(kPacketsPerRound * 2);
    toWorker.reserve(kPacketsPerRound * 2);
  }
  void Add(int64_t sent, int64_t readAt = -1) {
    const int64_t now = corvane::MonotonicMicros();
    std::lock_guard<std::mutex> lock(mutex);
    if (sent < 0 || values.size() >= values.capacity()) return;
    values.push_back(now - sent);
    if (readAt >= 0) {
      toNetwork.push_back(readAt - sent);
      toWorker.push_back(now - readAt);
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size();
  }
  std::mutex mutex;
  std::vector<int64_t> values, toNetwork, toWorker;
};

struct Collector : public sigslot::has_slots<> {
  void OnPacket(int, const uint8_t* data, size_t length, const corvane::ReceiveTimes* times, uint32_t) {
    if (Latencies* into = current.load()) into->Add(SentTime(data, length), times->receivedAtUs);
  }
  std::atomic<Latencies*> current{nullptr};
};

double Percentile(std::vector<int64_t> values, size_t percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[std::min(values.size() - 1, values.size() * percent / 100)]);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seals and sends kPacketsPerRound packets, one per millisecond, then waits
// (bounded) until `into` has them all.
void SendRound(corvane::PacketCrypter& crypter, int fd, const sockaddr_in& to, Latencies& into) {
  uint8_t packet[12 + kPayload + 64] = {0x80, 120};
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kPacketsPerRound; ++i) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    const int64_t now = corvane::MonotonicMicros();
    std::memcpy(packet + 12, &now, sizeof(now));
    size_t length = 12 + kPayload;
    crypter.Encrypt(packet, &length, sizeof(packet));
    ::sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  for (int i = 0; i < 400 && into.Count() < kPacketsPerRound; ++i) std::this_thread::sleep_for(5ms);
}

void BM_ReceiveLatency(benchmark::State& state) {
  // Subject: a connected socket client, fed by a plain socket playing the server.
  sockaddr_in server{};
  int serverFd = BoundSocket(&server);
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
  sockaddr_in clientAddr{};
  socklen_t clientLen = sizeof(clientAddr);
  ::recvfrom(serverFd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&clientAddr), &clientLen);
  uint8_t response[corvane::kIpDiscoveryPacketLength];
  corvane::WriteIpDiscoveryResponse(response, 5, "127.0.0.1", 1);
  ::sendto(serverFd, response, sizeof(response), 0, reinterpret_cast<sockaddr*>(&clientAddr), clientLen);
  if (connected.get_future().wait_for(5s) != std::future_status::ready) {
    state.SkipWithError("the client did not connect");
    worker->PostSync([&] { client.reset(); });
    ::close(serverFd);
    return;
  }
  worker->PostSync([&] { client->SetEncryptionSettings({kMode, kKey}); });
  const std::span<const uint8_t, 32> key(kKey.data(), 32);
  corvane::PacketCrypter serverCrypter(corvane::kEncryptionXSalsa20Poly1305Lite, key);

  // Baseline: a raw pair whose reader thread opens every packet and hands it on.
  sockaddr_in rawAddr{}, rawSenderAddr{};
  int rawReceiver = BoundSocket(&rawAddr);
  int rawSender = BoundSocket(&rawSenderAddr);
  corvane::PacketCrypter rawSealer(corvane::kEncryptionXSalsa20Poly1305Lite, key);
  std::atomic<Latencies*> rawCurrent{nullptr};
  std::atomic<bool> done{false};
  // The reader hands each packet's send time to a second loop, which takes the latency.
  std::atomic<Latencies*> hopCurrent{nullptr};
  corvane::bench::WakeHop<int64_t, 256> hop([&](int64_t& sent) {
    if (Latencies* into = hopCurrent.load()) into->Add(sent);
  });
  std::thread reader([&] {
    const corvane::PacketCrypter opener(corvane::kEncryptionXSalsa20Poly1305Lite, key);
    uint8_t buffer[2048];
    while (!done.load()) {
      ssize_t n = ::recv(rawReceiver, buffer, sizeof(buffer), 0);
      if (n <= 0) continue;
      size_t length = static_cast<size_t>(n);
      if (!opener.Decrypt(buffer, &length)) continue;
      const int64_t sent = SentTime(buffer, length);
      if (Latencies* into = rawCurrent.load()) into->Add(sent);
      hop.Next() = sent;
      hop.Hand();
    }
  });

  std::vector<double> p50Ratios, p99Ratios, p50Differences;
  std::vector<int64_t> subjectAll, rawAll, hopAll, toNetworkAll, toWorkerAll;
  uint64_t allocations = 0, received = 0;
  for (auto _ : state) {
    for (int round = -1; round < kRounds; ++round) {  // round -1 warms up
      Latencies subject, raw, hopped;
      collector.current = &subject;
      const uint64_t before = corvane::bench::Allocations();
      SendRound(serverCrypter, serverFd, clientAddr, subject);
      const uint64_t after = corvane::bench::Allocations();
      collector.current = nullptr;
      rawCurrent = &raw;
      hopCurrent = &hopped;
      SendRound(rawSealer, rawSender, rawAddr, hopped);
      rawCurrent = nullptr;
      hopCurrent = nullptr;
      if (round < 0) continue;
      std::scoped_lock lock(subject.mutex, raw.mutex, hopped.mutex);
      allocations += after - before;
      received += subject.values.size();
      const double s50 = Percentile(subject.values, 50), h50 = Percentile(hopped.values, 50);
      const double s99 = Percentile(subject.values, 99), h99 = Percentile(hopped.values, 99);
      if (h50 > 0) p50Ratios.push_back(s50 / h50);
      if (h99 > 0) p99Ratios.push_back(s99 / h99);
      p50Differences.push_back(s50 - h50);
      hopAll.insert(hopAll.end(), hopped.values.begin(), hopped.values.end());
      subjectAll.insert(subjectAll.end(), subject.values.begin(), subject.values.end());
      toNetworkAll.insert(toNetworkAll.end(), subject.toNetwork.begin(), subject.toNetwork.end());
      toWorkerAll.insert(toWorkerAll.end(), subject.toWorker.begin(), subject.toWorker.end());
      rawAll.insert(rawAll.end(), raw.values.begin(), raw.values.end());
    }
  }
  done = true;
  reader.join();
  worker->PostSync([&] { client.reset(); });
  ::close(serverFd);
  ::close(rawSender);
  ::close(rawReceiver);

  state.counters["subject_p50_us"] = Percentile(subjectAll, 50);
  state.counters["subject_p99_us"] = Percentile(subjectAll, 99);
  state.counters["hop1_network_p50_us"] = Percentile(toNetworkAll, 50);
  state.counters["hop1_network_p99_us"] = Percentile(toNetworkAll, 99);
  state.counters["hop2_worker_p50_us"] = Percentile(toWorkerAll, 50);
  state.counters["hop2_worker_p99_us"] = Percentile(toWorkerAll, 99);
  state.counters["raw_p50_us"] = Percentile(rawAll, 50);
  state.counters["raw_p99_us"] = Percentile(rawAll, 99);
  state.counters["p50_ratio"] = Median(p50Ratios);
  state.counters["p99_ratio"] = Median(p99Ratios);
  state.counters["hop_p50_us"] = Percentile(hopAll, 50);
  state.counters["hop_p99_us"] = Percentile(hopAll, 99);
  state.counters["p50_minus_hop_us"] = Median(p50Differences);
  state.counters["received"] = static_cast<double>(received);
  state.counters["allocs_per_packet_received"] =
      received ? static_cast<double>(allocations) / static_cast<double>(received) : 0.0;
}
BENCHMARK(BM_ReceiveLatency)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  using corvane::bench::AtMost;
  return corvane::bench::RunWithRatios(argc, argv, {}, [](const corvane::bench::RatioReporter& reporter) {
    auto figure = [&](const char* counter, const char* unit, std::optional<corvane::bench::Goal> goal) {
      corvane::bench::PrintFigure(std::string("BM_ReceiveLatency ") + counter, unit,
                                  reporter.CounterMedian("BM_ReceiveLatency", counter), goal);
    };
    // Against the same hop; the rest is information.
    figure("p50_ratio", "subject / hop", AtMost(1.2));
    figure("p99_ratio", "subject / hop", AtMost(1.5));
    for (const char* counter : {"subject_p50_us", "subject_p99_us", "hop_p50_us", "hop_p99_us", "raw_p50_us",
                                "raw_p99_us", "hop1_network_p50_us", "hop1_network_p99_us", "hop2_worker_p50_us",
                                "hop2_worker_p99_us", "p50_minus_hop_us"})
      figure(counter, "us", std::nullopt);
    figure("allocs_per_packet_received", "allocations", AtMost(0));
  });
}
