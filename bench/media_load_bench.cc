// Many speakers at once: one client (engine on the synthetic audio device,
// socket client, media connection; push to talk, never pressed) hears N
// remote users whom the loopback relay replays, one Opus packet each every
// 20 ms. Measured over --seconds: the client's CPU as a share of one core
// (the process by getrusage, less the relay's thread, read with every other
// thread from /proc/self/task), the worker loop's CPU per received packet and
// the RSS growth per remote user. Baseline in the same run: a bare WebRTC call
// on an engine set up the same way, with N audio receive streams fed the same
// clear packets on the worker loop (no socket, crypto or routing). Then M
// replayed senders of silence frames only, and M remote users who send
// nothing, each against the client with no remote users.
//
//   media_load_bench [--seconds S] [--users 5,10,25,50,100] [--silent M]
//
// Google Benchmark's flags are accepted so scripts/bench can list and filter
// it (its one name is BM_MediaLoad); the program prints ratios itself.
#include <sodium.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/call/transport.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "bench/ratio_reporter.h"
#include "call/call.h"
#include "native/core/options.h"
#include "rtc_base/logging.h"
#include "tests/e2e/call_client.h"
#include "tools/voice_server/lib/replay.h"
#include "tools/voice_server/lib/voice_server.h"

namespace {

using corvane::tools::ReplaySequence;

constexpr uint32_t kBaseSsrc = 100000;
constexpr uint32_t kListenerSsrc = 1;
constexpr const char* kMode = "xsalsa20_poly1305_lite";
constexpr const char* kName = "BM_MediaLoad";
// Traffic settles (jitter buffers fill, the first decodes) before measuring.
constexpr auto kWarmUp = std::chrono::seconds(1);

struct Options {
  double seconds = 5.0;
  std::vector<int> users = {5, 10, 25, 50, 100};
  int silent = 25;
};

// CPU seconds of each thread of the process, with its name.
struct ThreadTime {
  std::string name;
  double seconds = 0.0;
};

std::map<int, ThreadTime> ReadThreadTimes() {
  std::map<int, ThreadTime> threads;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return threads;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(file, line))
      continue;
    // "tid (name) state ...": the name may hold spaces, so split at the last ')'.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // utime and stime are fields 14 and 15; the rest starts at field 3.
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    double user = 0, system = 0;
    rest >> user >> system;
    threads[std::atoi(entry->d_name)] = {line.substr(open + 1, close - open - 1), (user + system) / tick};
  }
  closedir(dir);
  return threads;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double RssBytes() {
  std::ifstream file("/proc/self/statm");
  double size = 0, resident = 0;
  file >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A point in time of the whole process.
struct Snapshot {
  double wall = WallSeconds();
  double process = ProcessCpuSeconds();
  std::map<int, ThreadTime> threads = ReadThreadTimes();
};

// What one run measured.
struct Measured {
  double share = 0.0;          // of one core, without the relay's thread
  double workerUsPerPacket = 0.0;
  double rssPerUserKiB = 0.0;
  uint64_t packets = 0;
  // Share of one core by thread name, the busiest first.
  std::vector<std::pair<std::string, double>> threads;
};

// CPU seconds of the calling thread, to the nanosecond (/proc counts 10 ms
// ticks).
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

Measured Measure(const Snapshot& before, const Snapshot& after, int workerTid, double workerSeconds,
                 uint64_t packets) {
  Measured m;
  const double wall = after.wall - before.wall;
  auto delta = [&](int tid) {
    auto a = after.threads.find(tid), b = before.threads.find(tid);
    if (a == after.threads.end())
      return 0.0;
    return a->second.seconds - (b == before.threads.end() ? 0.0 : b->second.seconds);
  };
  double relay = 0.0;
  std::map<std::string, double> byName;
  for (const auto& [tid, thread] : after.threads) {
    if (thread.name == "voice-server")
      relay += delta(tid);
    else
      byName[tid == workerTid ? "worker loop" : thread.name] += delta(tid) / wall;
  }
  m.share = (after.process - before.process - relay) / wall;
  m.packets = packets;
  if (packets > 0)
    m.workerUsPerPacket = workerSeconds * 1e6 / static_cast<double>(packets);
  for (const auto& [name, share] : byName) {
    if (share >= 0.001)
      m.threads.emplace_back(name, share);
  }
  std::sort(m.threads.begin(), m.threads.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return m;
}

std::vector<uint8_t> RandomKey() {
  std::vector<uint8_t> key(32);
  randombytes_buf(key.data(), key.size());
  return key;
}

// The relay with `speakers` and `silent` replayed senders, and the listening
// client connected to it.
struct Call {
  std::unique_ptr<corvane::tools::VoiceServer> relay;
  std::unique_ptr<corvane::e2e::CallClient> client;
  int workerTid = 0;

  bool Start(int speakers, int silent, double seconds, std::string* error) {
    const std::vector<uint8_t> key = RandomKey();
    corvane::tools::VoiceServerOptions options;
    options.relay = true;
    options.mode = kMode;
    options.key = key;
    options.replaySenders = speakers;
    options.replaySilentSenders = silent;
    options.replayBaseSsrc = kBaseSsrc;
    options.durationMs = static_cast<int>((seconds + 60) * 1000);
    relay = std::make_unique<corvane::tools::VoiceServer>(std::move(options));
    if (!relay->Start(error))
      return false;
    corvane::e2e::CallClientConfig config;
    config.userId = "listener";
    config.audioSsrc = kListenerSsrc;
    config.microphone = corvane::media::kSilentPattern;
    // Errors only: the send stream's configuration warnings would bury the
    // figures.
    config.logLevel = 4;
    client = std::make_unique<corvane::e2e::CallClient>(config);
    // Push to talk, never pressed: the client only listens.
    corvane::TransportOptions listen;
    listen.inputMode = 2;
    if (!client->Start(relay->port(), kMode, key, listen, error))
      return false;
    client->OnWorker([this](auto&, auto&) { workerTid = static_cast<int>(syscall(SYS_gettid)); });
    return true;
  }

  uint64_t ReplayPacketsSent() const { return relay->Report()["replay"]["packetsSent"].asUInt64(); }
};

// Receive streams send RTCP only; the bare call has nowhere to send it.
class DroppingTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

// The bare call and the worker-loop timer that feeds it.
struct BareCall {
  std::unique_ptr<webrtc::RtcEventLog> eventLog = std::make_unique<webrtc::RtcEventLogNull>();
  std::unique_ptr<webrtc::Call> call;
  DroppingTransport transport;
  std::vector<webrtc::AudioReceiveStreamInterface*> streams;
  const ReplaySequence* replay = nullptr;
  int users = 0;
  uint64_t step = 0;
  uint64_t delivered = 0;
  int64_t nextUs = 0;
  uv_timer_t* timer = nullptr;

  void Create(corvane::media::Engine& engine, int count, const ReplaySequence* sequence) {
    users = count;
    replay = sequence;
    webrtc::CallConfig config(eventLog.get());
    engine.ConfigureCall(config);
    call.reset(webrtc::Call::Create(config));
    call->SignalChannelNetworkState(webrtc::MediaType::AUDIO, webrtc::kNetworkUp);
    for (int i = 0; i < count; ++i) {
      // As a remote user's stream is made.
      webrtc::AudioReceiveStreamInterface::Config stream;
      stream.rtp.remote_ssrc = kBaseSsrc + static_cast<uint32_t>(i);
      stream.rtp.local_ssrc = kListenerSsrc;
      stream.rtp.extensions = {{"urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1}};
      stream.rtcp_send_transport = &transport;
      stream.sync_group = "u" + std::to_string(i);
      stream.decoder_factory = engine.GetAudioDecoderFactory();
      stream.jitter_buffer_max_packets = 50;
      stream.jitter_buffer_fast_accelerate = false;
      for (const corvane::AudioCodecDescription& codec : *corvane::kDefaultCodecOptions.audioCodecs) {
        webrtc::SdpAudioFormat::Parameters params(codec.params.begin(), codec.params.end());
        stream.decoder_map.try_emplace(codec.payloadType, codec.name, codec.clockRate, codec.channels,
                                       std::move(params));
      }
      streams.push_back(call->CreateAudioReceiveStream(stream));
      streams.back()->Start();
    }
    timer = static_cast<uv_timer_t*>(std::malloc(sizeof(uv_timer_t)));
    uv_timer_init(engine.GetLoop(), timer);
    timer->data = this;
    nextUs = corvane::e2e::SteadyMicros();
    uv_timer_start(timer, &BareCall::OnTick, 0, 0);
  }

  // Delivers the 20 ms steps that are due and sleeps until the next one, so
  // the loop wakes about as often as packets come (a repeating timer would
  // drift by the loop's millisecond rounding).
  static void OnTick(uv_timer_t* timer) {
    auto* bare = static_cast<BareCall*>(timer->data);
    uint8_t packet[ReplaySequence::kMaxPacketSize];
    const int64_t now = corvane::e2e::SteadyMicros();
    while (bare->nextUs <= now) {
      for (int i = 0; i < bare->users; ++i) {
        const size_t length =
            bare->replay->WritePacket(kBaseSsrc + static_cast<uint32_t>(i), false, bare->step, packet);
        bare->call->Receiver()->DeliverPacket(webrtc::MediaType::AUDIO,
                                              rtc::CopyOnWriteBuffer(packet, length), now);
        ++bare->delivered;
      }
      ++bare->step;
      bare->nextUs += corvane::tools::kReplayPacketIntervalUs;
    }
    const int64_t wait = bare->nextUs - corvane::e2e::SteadyMicros();
    uv_timer_start(timer, &BareCall::OnTick, wait > 0 ? static_cast<uint64_t>(wait + 999) / 1000 : 0, 0);
  }

  void Destroy() {
    uv_timer_stop(timer);
    uv_close(reinterpret_cast<uv_handle_t*>(timer), [](uv_handle_t* handle) { std::free(handle); });
    for (auto* stream : streams) {
      stream->Stop();
      call->DestroyAudioReceiveStream(stream);
    }
    streams.clear();
    call.reset();
  }
};

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The client hearing `speakers` replayed speakers and `silent` senders of
// silence frames; `quiet` more remote users send nothing at all.
bool RunClient(int speakers, int silent, int quiet, double seconds, Measured* out,
               std::string* error) {
  Call call;
  if (!call.Start(speakers, silent, seconds, error))
    return false;
  const double rssBefore = RssBytes();
  const int users = speakers + silent + quiet;
  call.client->OnWorker([&](corvane::media::Connection& connection, auto&) {
    for (int i = 0; i < users; ++i)
      connection.MergeUsers("u" + std::to_string(i), kBaseSsrc + static_cast<uint32_t>(i), 0, 0);
  });
  std::this_thread::sleep_for(kWarmUp);
  double workerBefore = 0, workerAfter = 0;
  call.client->OnWorker([&](auto&, auto&) { workerBefore = ThreadCpuSeconds(); });
  const uint64_t sentBefore = call.ReplayPacketsSent();
  const Snapshot before;
  Sleep(seconds);
  const Snapshot after;
  const uint64_t sentAfter = call.ReplayPacketsSent();
  call.client->OnWorker([&](auto&, auto&) { workerAfter = ThreadCpuSeconds(); });
  *out = Measure(before, after, call.workerTid, workerAfter - workerBefore, sentAfter - sentBefore);
  if (users > 0)
    out->rssPerUserKiB = (RssBytes() - rssBefore) / users / 1024.0;
  return true;
}

bool RunBare(int users, double seconds, const ReplaySequence& replay, Measured* out,
             std::string* error) {
  Call call;
  if (!call.Start(0, 0, seconds, error))
    return false;
  BareCall bare;
  const double rssBefore = RssBytes();
  call.client->OnWorker([&](auto&, corvane::media::Engine& engine) { bare.Create(engine, users, &replay); });
  std::this_thread::sleep_for(kWarmUp);
  uint64_t deliveredBefore = 0, deliveredAfter = 0;
  double workerBefore = 0, workerAfter = 0;
  call.client->OnWorker([&](auto&, auto&) {
    deliveredBefore = bare.delivered;
    workerBefore = ThreadCpuSeconds();
  });
  const Snapshot before;
  Sleep(seconds);
  const Snapshot after;
  call.client->OnWorker([&](auto&, auto&) {
    deliveredAfter = bare.delivered;
    workerAfter = ThreadCpuSeconds();
  });
  *out = Measure(before, after, call.workerTid, workerAfter - workerBefore, deliveredAfter - deliveredBefore);
  if (users > 0)
    out->rssPerUserKiB = (RssBytes() - rssBefore) / users / 1024.0;
  call.client->OnWorker([&](auto&, auto&) { bare.Destroy(); });
  return true;
}

std::string ThreadsText(const Measured& m) {
  std::string text;
  char item[96];
  for (size_t i = 0; i < m.threads.size() && i < 6; ++i) {
    std::snprintf(item, sizeof(item), "%s%s %.3f", i == 0 ? "" : ", ", m.threads[i].first.c_str(),
                  m.threads[i].second);
    text += item;
  }
  return text;
}

double Median(std::vector<double> values) {
  if (values.empty())
    return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool ParseArguments(int argc, char** argv, Options* options) {
  bool list = false;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--seconds" && value) {
      options->seconds = std::atof(value);
      ++i;
    } else if (arg == "--users" && value) {
      options->users.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        options->users.push_back(std::atoi(item.c_str()));
      ++i;
    } else if (arg == "--silent" && value) {
      options->silent = std::atoi(value);
      ++i;
    } else if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true") {
      list = true;
    } else if (arg.starts_with("--benchmark_filter=")) {
      filter = arg.substr(std::strlen("--benchmark_filter="));
    } else if (arg.starts_with("--benchmark_")) {
      // The library's other flags mean nothing here.
    } else {
      std::fprintf(stderr, "usage: media_load_bench [--seconds S] [--users 5,10,25,50,100] [--silent M]\n");
      std::exit(2);
    }
  }
  const bool matches = filter.empty() || std::regex_search(kName, std::regex(filter));
  if (list) {
    if (matches)
      std::printf("%s\n", kName);
    std::exit(0);
  }
  if (!matches)
    std::exit(0);
  const bool valid = options->seconds > 0 && options->seconds <= 300 && options->silent >= 0 &&
                     options->silent <= corvane::tools::kMaxReplaySenders && !options->users.empty() &&
                     std::all_of(options->users.begin(), options->users.end(), [](int n) {
                       return n > 0 && n <= corvane::tools::kMaxReplaySenders;
                     });
  if (!valid)
    std::fprintf(stderr, "media_load_bench: seconds 0 to 300, users and silent 1 to %d\n",
                 corvane::tools::kMaxReplaySenders);
  return valid;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, &options))
    return 2;
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  if (sodium_init() < 0)
    return 1;
  ReplaySequence replay;
  std::string error;
  if (!replay.Make(&error)) {
    std::fprintf(stderr, "media_load_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("%ld cores online, %.1f s per run after %lld s of warm-up\n", sysconf(_SC_NPROCESSORS_ONLN),
              options.seconds, static_cast<long long>(kWarmUp.count()));

  Measured idle;
  if (!RunClient(0, 0, 0, options.seconds, &idle, &error)) {
    std::fprintf(stderr, "media_load_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("share of core N=0: %.4f (threads: %s)\n", idle.share, ThreadsText(idle).c_str());

  std::vector<double> ratios, usPerPacket;
  // Least squares of share against N over the speaker runs and the idle one.
  double sumN = 0, sumS = idle.share, sumNN = 0, sumNS = 0;
  int points = 1;
  for (int n : options.users) {
    Measured client, bare;
    // Every other count runs the client first, so drift in the machine's
    // load does not favour one side.
    const bool clientFirst = ratios.size() % 2 == 1;
    if ((clientFirst && !RunClient(n, 0, 0, options.seconds, &client, &error)) ||
        !RunBare(n, options.seconds, replay, &bare, &error) ||
        (!clientFirst && !RunClient(n, 0, 0, options.seconds, &client, &error))) {
      std::fprintf(stderr, "media_load_bench: %s\n", error.c_str());
      return 1;
    }
    const double ratio = bare.share > 0 ? client.share / bare.share : 0.0;
    ratios.push_back(ratio);
    usPerPacket.push_back(client.workerUsPerPacket);
    std::printf("share of core N=%d: %.4f (bare %.4f)\n", n, client.share, bare.share);
    std::printf("  ratio client / bare N=%d: %.2f\n", n, ratio);
    std::printf("  us per packet N=%d: %.2f on the worker loop (bare %.2f); %llu packets\n", n,
                client.workerUsPerPacket, bare.workerUsPerPacket,
                static_cast<unsigned long long>(client.packets));
    std::printf("  memory per remote user N=%d: %.0f KiB (bare %.0f KiB)\n", n, client.rssPerUserKiB,
                bare.rssPerUserKiB);
    std::printf("  client threads: %s\n", ThreadsText(client).c_str());
    std::printf("  bare threads: %s\n", ThreadsText(bare).c_str());
    sumN += n;
    sumS += client.share;
    sumNN += double{1.0} * n * n;
    sumNS += n * client.share;
    ++points;
    std::fflush(stdout);
  }

  if (options.silent > 0) {
    // Senders of silence frames only, then users who send nothing at all.
    Measured silent, quiet;
    if (!RunClient(0, options.silent, 0, options.seconds, &silent, &error) ||
        !RunClient(0, 0, options.silent, options.seconds, &quiet, &error)) {
      std::fprintf(stderr, "media_load_bench: %s\n", error.c_str());
      return 1;
    }
    std::printf("share of core silent N=%d: %.4f, per silent user %.5f; us per packet %.2f\n",
                options.silent, silent.share, (silent.share - idle.share) / options.silent,
                silent.workerUsPerPacket);
    std::printf("  silent threads: %s\n", ThreadsText(silent).c_str());
    std::printf("share of core quiet N=%d: %.4f, per quiet user %.5f (no packets at all)\n",
                options.silent, quiet.share, (quiet.share - idle.share) / options.silent);
    std::printf("  quiet threads: %s\n", ThreadsText(quiet).c_str());
    // A silent participant sends nothing once its trailing silence frames
    // are out: close to nothing, at most a tenth of a speaker's share
    // (0.004-0.006). A sender of nothing but silence frames is an audio
    // stream like a speaker's, decoded and mixed as one: kept as information
    // (docs/performance.md, "Many speakers").
    corvane::bench::PrintFigure("silent-frame sender", "share of a core", (silent.share - idle.share) / options.silent);
    corvane::bench::PrintFigure("user who sends nothing", "share of a core", (quiet.share - idle.share) / options.silent,
                                corvane::bench::AtMost(0.001));
  }

  const double slope = (points * sumNS - sumN * sumS) / (points * sumNN - sumN * sumN);
  const double intercept = (sumS - slope * sumN) / points;
  const double speakers = slope > 0 ? (0.5 - intercept) / slope : 0.0;
  std::printf("share per speaker: %.5f, fixed share: %.4f\n", slope, intercept);
  std::printf("speakers per core at 50%%: %.0f\n", speakers);
  std::printf("ratio client / bare: %.2f (median over N)\n", Median(ratios));
  std::printf("us per packet: %.2f (N=%d)\n", usPerPacket.back(), options.users.back());
  // At least 25 speakers in half a core, within 1.3 of the bare call, tens of us a packet at most.
  corvane::bench::PrintFigure("speakers per core at 50%", "speakers", speakers, corvane::bench::AtLeast(25));
  corvane::bench::PrintFigure("client / bare, median over N", "ratio", Median(ratios), corvane::bench::AtMost(1.3));
  corvane::bench::PrintFigure("worker loop per packet, N=" + std::to_string(options.users.back()), "us",
                              usPerPacket.back(), corvane::bench::Below(100));
  return 0;
}
