/*
 * Runs one end-to-end call client on its own worker event loop. The constructor builds a synthetic
 * audio device and camera. Start builds a media engine on the worker, then either a direct
 * connection with a socket client or a voice::Connection, connects to a relay on loopback, and
 * waits up to 10 s for the discovery result through a promise. Engine, connection and socket state
 * stays on the worker, so accessors copy it out with PostSync; speaking events and video counters,
 * written from callbacks, go under mutex_. The destructor releases everything in reverse order on
 * the worker, turning the loop until no connection is still closing.
 */
#include "tests/e2e/call_client.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <sstream>
#include <fstream>
#include <functional>
#include <future>
#include <tuple>
#include <utility>

#include "api/make_ref_counted.h"

namespace corvane::e2e {
namespace {

// The bound AwaitConnected waits for; the failure text there names 10 s and must change with it.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// An attempt's end: "" on success, else why; and the port the relay saw.
using Connected = std::promise<std::pair<std::string, uint16_t>>;

// Held by shared_ptr so the callback keeps the promise alive even after AwaitConnected has timed
// out and returned; it must fire at most once, as a second set_value throws std::future_error.
std::function<void(const ConnectionInfo&, const std::string&)> ReportTo(std::shared_ptr<Connected> connected) {
  return [connected](const ConnectionInfo& info, const std::string& text) {
    // An empty text means success to AwaitConnected and its callers; the port is passed on either
    // way.
    connected->set_value({info.success ? "" : "connect failed: " + text, info.port});
  };
}

// Waits for the end (bounded); "" on success, else why.
std::string AwaitConnected(Connected& connected, uint16_t* port) {
  // A promise gives out its future only once, so each attempt needs a fresh Connected.
  auto result = connected.get_future();
  // Stays the answer on timeout, and *port is then left as it was.
  std::string failure = "no IP discovery answer within 10 s";
  if (result.wait_for(kConnectTimeout) == std::future_status::ready)
    std::tie(failure, *port) = result.get();
  return failure;
}

}  // namespace

// Every timestamp here (speaking events, frames, RTP arrivals) comes from this, so they compare
// with each other and with the scenario's clocks.
int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CallClient::CallClient(CallClientConfig config)
    : config_(std::move(config)),
      cameras_({{"Synthetic camera " + config_.userId, "camera-" + config_.userId,
                 media::SyntheticCameras::DefaultCapabilities()}}),
      worker_(std::make_shared<uv::ThreadedEventLoop>()) {
  // The device exists before the engine; Start hands this same device_ to the engine through
  // createAudioDevice.
  media::SyntheticAudioDeviceConfig device;
  device.capture = config_.microphone;
  device.recordRenderLevels = config_.keepRenderLevels;
  device_ = media::SyntheticAudioDevice::Create(device);
}

CallClient::~CallClient() {
  // The callbacks capture this, so they are cleared before anything else is released.
  worker_->PostSync([this] {
    if (connection_) {
      connection_->SetSpeakingCallback({});
      connection_->SetVideoCallback({});
    }
    connection_.reset();
    socket_.reset();
    moduleConnection_.reset();
  });
  // After the module connection's release task, which takes its users down
  // over loop turns.
  worker_->PostSync([] {});
  // Each empty task gives the loop one more turn; the engine is kept until it reports no
  // connection still closing.
  while (engine_ && engine_->GetEngine()->GetClosingConnectionCount() > 0)
    worker_->PostSync([] {});
  worker_->PostSync([this] { engine_.reset(); });
  // Stopped only after the engine was reset on the loop itself.
  worker_->Stop();
}

bool CallClient::Start(uint16_t relayPort, const std::string& mode, std::vector<uint8_t> key,
                       const TransportOptions& options, std::string* error) {
  worker_->PostSync([&] {
    media::EngineEnvironment environment;
    // Both arguments are ignored: the engine always gets this client's device, so the test can
    // drive and read it.
    environment.createAudioDevice = [device = device_](int32_t, webrtc::TaskQueueFactory*) {
      return rtc::scoped_refptr<webrtc::AudioDeviceModule>(device);
    };
    environment.createCameraEnumerator = [this] { return cameras_.CreateDeviceInfo(); };
    environment.openCamera = cameras_.CapturerFactory();
    engine_ = std::make_unique<MediaEngine>(worker_, AudioModeType::standard, "",
                                            config_.logLevel, std::move(environment));
    media::Engine& engine = *engine_->GetEngine();
    engine.SetAudioOutputDevice("default");
    engine.SetAudioInputDevice("default");
  });
  if (config_.moduleConnection)
    return StartAsTheModule(relayPort, mode, std::move(key), options, error);
  worker_->PostSync([&] {
    media::Engine& engine = *engine_->GetEngine();
    connection_ = std::static_pointer_cast<media::Connection>(engine.CreateConnection(
        std::string(config_.userId), config_.audioSsrc, config_.videoSsrc, config_.rtxSsrc));
    connection_->SetSpeakingCallback(
        [this](const std::string& userId, SpeakingFlags flags, bool) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Stamped when B's connection reports, not when the test later reads the list.
          speaking_.push_back({userId, flags, SteadyMicros()});
        });
    connection_->SetTransportOptions(options);
  });

  auto connected = std::make_shared<Connected>();
  worker_->PostSync([&] {
    socket_ = std::make_shared<SocketClient>(worker_);
    // Keyed before the relay knows the peer: the other client's packets may
    // follow the discovery answer at once.
    socket_->SetEncryptionSettings({mode, key});
    socket_->TryConnect(config_.audioSsrc, "127.0.0.1", relayPort, ReportTo(connected));
  });
  // Waits on the caller's thread: the worker must stay free to deliver the discovery answer.
  const std::string failure = AwaitConnected(*connected, &port_);
  worker_->PostSync([&] {
    // On failure the socket is kept but never attached, so the connection has no socket client.
    if (failure.empty()) {
      connection_->SetSocketClient(socket_);
      // After the connection's slot: a packet counted here has been taken.
      socket_->SignalPacket.connect(this, &CallClient::CountPacket);
    }
  });
  // Wipes the vector passed in, once the worker task that used it has returned.
  sodium_memzero(key.data(), key.size());
  if (!failure.empty())
    *error = config_.userId + ": " + failure;
  return failure.empty();
}

bool CallClient::StartAsTheModule(uint16_t relayPort, const std::string& mode, std::vector<uint8_t> key,
                                  TransportOptions options, std::string* error) {
  options.connection = ConnectionSettings{.encryptionSettings = EncryptionSettings{mode, key}};
  // Wiped right after it is put into the options, before the connection is created.
  sodium_memzero(key.data(), key.size());
  auto connected = std::make_shared<Connected>();
  moduleConnection_ = voice::Connection::Create(worker_, config_.audioSsrc, config_.userId, "127.0.0.1",
                                                relayPort, ReportTo(connected), *engine_, std::move(options));
  const std::string failure = AwaitConnected(*connected, &port_);
  worker_->PostSync([&] {
    // Without a media connection (a failed attempt) connection_ and socket_ stay null.
    if (!moduleConnection_->GetMediaConnection())
      return;
    // Aliasing constructors: each shares ownership of moduleConnection_ while pointing at its
    // member, so it keeps the module connection alive and never deletes the member itself.
    connection_ = std::shared_ptr<media::Connection>(moduleConnection_, moduleConnection_->GetMediaConnection());
    socket_ = std::shared_ptr<SocketClient>(moduleConnection_, moduleConnection_->GetSocketClient());
  });
  if (!failure.empty())
    *error = config_.userId + ": " + failure;
  return failure.empty();
}

void CallClient::MergeUsersAsTheModule(const std::string& userId, uint32_t audioSsrc, uint32_t videoSsrc,
                                       uint32_t rtxSsrc) {
  moduleConnection_->MergeUsers(userId, audioSsrc, videoSsrc, rtxSsrc, false, 1.0f);
}

void CallClient::DestroyUserAsTheModule(const std::string& userId) {
  moduleConnection_->DestroyUser(userId);
}

void CallClient::PostOptions(TransportOptions options, std::function<void()> applied) {
  // Returns at once; the options are moved into the task.
  worker_->Post([this, options = std::move(options), applied = std::move(applied)] {
    // The task may run before a connection exists or after a failed start.
    if (connection_)
      connection_->SetTransportOptions(options);
    if (applied)
      applied();
  });
}

std::vector<SpeakingEvent> CallClient::SpeakingEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speaking_;
}

void CallClient::WatchVideoOf(const std::string& userId) {
  worker_->PostSync([this, userId] {
    // Replaces any earlier video callback; reports for other users or with an empty stream id are
    // ignored.
    connection_->SetVideoCallback([this, userId](const std::string& id, uint32_t, const std::string& streamId) {
      if (id != userId || streamId.empty())
        return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        video_.streamId = streamId;
      }
      // Bound after the report: the connection is in the middle of it.
      worker_->Post([this, streamId] {
        // The destructor resets engine_ on this loop, so a task queued before that finds it null.
        if (!engine_)
          return;
        engine_->GetEngine()->SetVideoSink(streamId, [this](const media::VideoFrameI420& frame) {
          const int64_t nowUs = SteadyMicros();
          std::lock_guard<std::mutex> lock(mutex_);
          // The whole gap counts, not its excess: frames at 0.1 s and 0.8 s add 700 000 µs; a 400
          // 000 µs gap adds nothing.
          if (video_.lastFrameUs != 0 && nowUs - video_.lastFrameUs > ReceivedVideo::kFrozenGapUs)
            video_.frozenUs += nowUs - video_.lastFrameUs;
          if (video_.firstFrameUs == 0)
            video_.firstFrameUs = nowUs;
          video_.lastFrameUs = nowUs;
          ++video_.frames;
          video_.width = frame.buffer()->width();
          video_.height = frame.buffer()->height();
          return true;
        });
      });
    });
  });
}

ReceivedVideo CallClient::ReceivedVideoOf() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_;
}

void CallClient::CountPacket(int type, const uint8_t* data, size_t length, const ReceiveTimes*, uint32_t ssrc) {
  // RTP bytes 2 and 3 are the big-endian sequence number: 0x01 and 0x02 give 258. Shorter packets
  // are not recorded.
  if (type == kPacketTypeRtcp)
    ++rtcpBySender_[ssrc];
  else if (length >= 4)
    rtpArrivals_[ssrc].emplace_back(static_cast<uint16_t>(data[2] << 8 | data[3]), SteadyMicros());
}

std::vector<std::pair<uint16_t, int64_t>> CallClient::RtpArrivalsOf(uint32_t ssrc) {
  std::vector<std::pair<uint16_t, int64_t>> arrivals;
  // Copied on the worker, where CountPacket writes; operator[] leaves an empty entry for an unseen
  // ssrc.
  worker_->PostSync([&] { arrivals = rtpArrivals_[ssrc]; });
  return arrivals;
}

std::map<uint32_t, uint64_t> CallClient::ReceivedRtcpBySender() {
  std::map<uint32_t, uint64_t> received;
  worker_->PostSync([&] { received = rtcpBySender_; });
  return received;
}

uint64_t CallClient::ReceiveQueueDrops() {
  uint64_t drops = 0;
  worker_->PostSync([&] {
    // socket_ is null before Start or after a module start without a media connection.
    if (socket_)
      drops = socket_->ReceiveDropCount();
  });
  return drops;
}

Json::Value CallClient::Stats(int filter) {
  Json::Value root(Json::objectValue);
  worker_->PostSync([&] {
    if (connection_)
      connection_->GetStats(root, filter);
  });
  return root;
}

// Datagrams the kernel dropped for the UDP socket on local `port` with its
// receive buffer full (the last column of /proc/net/udp); -1 when the socket
// is not listed. Matched by port alone: the client never binds, so receiving
// binds it to the wildcard address, not to loopback.
int64_t KernelReceiveDrops(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char local[8];
  // Port 50000 gives ":C350"; eight chars hold the colon, four hex digits and the terminator.
  std::snprintf(local, sizeof(local), ":%04X", port);
  std::string line;
  std::getline(table, line);  // the header
  // The first line whose local address ends with the port wins.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, field;
    fields >> slot >> address;
    if (!address.ends_with(local))
      continue;
    int64_t drops = -1;
    // Keeps the last field; a field that is not a number parses as 0.
    while (fields >> field)
      drops = std::strtoll(field.c_str(), nullptr, 10);
    return drops;
  }
  // Also the answer when the file cannot be opened, as getline then fails at once.
  return -1;
}

}  // namespace corvane::e2e
