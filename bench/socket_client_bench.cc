// SocketClient::SendPacket per packet (copy, in-place encryption, post to the
// network thread) against a raw libsodium seal plus a memcpy, and the pool
// growth per packet once warm (should be zero).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "bench/ratio_reporter.h"
#include "native/uv/allocator.h"
#include "src/socket_client.h"
#include "tools/voice_server/lib/voice_server.h"

namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 7);
constexpr const char* kMode = "xsalsa20_poly1305_lite";

// One connected client against the loopback voice server, shared by the runs.
struct Connected {
  Connected() {
    corvane::tools::VoiceServerOptions options;
    options.mode = kMode;
    options.key = kKey;
    options.durationMs = 600000;
    options.reflect = false;
    server = std::make_unique<corvane::tools::VoiceServer>(options);
    std::string error;
    server->Start(&error);
    std::promise<void> done;
    worker->PostSync([&] {
      client = std::make_unique<corvane::SocketClient>(worker);
      client->TryConnect(1, "127.0.0.1", server->port(),
                         [&](const corvane::ConnectionInfo&, const std::string&) { done.set_value(); });
    });
    done.get_future().wait_for(5s);
    worker->PostSync([&] { client->SetEncryptionSettings({kMode, kKey}); });
  }
  ~Connected() {
    worker->PostSync([&] { client.reset(); });
    worker->Stop();
    server->Stop();
  }
  std::shared_ptr<corvane::uv::ThreadedEventLoop> worker = std::make_shared<corvane::uv::ThreadedEventLoop>();
  std::unique_ptr<corvane::tools::VoiceServer> server;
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
  // Steady state at a paced rate: after one warm-up round the pools stop
  // growing, so a packet allocates nothing.
  auto paced = [&] {
    for (int i = 0; i < 1000; ++i) {
      c.client->SendPacket(packet.data(), static_cast<int>(packet.size()));
      if ((i & 15) == 0) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
  };
  paced();
  corvane::uv::BufferPoolCounts before = corvane::uv::GetBufferPoolCounts();
  paced();
  corvane::uv::BufferPoolCounts after = corvane::uv::GetBufferPoolCounts();
  state.counters["pool_growth_per_1000"] =
      static_cast<double>((after.requests - before.requests) + (after.sendBlocks - before.sendBlocks)) / 2.0;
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

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  return corvane::bench::RunWithRatios(argc, argv,
                                       {{"BM_SendPacket/160", "BM_RawSealBaseline/160"},
                                        {"BM_SendPacket/1200", "BM_RawSealBaseline/1200"}});
}
