// The compression manager's content handler against raw zlib inflating the
// same messages (chat-event JSON on one stream) into a reused buffer, in one
// run; prints handler / raw and the nanoseconds per text byte for every
// message size up to the largest the module accepts. Past that cap the
// handler refuses the message: that costs no more than inflating the cap.
#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/modules/compression_manager.h"
#include "bench/ratio_reporter.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/framework_modules.h"
#include "platform/foundation/log.h"

namespace {

using cvn::CVNCompressionManager;

constexpr size_t kStreamBytes = 8 << 20;  // messages per stream: at least this much text
constexpr size_t kBlockBytes = 1 << 20;   // text per timed turn of each side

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

// One deflate stream, each message flushed with Z_SYNC_FLUSH; the last one
// with Z_FULL_FLUSH, which forgets the history, so the messages (without the
// stream's two header bytes) can follow it again on the same stream: a
// benchmark run is one long-lived socket.
struct Messages {
  std::string header;
  std::vector<std::string> compressed;
};

const Messages& MessagesOf(size_t size) {
  static std::map<size_t, Messages> cache;
  Messages& m = cache[size];
  if (!m.compressed.empty()) return m;
  uint32_t seed = 41;
  const size_t count = std::max<size_t>(2, kStreamBytes / size);
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < count; ++i) {
    const std::string text = ChatEvent(size, seed);
    std::string message;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, i + 1 == count ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
      message.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (i == 0) {
      m.header = message.substr(0, 2);
      message.erase(0, 2);
    }
    m.compressed.push_back(std::move(message));
  }
  deflateEnd(&z);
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
  ~Setup() {
    bridge->invalidate();
    bridge->waitUntilInvalidated(std::chrono::seconds(10));
  }
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<CVNCompressionManager> manager;
  std::shared_ptr<foundation::Queue> queue;
};

// The subject: the handler as the websocket module calls it.
class HandlerSide {
 public:
  explicit HandlerSide(const Messages& m) {
    for (const std::string& data : m.compressed) frames_.push_back({true, data});
    setup_.queue->sync([&] {
      setup_.manager->enableZlibStreamSupport(kSocketId);
      handler_ = setup_.manager->contentHandler();
    });
    handler_->processMessage({true, m.header}, kSocketId, &type_);
  }
  // Inflates the next `count` messages; returns the text bytes delivered.
  size_t Run(size_t count) {
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) {
      bridge::Value text = handler_->processMessage(frames_[next_], kSocketId, &type_);
      bytes += text.string() ? text.string()->size() : 0;
      next_ = (next_ + 1) % frames_.size();
    }
    return bytes;
  }

 private:
  static constexpr int64_t kSocketId = 1;
  Setup setup_;
  std::shared_ptr<cvn::CVNCompressionManagerContentHandler> handler_;
  std::vector<bridge::WebSocketMessage> frames_;
  std::string type_;
  size_t next_ = 0;
};

// The baseline: raw zlib into one reused buffer.
class RawSide {
 public:
  // Inflates at most `outBytes` of a message.
  RawSide(const Messages& m, size_t outBytes) : m_(m), out_(outBytes) {
    inflateInit(&z_);
    Inflate(m.header);
  }
  ~RawSide() { inflateEnd(&z_); }
  size_t Run(size_t count) {
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) {
      bytes += Inflate(m_.compressed[next_]);
      next_ = (next_ + 1) % m_.compressed.size();
    }
    return bytes;
  }

 private:
  size_t Inflate(const std::string& in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    inflate(&z_, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(out_.data());
    return out_.size() - z_.avail_out;
  }
  const Messages& m_;
  std::vector<char> out_;
  z_stream z_{};
  size_t next_ = 0;
};

int64_t ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Result {
  double handlerNsPerByte;
  double rawNsPerByte;
};
std::map<int64_t, Result>& Results() {
  static std::map<int64_t, Result> results;
  return results;
}

// Subject and baseline take turns, a block of messages each, so a loaded
// machine slows both alike; each side's thread CPU time is summed.
void BM_Inflate(benchmark::State& state) {
  const size_t size = state.range(0);
  const Messages& m = MessagesOf(size);
  HandlerSide handler(m);
  RawSide raw(m, size + 65536);
  // One untimed pass each: a long-lived socket has its buffer already.
  handler.Run(m.compressed.size());
  raw.Run(m.compressed.size());
  const size_t block = std::max<size_t>(1, kBlockBytes / size);
  int64_t handlerNs = 0, rawNs = 0;
  size_t handlerBytes = 0, rawBytes = 0;
  for (auto _ : state) {
    int64_t t = ThreadCpuNs();
    handlerBytes += handler.Run(block);
    int64_t u = ThreadCpuNs();
    rawBytes += raw.Run(block);
    rawNs += ThreadCpuNs() - u;
    handlerNs += u - t;
  }
  const size_t expected = state.iterations() * block * size;
  if (handlerBytes != expected || rawBytes != expected) {
    state.SkipWithError("a side lost the stream");
    return;
  }
  Result r{double(handlerNs) / expected, double(rawNs) / expected};
  state.counters["handler_ns_per_byte"] = r.handlerNsPerByte;
  state.counters["raw_ns_per_byte"] = r.rawNsPerByte;
  state.SetBytesProcessed(2 * expected);
  Results()[size] = r;
}

// The last: about the largest message the module accepts (its cap is on the
// event's JSON text, where the event's twenty-odd quotes take a backslash).
constexpr int64_t kSizes[] = {200, 1024, 16384, 262144, 5242880,
                              int64_t{CVNCompressionManager::kDefaultMaxMessageBytes} - 64};
BENCHMARK(BM_Inflate)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t size : kSizes) b->Arg(size);
    })
    ->MinTime(2.0)
    // Subject and baseline take turns within one run; a further repetition would only overwrite it.
    ->Repetitions(1);

// A message past the cap, each time on a fresh socket (the refusal fails
// the socket): the handler inflates up to the cap and gives up, nothing
// delivered; the baseline is raw zlib inflating the cap's worth of it.
constexpr int64_t kPastCap = 50 << 20;
struct Refusal {
  double ratio;
  double ms;
};
std::optional<Refusal>& PastCap() {
  static std::optional<Refusal> refusal;
  return refusal;
}
void BM_InflatePastCap(benchmark::State& state) {
  const size_t cap = CVNCompressionManager::kDefaultMaxMessageBytes;
  const Messages& m = MessagesOf(state.range(0));
  int64_t handlerNs = 0, rawNs = 0;
  for (auto _ : state) {
    HandlerSide handler(m);
    RawSide raw(m, cap);
    int64_t t = ThreadCpuNs();
    const size_t delivered = handler.Run(1);
    int64_t u = ThreadCpuNs();
    const size_t inflated = raw.Run(1);
    rawNs += ThreadCpuNs() - u;
    handlerNs += u - t;
    if (delivered != 0 || inflated != cap) {
      state.SkipWithError("the message past the cap was not refused at the cap");
      return;
    }
  }
  PastCap() = Refusal{double(handlerNs) / double(rawNs), double(handlerNs) / 1e6 / double(state.iterations())};
}
BENCHMARK(BM_InflatePastCap)->Arg(kPastCap)->Iterations(3)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  foundation::SetLogSink([](foundation::LogLevel, std::string_view) {});  // enable lines per run
  corvane::bench::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int64_t size : kSizes) {
    auto r = Results().find(size);
    if (r != Results().end())
      std::printf("ratio BM_InflateHandler/%lld / BM_InflateRaw/%lld: %.2f (handler %.2f, raw %.2f ns/byte)\n",
                  static_cast<long long>(size), static_cast<long long>(size),
                  r->second.handlerNsPerByte / r->second.rawNsPerByte, r->second.handlerNsPerByte,
                  r->second.rawNsPerByte);
    // At most 1.11 from 1 KiB up; below, the per-message work falls on few bytes.
    const std::string name = "BM_InflateHandler/" + std::to_string(size) + " / BM_InflateRaw/" + std::to_string(size);
    corvane::bench::PrintFigure(
        name, "ratio",
        r != Results().end() ? std::optional(r->second.handlerNsPerByte / r->second.rawNsPerByte) : std::nullopt,
        size >= 1024 ? std::optional(corvane::bench::AtMost(1.11)) : std::nullopt);
  }
  // Refused about as fast as the cap inflates.
  const std::string pastCap = "BM_InflatePastCap/" + std::to_string(kPastCap);
  const std::optional<Refusal>& refusal = PastCap();
  corvane::bench::PrintFigure(pastCap + " refusal / raw inflate of the cap", "ratio",
                              refusal ? std::optional(refusal->ratio) : std::nullopt, corvane::bench::AtMost(1.2));
  corvane::bench::PrintFigure(pastCap + " refusal", "ms", refusal ? std::optional(refusal->ms) : std::nullopt);
  benchmark::Shutdown();
  return 0;
}
