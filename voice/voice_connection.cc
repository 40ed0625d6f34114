#include "voice/voice_connection.h"

#include <json/json.h>

#include <utility>

#include "native/core/check.h"
#include "rtc_base/logging.h"
#include "voice/media_engine.h"

namespace corvane::voice {
namespace {

constexpr const char* kDisconnectedBeforeConnect = "Disconnected before we managed to connect";

// One line, keys sorted, "\n" at the end: the text the script side parses.
std::string WriteStats(const Json::Value& root) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(root);
#pragma GCC diagnostic pop
}

}  // namespace

std::shared_ptr<Connection> Connection::Create(std::shared_ptr<uv::ThreadedEventLoop> loop,
                                               uint32_t ssrc, std::string userId,
                                               std::string serverIp, uint16_t port,
                                               ConnectCallback callback, const MediaEngine& engine,
                                               TransportOptions firstOptions,
                                               VideoCallback firstVideoCallback) {
  CORVANE_CHECK(!loop->IsCurrentThread() &&
                "voice::Connection::Create waits for the worker loop: never call it there");
  std::shared_ptr<Connection> connection(new Connection());
  auto connect = [&] {
    connection->ConnectTask(loop, engine, std::move(userId), ssrc, serverIp, port,
                            std::move(callback), std::move(firstOptions),
                            std::move(firstVideoCallback));
  };
  if (!loop->PostSync(connect)) {
    RTC_LOG(LS_WARNING) << "The worker loop is stopping: the voice connection stays unconnected";
  }
  return connection;
}

void Connection::ConnectTask(std::shared_ptr<uv::ThreadedEventLoop> loop,
                             const MediaEngine& engine, std::string userId, uint32_t ssrc,
                             const std::string& serverIp, uint16_t port, ConnectCallback callback,
                             TransportOptions firstOptions, VideoCallback firstVideoCallback) {
  socketClient_ = std::make_shared<SocketClient>(loop);
  workerLoop_ = std::move(loop);
  // The local user's video and retransmission sources follow the audio one,
  // modulo 2^32.
  std::shared_ptr<media::EngineConnection> made = engine.GetEngine()->CreateConnection(
      std::move(userId), ssrc, ssrc + 1u, ssrc + 2u);
  mediaConnection_ = std::dynamic_pointer_cast<media::Connection>(made);
  CORVANE_CHECK(mediaConnection_ && "the engine's factory must make media::Connection objects");
  made.reset();

  // Before the attempt starts, so that its first report reaches the
  // callbacks this record carries.
  ApplyOptions(std::move(firstOptions));
  // Its reports of the users come before the attempt's end, however quickly
  // the server answers.
  if (firstVideoCallback)
    mediaConnection_->SetVideoCallback(std::move(firstVideoCallback));

  socketClient_->TryConnect(
      ssrc, serverIp, port,
      [weak = weak_from_this(), callback = std::move(callback)](const ConnectionInfo& info,
                                                                const std::string& error) {
        OnConnectComplete(weak, callback, info, error);
      });
}

void Connection::OnConnectComplete(const std::weak_ptr<Connection>& weak,
                                   const ConnectCallback& callback, const ConnectionInfo& info,
                                   const std::string& error) {
  std::shared_ptr<Connection> self = weak.lock();
  if (!self) {
    if (callback)
      callback(ConnectionInfo(), kDisconnectedBeforeConnect);
    return;
  }
  // Attached before the callback: what its receiver posts in reaction (the
  // key, for one) finds the media connection sending.
  if (info.success)
    self->mediaConnection_->SetSocketClient(self->socketClient_);
  if (callback)
    callback(info, error);
}

namespace {

// The release task: takes the media connection down a few users per loop
// turn, then drops it before the socket client it still holds. Destroyed
// unrun (the loop is stopping), it drops everything at once, in that order.
struct Release {
  std::shared_ptr<media::Connection> media;
  std::shared_ptr<uv::ThreadedEventLoop> loop;
  std::shared_ptr<SocketClient> client;

  Release(std::shared_ptr<media::Connection> m, std::shared_ptr<uv::ThreadedEventLoop> l,
          std::shared_ptr<SocketClient> c)
      : media(std::move(m)), loop(std::move(l)), client(std::move(c)) {}
  Release(Release&&) = default;
  ~Release() { media.reset(); }

  void operator()() {
    if (media && !media->TearDownStep(Connection::kUserChangesPerTurn)) {
      // The rest in a later turn: timers and received packets come first.
      std::shared_ptr<uv::ThreadedEventLoop> next = loop;
      next->Post(std::move(*this));
      return;
    }
    media.reset();
    loop.reset();
    client.reset();
  }
};

}  // namespace

Connection::~Connection() {
  if (!workerLoop_)
    return;
  std::shared_ptr<uv::ThreadedEventLoop> loop = std::move(workerLoop_);
  loop->Post(Release(std::move(mediaConnection_), loop, std::move(socketClient_)));
}

void Connection::PostToWorker(std::function<void()> work) {
  Queue(std::move(work), false);
}

void Connection::Queue(std::function<void()> work, bool changesUsers) {
  if (!workerLoop_)
    return;
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    work_.push_back({std::move(work), changesUsers});
    if (drainPosted_)
      return;
    drainPosted_ = true;
  }
  PostDrain();
}

void Connection::PostDrain() {
  workerLoop_->Post([weak = weak_from_this()] { Drain(weak); });
}

void Connection::Drain(const std::weak_ptr<Connection>& weak) {
  int changes = 0;
  for (;;) {
    // Held while one piece of work runs: an owner letting go meanwhile makes
    // this the last reference, and the destructor runs at its end; what is
    // still queued goes with it unrun.
    std::shared_ptr<Connection> self = weak.lock();
    if (!self)
      return;
    Work next;
    {
      std::lock_guard<std::mutex> lock(self->workMutex_);
      if (self->work_.empty()) {
        self->drainPosted_ = false;
        return;
      }
      if (self->work_.front().changesUsers && changes == kUserChangesPerTurn)
        break;
      next = std::move(self->work_.front());
      self->work_.pop_front();
    }
    changes += next.changesUsers ? 1 : 0;
    next.run();
  }
  // The rest in a later turn: timers (the pacer's among them) and received
  // packets come first.
  if (std::shared_ptr<Connection> self = weak.lock())
    self->PostDrain();
}

void Connection::ApplyOptions(TransportOptions options) {
  // The connection's own socket client takes the settings whether or not the
  // media connection is attached to it yet, so early ones are not lost.
  Optional<ConnectionSettings> settings = std::move(options.connection);
  mediaConnection_->SetTransportOptions(options);
  if (settings)
    socketClient_->ApplySettings(*settings);
}

void Connection::MergeUsers(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
                            uint32_t rtxSsrc, bool mute, float volume) {
  Queue(
      [this, userId = std::move(userId), audioSsrc, videoSsrc, rtxSsrc, mute, volume] {
        if (!mediaConnection_->MergeUsers(userId, audioSsrc, videoSsrc, rtxSsrc))
          return;
        // Also for a user kept as it was: a merge always re-applies both.
        if (const auto& user = mediaConnection_->FindRemoteUser(userId)) {
          user->SetLocalMute(mute);
          user->SetLocalVolume(volume);
        }
      },
      true);
}

void Connection::DestroyUser(std::string userId) {
  Queue([this, userId = std::move(userId)] { mediaConnection_->DestroyUser(userId); }, true);
}

void Connection::GetEncryptionModes(EncryptionModesCallback callback) {
  if (!callback)
    return;
  PostToWorker([this, callback = std::move(callback)] {
    std::vector<std::string> modes;
    socketClient_->GetEncryptionModes(modes);
    callback(modes);
  });
}

void Connection::SetLocalPan(std::string userId, float left, float right) {
  PostToWorker([this, userId = std::move(userId), left, right] {
    if (const auto& user = mediaConnection_->FindRemoteUser(userId))
      user->SetLocalPan(left, right);
  });
}

void Connection::SetLocalVolume(std::string userId, float volume) {
  PostToWorker([this, userId = std::move(userId), volume] {
    if (const auto& user = mediaConnection_->FindRemoteUser(userId))
      user->SetLocalVolume(volume);
  });
}

void Connection::SetLocalMute(std::string userId, bool muted) {
  PostToWorker([this, userId = std::move(userId), muted] {
    if (const auto& user = mediaConnection_->FindRemoteUser(userId))
      user->SetLocalMute(muted);
  });
}

void Connection::SetTransportOptions(const TransportOptions& options) {
  PostToWorker([this, options] { ApplyOptions(options); });
}

void Connection::SetPTTActive(bool active, bool priority) {
  SetTransportOptions(MakePttActiveOptions(active, priority));
}

void Connection::SetVideoBroadcast(bool broadcasting) {
  PostToWorker([this, broadcasting] { mediaConnection_->GetLocalUser()->SetVideoBroadcast(broadcasting); });
}

void Connection::SetVideoCallback(VideoCallback callback) {
  PostToWorker([this, callback = std::move(callback)] { mediaConnection_->SetVideoCallback(callback); });
}

void Connection::GetStats(StatsCallback callback, int filter) {
  if (!callback)
    return;
  PostToWorker([this, callback = std::move(callback), filter] {
    Json::Value root(Json::objectValue);
    mediaConnection_->GetStats(root, filter);
    callback(WriteStats(root));
  });
}

}  // namespace corvane::voice
