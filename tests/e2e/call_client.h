#pragma once

#include <jsoncpp/json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/core/transport_options.h"
#include "native/uv/threaded_event_loop.h"
#include "voice/audio/device/synthetic_audio_device.h"
#include "voice/connection/connection.h"
#include "voice/media_engine.h"
#include "voice/socket/socket_client.h"
#include "voice/video/synthetic_camera.h"
#include "voice/voice_connection.h"

// One client of the call scenario: its own worker loop, media engine,
// synthetic microphone, speaker and camera, socket client and media
// connection, all real.
namespace corvane::e2e {

struct SpeakingEvent {
  std::string userId;
  SpeakingFlags flags = 0;
  int64_t atUs = 0;  // steady clock
};

// Frames a sink got for one user's video stream.
struct ReceivedVideo {
  std::string streamId;
  uint64_t frames = 0;
  int width = 0;
  int height = 0;
  // Steady clock; the time frozen is the sum of the gaps between frames
  // longer than kFrozenGapUs (as a viewer sees a picture stop).
  int64_t firstFrameUs = 0;
  int64_t lastFrameUs = 0;
  int64_t frozenUs = 0;
  static constexpr int64_t kFrozenGapUs = 500'000;
  // Frozen until `nowUs`: the gap still open counts too.
  int64_t FrozenUntil(int64_t nowUs) const {
    const int64_t openUs = lastFrameUs == 0 ? 0 : nowUs - lastFrameUs;
    return frozenUs + (openUs > kFrozenGapUs ? openUs : 0);
  }
};

struct CallClientConfig {
  std::string userId;
  uint32_t audioSsrc = 0;
  uint32_t videoSsrc = 0;
  uint32_t rtxSsrc = 0;
  media::ToneBurstPattern microphone;
  bool keepRenderLevels = false;
  // The engine's WebRTC log level (3: warnings; 4: errors only).
  int logLevel = 3;
  // Connects through a voice::Connection as the voice module does, so
  // MergeUsersAsTheModule and DestroyUserAsTheModule post its work.
  bool moduleConnection = false;
};

class CallClient : public sigslot::has_slots<> {
 public:
  explicit CallClient(CallClientConfig config);
  // Releases the connection, the socket client and the engine on the worker
  // loop, in that order.
  ~CallClient();
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  // Makes the engine and the connection with `options`, starts both audio
  // devices, connects to the relay (bounded) and attaches the keyed socket
  // client. The key is wiped here.
  bool Start(uint16_t relayPort, const std::string& mode, std::vector<uint8_t> key,
             const TransportOptions& options, std::string* error);

  // Runs `fn(connection, engine)` on the worker loop and waits.
  template <typename Fn>
  void OnWorker(Fn&& fn) {
    worker_->PostSync([&] { fn(*connection_, *engine_->GetEngine()); });
  }
  // Posts options to the connection without waiting; `applied`, if any,
  // runs on the worker loop right after the connection took them.
  void PostOptions(TransportOptions options, std::function<void()> applied = {});
  // With `moduleConnection`: one posted task each, without waiting.
  void MergeUsersAsTheModule(const std::string& userId, uint32_t audioSsrc, uint32_t videoSsrc,
                             uint32_t rtxSsrc);
  void DestroyUserAsTheModule(const std::string& userId);

  media::SyntheticAudioDevice& device() { return *device_; }
  const CallClientConfig& config() const { return config_; }
  std::vector<SpeakingEvent> SpeakingEvents() const;
  // The connection's statistics tree for `filter` (-1: all).
  Json::Value Stats(int filter);

  // Binds a counting sink to the video stream of `userId` whenever the
  // connection reports one.
  void WatchVideoOf(const std::string& userId);
  ReceivedVideo ReceivedVideoOf() const;

  // The port the relay sees this client at (its own on loopback), once
  // started.
  uint16_t Port() const { return port_; }
  // Received datagrams the socket client dropped with its queue full.
  uint64_t ReceiveQueueDrops();
  // RTCP packets the socket client handed to the connection, by the sender
  // they name, counted after the connection has taken each.
  std::map<uint32_t, uint64_t> ReceivedRtcpBySender();
  // When each RTP packet of `ssrc` had been taken by the connection (steady
  // clock), by sequence number, in arrival order.
  std::vector<std::pair<uint16_t, int64_t>> RtpArrivalsOf(uint32_t ssrc);

 private:
  bool StartAsTheModule(uint16_t relayPort, const std::string& mode, std::vector<uint8_t> key,
                        TransportOptions options, std::string* error);
  void CountPacket(int type, const uint8_t* data, size_t length, const ReceiveTimes* times,
                   uint32_t ssrc);

  const CallClientConfig config_;
  rtc::scoped_refptr<media::SyntheticAudioDevice> device_;
  media::SyntheticCameras cameras_;
  std::shared_ptr<uv::ThreadedEventLoop> worker_;
  // Worker loop only, released there in reverse order.
  std::unique_ptr<MediaEngine> engine_;
  std::shared_ptr<media::Connection> connection_;
  std::shared_ptr<SocketClient> socket_;
  // With `moduleConnection`: the owner of connection_ and socket_.
  std::shared_ptr<voice::Connection> moduleConnection_;
  uint16_t port_ = 0;
  // Worker loop only.
  std::map<uint32_t, uint64_t> rtcpBySender_;
  std::map<uint32_t, std::vector<std::pair<uint16_t, int64_t>>> rtpArrivals_;

  mutable std::mutex mutex_;
  std::vector<SpeakingEvent> speaking_;
  // Written on the decoding thread.
  ReceivedVideo video_;
};

int64_t SteadyMicros();

// Datagrams the kernel dropped for the UDP socket on local `port` with its
// receive buffer full (the last column of /proc/net/udp); -1 when the socket
// is not listed.
int64_t KernelReceiveDrops(uint16_t port);

}  // namespace corvane::e2e
