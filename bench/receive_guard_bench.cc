// What the receive guard adds to each packet on its way into WebRTC, against
// the copy the delivery makes of every packet anyway: an ordinary video
// stream of 1200-byte packets, three to a frame, and a hostile one that
// keeps the guard's frame map full of frames that never complete and sends
// frames just below its newest.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/ratio_reporter.h"
#include "native/transport/big_endian.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "voice/connection/receive_guard.h"

namespace {

using corvane::media::ReceiveGuard;

constexpr size_t kPacketBytes = 1200;
constexpr int kPackets = 4096;

corvane::CodecOptions Codecs() {
  corvane::CodecOptions codecs;
  codecs.audioCodecs = std::vector<corvane::AudioCodecDescription>(1);
  (*codecs.audioCodecs)[0].payloadType = 120;
  codecs.videoCodecs = std::vector<corvane::VideoCodecDescription>(1);
  (*codecs.videoCodecs)[0].payloadType = 101;
  (*codecs.videoCodecs)[0].rtxPayloadType = 102;
  (*codecs.videoCodecs)[0].name = "VP8";
  return codecs;
}

// A stream of 1200-byte packets, 30 frames a second, three packets a frame
// (the first begins it, the last has the marker), renumbered on every lap
// so it runs on past every wrap.
class VideoStream {
 public:
  VideoStream() : packets_(kPackets, std::vector<uint8_t>(kPacketBytes, 0x5A)) {
    for (std::vector<uint8_t>& packet : packets_) {
      packet[0] = 0x80;
      packet[1] = 101;
    }
  }

  // Packet `i` of lap `lap`, numbered as the stream goes on.
  std::vector<uint8_t>& Next(uint16_t lap, int i) {
    std::vector<uint8_t>& packet = packets_[i];
    const uint32_t n = uint32_t(lap) * kPackets + uint32_t(i);
    corvane::WriteBe16(packet.data() + 2, uint16_t(n));
    corvane::WriteBe32(packet.data() + 4, n / 3 * 3000);
    packet[1] = n % 3 == 2 ? 0x80 | 101 : 101;
    packet[12] = n % 3 == 0 ? 0x10 : 0x00;
    return packet;
  }

 private:
  std::vector<std::vector<uint8_t>> packets_;
};

void BM_GuardVideo(benchmark::State& state) {
  VideoStream stream;
  ReceiveGuard guard(Codecs());
  int64_t arrivalUs = 0;
  uint16_t lap = 0;
  auto run = [&] {
    for (int i = 0; i < kPackets; ++i) {
      const std::vector<uint8_t>& packet = stream.Next(lap, i);
      arrivalUs += 11111;
      benchmark::DoNotOptimize(guard.CheckVideo(packet.data(), packet.size(), false, arrivalUs));
    }
    ++lap;
  };
  // A stream's first frames fill the guard's pool; after that a frame
  // allocates nothing.
  run();
  const uint64_t before = corvane::bench::Allocations();
  for (auto _ : state)
    run();
  const uint64_t allocations = corvane::bench::Allocations() - before;
  if (guard.GetDropped(ReceiveGuard::kSequence) + guard.GetDropped(ReceiveGuard::kTimestamp) != 0)
    state.SkipWithError("the guard dropped an ordinary packet");
  state.SetItemsProcessed(state.iterations() * kPackets);
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kPackets);
}

// A full map of frames of one packet each, never completed, then packets
// each of a new frame just below the newest: every one lands among the
// thousands the map holds.
void BM_GuardHostileVideo(benchmark::State& state) {
  VideoStream stream;
  std::vector<uint8_t>& packet = stream.Next(0, 0);
  packet[1] = 101;  // no marker: nothing completes
  ReceiveGuard guard(Codecs());
  int64_t arrivalUs = 0;
  uint16_t sequence = 0;
  uint32_t newest = 0;
  auto send = [&](uint32_t timestamp) {
    corvane::WriteBe16(packet.data() + 2, sequence++);
    corvane::WriteBe32(packet.data() + 4, timestamp);
    return guard.CheckVideo(packet.data(), packet.size(), false, arrivalUs);
  };
  for (size_t i = 0; i < ReceiveGuard::kMaxFrames; ++i, newest += 10)
    send(newest);
  uint32_t below = 1;
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      arrivalUs += 100;
      newest += 9;
      benchmark::DoNotOptimize(send(newest - (below++ % 2000) * 10 - 5));
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

// The same walk over the stream, rewriting the numbers, and the copy every
// delivery makes.
void BM_CopyVideo(benchmark::State& state) {
  VideoStream stream;
  uint16_t lap = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      const std::vector<uint8_t>& packet = stream.Next(lap, i);
      rtc::CopyOnWriteBuffer copy(packet.data(), packet.size());
      benchmark::DoNotOptimize(copy.data());
    }
    ++lap;
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

BENCHMARK(BM_GuardVideo);
BENCHMARK(BM_GuardHostileVideo);
BENCHMARK(BM_CopyVideo);

}  // namespace

int main(int argc, char** argv) {
  return corvane::bench::RunWithRatios(
      argc, argv, {}, [](const corvane::bench::RatioReporter& reporter) {
        // Per packet: the guard's work over the walk alone.
        auto guard = reporter.MedianUs("BM_GuardVideo");
        auto hostile = reporter.MedianUs("BM_GuardHostileVideo");
        auto copy = reporter.MedianUs("BM_CopyVideo");
        corvane::bench::PrintFigure("BM_GuardVideo per packet", "us",
                                    guard ? std::optional(*guard / kPackets) : std::nullopt,
                                    corvane::bench::Below(1.0));
        corvane::bench::PrintFigure("BM_GuardHostileVideo per packet", "us",
                                    hostile ? std::optional(*hostile / kPackets) : std::nullopt,
                                    corvane::bench::Below(1.0));
        if (guard && copy)
          std::printf("guard %.1f ns a packet, the delivery's copy %.1f ns\n",
                      *guard / kPackets * 1000, *copy / kPackets * 1000);
      });
}
