// The compression manager's content handler against raw zlib inflating the
// same messages (chat-event JSON on one stream) into a reused buffer, in one
// run; prints handler / raw for every message size.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/compression_manager.h"
#include "bench/ratio_reporter.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/framework_modules.h"

namespace {

using cvn::CVNCompressionManager;

constexpr int64_t kSizes[] = {200, 1024, 16384, 262144, 5242880, 52428800};
constexpr size_t kStreamBytes = 8 << 20;  // messages per stream: at least this much text

// Chat events of `size` bytes, varied enough that they compress as real
// traffic does (about 5:1 to 10:1).
std::string ChatEvent(size_t size, uint32_t& seed) {
  static const char* kWords[] = {"hello", "there", "message", "channel", "guild", "user",
                                 "typing", "presence", "update", "reaction", "emoji", "the"};
  std::string text = R"({"t":"MESSAGE_CREATE","s":)" + std::to_string(seed) +
                     R"(,"op":0,"d":{"id":")" + std::to_string(seed * 2654435761u) +
                     R"(","content":")";
  while (text.size() + 3 < size) {
    seed = seed * 1664525u + 1013904223u;
    text += kWords[(seed >> 16) % 12];
    text += (seed >> 8) % 7 ? " " : std::to_string(seed % 1000) + " ";
  }
  text.resize(size - 3);
  return text + "\"}}";
}

// One deflate stream, each message flushed with Z_SYNC_FLUSH.
std::vector<std::string> Compress(const std::vector<std::string>& texts) {
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::vector<std::string> out;
  std::vector<char> chunk(1 << 20);
  for (const std::string& text : texts) {
    std::string message;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, Z_SYNC_FLUSH);
      message.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
    out.push_back(std::move(message));
  }
  deflateEnd(&z);
  return out;
}

struct Messages {
  std::vector<std::string> texts;
  std::vector<std::string> compressed;
  size_t bytes = 0;
};

const Messages& MessagesOf(size_t size) {
  static std::map<size_t, Messages> cache;
  Messages& m = cache[size];
  if (m.texts.empty()) {
    uint32_t seed = 41;
    size_t count = std::max<size_t>(2, kStreamBytes / size);
    for (size_t i = 0; i < count; ++i) {
      m.texts.push_back(ChatEvent(size, seed));
      m.bytes += size;
    }
    m.compressed = Compress(m.texts);
  }
  return m;
}

// A bridge with the websocket module and the manager, so the handler runs
// as in the product.
struct Setup {
  Setup() {
    bridge = bridge::Bridge::Create({"", bridge::Value(), {"WebSocketModule", "CVNCompressionManager"}});
    bridge->start();
    manager = bridge->moduleAs<CVNCompressionManager>("CVNCompressionManager");
    queue = bridge->methodQueueOf("WebSocketModule");
  }
  ~Setup() { bridge->invalidate(); }
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<CVNCompressionManager> manager;
  std::shared_ptr<foundation::Queue> queue;
};

void BM_InflateHandler(benchmark::State& state) {
  const Messages& m = MessagesOf(state.range(0));
  Setup setup;
  const int64_t socketId = 1;
  std::shared_ptr<cvn::CVNCompressionManagerContentHandler> handler;
  setup.queue->sync([&] {
    setup.manager->enableZlibStreamSupport(socketId);
    handler = setup.manager->contentHandler();
  });
  size_t i = 0;
  std::string type;
  for (auto _ : state) {
    if (i == m.compressed.size()) {
      // A new stream for the next pass over the messages (not timed).
      state.PauseTiming();
      setup.queue->sync([&] { setup.manager->enableZlibStreamSupport(socketId); });
      i = 0;
      state.ResumeTiming();
    }
    bridge::Value text = handler->processMessage({true, m.compressed[i++]}, socketId, &type);
    benchmark::DoNotOptimize(text);
  }
  if (i > 0 && handler->processMessage({false, "x"}, socketId, &type).isNull())
    state.SkipWithError("handler lost the stream");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_InflateRaw(benchmark::State& state) {
  const Messages& m = MessagesOf(state.range(0));
  z_stream z{};
  inflateInit(&z);
  std::vector<char> out(state.range(0) + 65536);
  size_t i = 0;
  for (auto _ : state) {
    if (i == m.compressed.size()) {
      state.PauseTiming();
      inflateEnd(&z);
      z = z_stream{};
      inflateInit(&z);
      i = 0;
      state.ResumeTiming();
    }
    const std::string& in = m.compressed[i++];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&z, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
}

BENCHMARK(BM_InflateHandler)->Apply(Sizes);
BENCHMARK(BM_InflateRaw)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int64_t size : kSizes) {
    pairs.emplace_back("BM_InflateHandler/" + std::to_string(size),
                       "BM_InflateRaw/" + std::to_string(size));
  }
  return corvane::bench::RunWithRatios(argc, argv, pairs);
}
