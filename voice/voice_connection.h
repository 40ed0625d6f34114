#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/core/transport_options.h"
#include "native/transport/connection_info.h"
#include "native/uv/threaded_event_loop.h"
#include "voice/connection/connection.h"
#include "voice/socket/socket_client.h"

namespace corvane {
class MediaEngine;
}

namespace corvane::voice {

// The library's object for one voice connection: owns its media connection
// and its socket client, both of which live on the worker loop. Every
// operation copies its arguments into work posted to the worker loop under a
// weak guard and returns at once, so no work ever runs for a released
// connection; results come back through callbacks on the worker thread.
//
// Lifetime: always owned by std::shared_ptr (Create). Releasing the last
// reference, on any thread, hands the media connection and the socket client
// to a release task on the worker loop, which takes the users down a few per
// loop turn (kUserChangesPerTurn) and then drops the media connection first.
// Every connection must be released, and its teardown ended, before the
// worker loop stops (Corvane's destructor waits for the teardowns).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ConnectCallback = std::function<void(const ConnectionInfo& info, const std::string& error)>;
  using EncryptionModesCallback = std::function<void(const std::vector<std::string>& modes)>;
  using VideoCallback = media::Connection::VideoCallback;
  using StatsCallback = std::function<void(const std::string& json)>;

  // Any thread but the worker's: waits until the connect task has run there
  // (socket client, media connection, `firstOptions` applied,
  // `firstVideoCallback` installed, attempt started). The attempt ends in at
  // most one call of `callback` on the worker thread. When the worker loop
  // refuses the task (it is stopping) the object comes back unconnected: its
  // operations then do nothing.
  static std::shared_ptr<Connection> Create(std::shared_ptr<uv::ThreadedEventLoop> loop,
                                            uint32_t ssrc, std::string userId,
                                            std::string serverIp, uint16_t port,
                                            ConnectCallback callback, const MediaEngine& engine,
                                            TransportOptions firstOptions = {},
                                            VideoCallback firstVideoCallback = {});
  // Any thread: posts the release task.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Merges and destroys of users (which make or drop WebRTC streams, up to
  // 10 ms each), and the users' teardown after the release, run at most this
  // many per worker loop turn, so a batch of them never holds the pacer and
  // the received packets for long.
  static constexpr int kUserChangesPerTurn = 2;

  // Any thread. Runs `work` on the worker loop unless the connection has
  // been released by then; the connection stays alive while it runs. The
  // connection's work runs in posting order: work posted after a merge or
  // destroy of a user waits for it, over loop turns if need be.
  void PostToWorker(std::function<void()> work);

  // Any thread; each posts its work with PostToWorker. A user id no remote
  // user has changes nothing. An empty reply function posts nothing.
  void MergeUsers(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc, uint32_t rtxSsrc,
                  bool mute, float volume);
  void DestroyUser(std::string userId);
  void GetEncryptionModes(EncryptionModesCallback callback);
  void SetLocalPan(std::string userId, float left, float right);
  void SetLocalVolume(std::string userId, float volume);
  void SetLocalMute(std::string userId, bool muted);
  // The record's connection settings go to this connection's own socket
  // client, attached or not; the rest to the media connection.
  void SetTransportOptions(const TransportOptions& options);
  void SetPTTActive(bool active, bool priority);
  void SetVideoBroadcast(bool broadcasting);
  void SetVideoCallback(VideoCallback callback);
  // The statistics selected by `filter` (1 transport, 2 outbound, 4 inbound;
  // -1 all) as one line of JSON with sorted keys and a final "\n".
  void GetStats(StatsCallback callback, int filter);

  // Worker loop; empty only for a connection whose connect task never ran.
  media::Connection* GetMediaConnection() const { return mediaConnection_.get(); }
  SocketClient* GetSocketClient() const { return socketClient_.get(); }

 private:
  Connection() = default;

  // Worker loop.
  void ConnectTask(std::shared_ptr<uv::ThreadedEventLoop> loop, const MediaEngine& engine,
                   std::string userId, uint32_t ssrc, const std::string& serverIp, uint16_t port,
                   ConnectCallback callback, TransportOptions firstOptions,
                   VideoCallback firstVideoCallback);
  static void OnConnectComplete(const std::weak_ptr<Connection>& weak,
                                const ConnectCallback& callback, const ConnectionInfo& info,
                                const std::string& error);
  void ApplyOptions(TransportOptions options);
  void Queue(std::function<void()> work, bool changesUsers);
  void PostDrain();
  // Worker loop: runs queued work until the turn's user changes are spent,
  // then leaves the rest for the next turn.
  static void Drain(const std::weak_ptr<Connection>& weak);

  struct Work {
    std::function<void()> run;
    bool changesUsers = false;
  };
  std::mutex workMutex_;
  std::deque<Work> work_;     // guarded by workMutex_
  bool drainPosted_ = false;  // guarded by workMutex_

  // Written by the connect task while Create's caller waits, then only read
  // until the destructor, which hands them to the release task.
  std::shared_ptr<media::Connection> mediaConnection_;
  std::shared_ptr<uv::ThreadedEventLoop> workerLoop_;
  std::shared_ptr<SocketClient> socketClient_;
};

}  // namespace corvane::voice
