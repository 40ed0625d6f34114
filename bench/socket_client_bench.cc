// SocketClient::SendPacket per packet (copy, in-place encryption, post to the
// network thread) against a raw libsodium seal plus a memcpy: in bursts (CPU
// time) and paced at one packet per millisecond (the call's own wall time,
// wake-ups included). Paced, the goal's baseline is the same hop: the raw
// seal handed to a second thread through a libuv async on its sleeping loop,
// which does the sendto; each call is timed into preallocated samples and
// every round reports its p50 and p99. Also the heap allocations per packet
// once warm, every malloc in the process, per packet sent and per packet sent
// and received back. The peer is a plain echoing socket that allocates
// nothing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "bench/allocation_counter.h"
#include "bench/ratio_reporter.h"
#include "bench/wake_hop.h"
#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "native/uv/allocator.h"
#include "voice/socket/socket_client.h"

namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 7);
constexpr const char* kMode = "xsalsa20_poly1305_lite";

// A loopback peer: answers IP discovery and, while echoing, sends every other
// datagram back as it came. Fixed buffers only.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(address_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return ntohs(address_.sin_port); }
  std::atomic<bool> echo{false};

 private:
  void Run() {
    uint8_t buffer[2048];
    uint8_t response[corvane::kIpDiscoveryPacketLength];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      const uint8_t* reply = buffer;
      if (corvane::GetIpDiscoveryType(buffer, static_cast<size_t>(n)) == corvane::kIpDiscoveryRequestType) {
        corvane::WriteIpDiscoveryResponse(response, corvane::GetIpDiscoverySsrc(buffer), "127.0.0.1", 1);
        reply = response;
        n = sizeof(response);
      } else if (!echo.load() && n != 8) {
        continue;
      }
      ::sendto(fd_, reply, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_;
  sockaddr_in address_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Counter : public sigslot::has_slots<> {
  void OnPacket(int, const uint8_t*, size_t, const corvane::ReceiveTimes*, uint32_t) {
    received.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> received{0};
};

// One connected client against the echoing peer, shared by the runs.
struct Connected {
  Connected() {
    std::promise<void> done;
    worker->PostSync([&] {
      client = std::make_unique<corvane::SocketClient>(worker);
      client->SignalPacket.connect(&counter, &Counter::OnPacket);
      client->TryConnect(1, "127.0.0.1", peer.Port(),
                         [&](const corvane::ConnectionInfo&, const std::string&) { done.set_value(); });
    });
    done.get_future().wait_for(5s);
    worker->PostSync([&] { client->SetEncryptionSettings({kMode, kKey}); });
  }
  ~Connected() {
    worker->PostSync([&] { client.reset(); });
  }
  Counter counter;
  EchoPeer peer;
  std::shared_ptr<corvane::uv::ThreadedEventLoop> worker = std::make_shared<corvane::uv::ThreadedEventLoop>();
  std::unique_ptr<corvane::SocketClient> client;
};

Connected& Shared() {
  static Connected* connected = new Connected;
  return *connected;
}

std::vector<uint8_t> Packet(size_t size) {
  std::vector<uint8_t> p(size, 0x5A);
  p[0] = 0x80;
  p[1] = 120;
  return p;
}

// Heap allocations per packet over `packets` paced sends, after a warm-up
// round of the same; with the peer echoing, waits for the echoes as well.
double AllocationsPerPacket(Connected& c, const std::vector<uint8_t>& packet, int packets) {
  auto paced = [&] {
    uint64_t expected = c.counter.received.load() + static_cast<uint64_t>(packets);
    for (int i = 0; i < packets; ++i) {
      c.client->SendPacket(packet.data(), static_cast<int>(packet.size()));
      if ((i & 15) == 0) std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 200 && c.peer.echo.load() && c.counter.received.load() < expected; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);
  };
  paced();
  uint64_t before = corvane::bench::Allocations();
  paced();
  return static_cast<double>(corvane::bench::Allocations() - before) / packets;
}

void BM_SendPacket(benchmark::State& state) {
  Connected& c = Shared();
  auto packet = Packet(static_cast<size_t>(state.range(0)));
  int sent = 0;
  for (auto _ : state) {
    sent += c.client->SendPacket(packet.data(), static_cast<int>(packet.size()));
    // Keep the network thread and the kernel from falling far behind.
    if ((sent & 255) == 0) std::this_thread::sleep_for(1ms);
  }
  state.counters["sent"] = sent;
  state.counters["allocs_per_packet_sent"] = AllocationsPerPacket(c, packet, 1000);
  c.peer.echo = true;
  uint64_t receivedBefore = c.counter.received.load();
  state.counters["allocs_per_packet_sent_and_received"] = AllocationsPerPacket(c, packet, 1000);
  state.counters["received"] = static_cast<double>(c.counter.received.load() - receivedBefore);
  c.peer.echo = false;
}
BENCHMARK(BM_SendPacket)->Arg(160)->Arg(1200);

void BM_RawSealBaseline(benchmark::State& state) {
  auto packet = Packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> block(4096);
  uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  uint32_t counter = 0;
  for (auto _ : state) {
    std::memcpy(block.data(), packet.data(), packet.size());
    std::memcpy(nonce, &++counter, sizeof(counter));
    crypto_secretbox_easy(block.data() + 12, block.data() + 12, packet.size() - 12, nonce, kKey.data());
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_RawSealBaseline)->Arg(160)->Arg(1200);

constexpr int kPacedPackets = 400;

// One packet per millisecond, timing only the send itself: at this cadence
// the network thread sleeps between packets, so every send pays its wake-up.
// The round's p50 and p99 become counters; the samples are preallocated.
template <typename Send>
void Paced(benchmark::State& state, Send send) {
  std::vector<double> samples;
  samples.reserve(kPacedPackets);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    auto start = std::chrono::steady_clock::now();
    send();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (samples.size() < samples.capacity()) samples.push_back(seconds * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  auto percentile = [&](double p) {
    return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
}

// The same hop as SendPacket's post, without the client: a sealed block
// goes over, and the second thread sends it to the peer.
struct SealedBlock {
  std::array<uint8_t, 2048> bytes;
  size_t length;
};

class SendHop {
 public:
  explicit SendHop(uint16_t port) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  SealedBlock& Next() { return hop_.Next(); }
  void Hand() { hop_.Hand(); }

 private:
  struct Socket {
    ~Socket() { ::close(fd); }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  };
  Socket socket_;
  sockaddr_in to_{};
  // Last: its thread stops before the socket closes.
  corvane::bench::WakeHop<SealedBlock, 64> hop_{[this](SealedBlock& block) {
    ::sendto(socket_.fd, block.bytes.data(), block.length, 0, reinterpret_cast<const sockaddr*>(&to_),
             sizeof(to_));
  }};
};

void BM_SendPacketPaced(benchmark::State& state) {
  Connected& c = Shared();
  auto packet = Packet(static_cast<size_t>(state.range(0)));
  Paced(state, [&] { c.client->SendPacket(packet.data(), static_cast<int>(packet.size())); });
}
BENCHMARK(BM_SendPacketPaced)->Arg(160)->Arg(1200)->Iterations(kPacedPackets)->UseManualTime();

void BM_RawSealPacedBaseline(benchmark::State& state) {
  auto packet = Packet(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> block(4096);
  uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  uint32_t counter = 0;
  Paced(state, [&] {
    std::memcpy(block.data(), packet.data(), packet.size());
    std::memcpy(nonce, &++counter, sizeof(counter));
    crypto_secretbox_easy(block.data() + 12, block.data() + 12, packet.size() - 12, nonce, kKey.data());
    benchmark::DoNotOptimize(block.data());
  });
}
BENCHMARK(BM_RawSealPacedBaseline)->Arg(160)->Arg(1200)->Iterations(kPacedPackets)->UseManualTime();

void BM_RawSealHopPacedBaseline(benchmark::State& state) {
  auto packet = Packet(static_cast<size_t>(state.range(0)));
  static SendHop* hop = new SendHop(Shared().peer.Port());
  uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  uint32_t counter = 0;
  Paced(state, [&] {
    SealedBlock& block = hop->Next();
    std::memcpy(block.bytes.data(), packet.data(), packet.size());
    std::memcpy(nonce, &++counter, sizeof(counter));
    crypto_secretbox_easy(block.bytes.data() + 12, block.bytes.data() + 12, packet.size() - 12, nonce,
                          kKey.data());
    block.length = packet.size() + crypto_secretbox_MACBYTES;
    hop->Hand();
  });
}
BENCHMARK(BM_RawSealHopPacedBaseline)->Arg(160)->Arg(1200)->Iterations(kPacedPackets)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  using corvane::bench::AtMost;
  auto paced = [](const char* name, int size) {
    return std::string(name) + "/" + std::to_string(size) + "/iterations:" + std::to_string(kPacedPackets) +
           "/manual_time";
  };
  // In bursts near the raw seal and memcpy: at most 1 us more a packet.
  // Paced, against the same hop: p50 at most 1.2x, p99 at most 1.5x; the raw
  // seal without the hop is for information. No allocation per packet.
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_SendPacket/160", "BM_RawSealBaseline/160", std::nullopt, AtMost(1)},
       {"BM_SendPacket/1200", "BM_RawSealBaseline/1200", std::nullopt, AtMost(1)},
       {paced("BM_SendPacketPaced", 160), paced("BM_RawSealPacedBaseline", 160)},
       {paced("BM_SendPacketPaced", 1200), paced("BM_RawSealPacedBaseline", 1200)}},
      [&](const corvane::bench::RatioReporter& reporter) {
        for (int size : {160, 1200}) {
          const std::string subject = paced("BM_SendPacketPaced", size);
          const std::string hop = paced("BM_RawSealHopPacedBaseline", size);
          for (const char* counter : {"p50_us", "p99_us"}) {
            for (const std::string& name : {subject, hop, paced("BM_RawSealPacedBaseline", size)})
              corvane::bench::PrintFigure(name + " " + counter, "us", reporter.CounterMedian(name, counter));
            corvane::bench::PrintFigure(subject + " / " + hop + " " + counter, "ratio",
                                        reporter.CounterRatio(subject, hop, counter),
                                        AtMost(std::string(counter) == "p50_us" ? 1.2 : 1.5));
          }
        }
        for (const char* name : {"BM_SendPacket/160", "BM_SendPacket/1200"}) {
          for (const char* counter : {"allocs_per_packet_sent", "allocs_per_packet_sent_and_received"})
            corvane::bench::PrintFigure(std::string(name) + " " + counter, "allocations",
                                        reporter.CounterMedian(name, counter), AtMost(0));
        }
      });
}
