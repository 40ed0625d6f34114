// The per-connection object against the loopback voice server: its connect
// task and completion, its weak-guarded work and release, its operations,
// and one connection end to end.

#include "voice/voice_connection.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/voice/corvane_test_util.h"

namespace corvane {
namespace {

using testing::ConnectRecorder;
using testing::ConnectResult;
using testing::Latch;
using testing::TestVoiceServer;
using testing::Waiter;

constexpr uint32_t kVoiceSsrc = 1000;
constexpr uint32_t kReflectSsrc = 5678;
constexpr const char* kDisconnected = "Disconnected before we managed to connect";
const std::vector<std::string> kModes = {"xsalsa20_poly1305_lite", "xsalsa20_poly1305_suffix",
                                         "xsalsa20_poly1305"};

// The statistics text as a tree; null when it does not parse.
Json::Value Parse(const std::string& text) {
  Json::Value tree;
  std::string errors;
  std::istringstream stream(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), stream, &tree, &errors))
    return Json::Value();
  return tree;
}

// Records the end of a media connection, and whether the socket client was
// still there then.
struct MediaEnd : sigslot::has_slots<sigslot::single_threaded> {
  void OnDestroyed() { order.push_back("media"); }
  std::vector<std::string> order;  // worker loop only
};

class VoiceConnectionTest : public testing::CorvaneFixture {
 protected:
  void SetUp() override { Start(); }

  // A connection to a silent server whose media connection's end and
  // connect callback are both recorded in `end`.
  std::shared_ptr<voice::Connection> ConnectRecordingEnd(uint16_t port, MediaEnd& end) {
    auto connection = corvane_->CreateVoiceConnection(
        kVoiceSsrc, "u1", "127.0.0.1", port, [&end](const ConnectionInfo&, const std::string& error) {
          end.order.push_back("socket: " + error);
        });
    OnWorker([&](media::Engine&) {
      connection->GetMediaConnection()->SignalDestroyed.connect(&end, &MediaEnd::OnDestroyed);
    });
    return connection;
  }

  // Asks for the encryption modes and waits for the answer.
  std::vector<std::string> Modes(voice::Connection& connection) {
    Waiter waiter;
    bool answered = false;
    std::vector<std::string> modes;
    connection.GetEncryptionModes([&](const std::vector<std::string>& list) {
      waiter.Update([&] {
        modes = list;
        answered = true;
      });
    });
    EXPECT_TRUE(waiter.WaitFor([&] { return answered; }));
    return modes;
  }

  std::string Stats(voice::Connection& connection, int filter) {
    Waiter waiter;
    bool answered = false;
    std::string text;
    connection.GetStats(
        [&](const std::string& json) {
          waiter.Update([&] {
            text = json;
            answered = true;
          });
        },
        filter);
    EXPECT_TRUE(waiter.WaitFor([&] { return answered; }));
    return text;
  }
};

using AttemptReport = std::tuple<int, int, int>;

// Success: one callback on the worker with the address IP discovery found,
// the media connection attached inside it; the first record's attempt
// callback sees the first report, the first video callback the local user
// before the callback.
TEST_F(VoiceConnectionTest, ConnectsAndAttachesBeforeTheCallback) {
  TestVoiceServer server;
  Waiter waiter;
  std::vector<AttemptReport> attempts;
  TransportOptions first;
  first.connection = ConnectionSettings{
      .attemptCallback = std::function<void(int, int, ConnectionAttemptResult)>(
          [&](int attempt, int next, ConnectionAttemptResult result) {
            waiter.Update([&] { attempts.emplace_back(attempt, next, static_cast<int>(result)); });
          })};

  std::vector<std::string> videoReports;  // worker thread
  auto video = [&](const std::string& user, uint32_t ssrc, const std::string& streamId) {
    videoReports.push_back(user + " " + std::to_string(ssrc) + " '" + streamId + "'");
  };

  std::promise<voice::Connection*> made;
  std::shared_future<voice::Connection*> self = made.get_future().share();
  int calls = 0;
  ConnectResult result;
  bool attachedInside = false;
  std::vector<std::string> videoReportsInside;
  auto connection = corvane_->CreateVoiceConnection(
      kVoiceSsrc, "u1", "127.0.0.1", server.port(),
      [&](const ConnectionInfo& info, const std::string& error) {
        ASSERT_EQ(self.wait_for(testing::kWaitLimit), std::future_status::ready);
        const bool attached = !self.get()->GetSocketClient()->SignalPacket.is_empty();
        waiter.Update([&] {
          ++calls;
          result = {info, error, worker().IsCurrentThread()};
          attachedInside = attached;
          videoReportsInside = videoReports;
        });
      },
      std::move(first), video);
  made.set_value(connection.get());

  ASSERT_TRUE(waiter.WaitFor([&] { return calls > 0; }));
  EXPECT_TRUE(result.info.success);
  EXPECT_EQ(result.info.protocol, "udp");
  EXPECT_EQ(result.info.address, "127.0.0.1");
  EXPECT_NE(result.info.port, 0);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.onWorker);
  EXPECT_TRUE(attachedInside);
  EXPECT_EQ(videoReportsInside, std::vector<std::string>{"u1 0 ''"});
  waiter.Read([&] {
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts[0], AttemptReport(1, 1000, 0));
  });
  Release(connection);
  EXPECT_EQ(waiter.Read([&] { return calls; }), 1);
}

// A failed attempt reports the socket client's text once; the object stays
// usable, detached, and makes no further attempt.
TEST_F(VoiceConnectionTest, FailedAttempts) {
  struct Case {
    const char* name;
    tools::VoiceServerFaults faults;
    bool retries;  // (100, 200, 2), sent right after Create
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong ssrc", {.wrongSsrc = true}, false,
       "[OnConnectionResponse] Server acknowledged our connection attempt but the SSRC returned "
       "(1001) did not match (1000)"},
      {"silent, retries", {.silent = true}, true,
       "[OnConnectAttemptTimedOut] Connection timed out 2 times."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVoiceServer server(0, c.faults);
    ConnectRecorder recorder;
    auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
    if (c.retries)
      connection->SetTransportOptions(*MakeConnectionRetriesOptions(100, 200, 2));
    ASSERT_TRUE(recorder.WaitForCall());
    EXPECT_FALSE(recorder.last().info.success);
    EXPECT_EQ(recorder.last().error, c.error);

    EXPECT_EQ(Modes(*connection), kModes);
    connection->MergeUsers("u2", kReflectSsrc, 0, 0, false, 1.0f);
    OnWorker([&](media::Engine&) {
      EXPECT_TRUE(connection->GetSocketClient()->SignalPacket.is_empty());
      EXPECT_TRUE(connection->GetMediaConnection()->FindRemoteUser("u2"));
    });
    Release(connection);
    EXPECT_EQ(recorder.count(), 1);
  }
}

// Released while the attempt still runs, or after its result was produced
// but before it was delivered: one callback, "Disconnected ...".
TEST_F(VoiceConnectionTest, ReleasedBeforeTheResultArrives) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    TestVoiceServer server(0, {.silent = true});
    ConnectRecorder recorder;
    auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
    Latch latch;
    if (answered) {
      // The server answers a later request only once the worker cannot
      // deliver the result; the socket's pings show it was produced.
      latch.Hold(worker());
      server.SetFaults({});
      ASSERT_TRUE(server.WaitForCount("pingsEchoed", 1));
    } else {
      ASSERT_TRUE(server.WaitForCount("requestsSeen", 1));
    }
    connection.reset();
    latch.Release();
    ASSERT_TRUE(recorder.WaitForCall());
    OnWorker([](media::Engine&) {});
    EXPECT_EQ(recorder.count(), 1);
    EXPECT_FALSE(recorder.last().info.success);
    EXPECT_EQ(recorder.last().info.address, "");
    EXPECT_EQ(recorder.last().info.port, 0);
    EXPECT_EQ(recorder.last().error, kDisconnected);
    EXPECT_TRUE(recorder.last().onWorker);
  }
}

// Work posted before the release whose turn comes after it never runs, and
// its callbacks are never called; nor is anything posted after it.
TEST_F(VoiceConnectionTest, WorkForAReleasedConnectionIsDropped) {
  TestVoiceServer server;
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  ASSERT_TRUE(recorder.WaitForCall());
  std::atomic<int> ran{0};
  Latch latch;
  latch.Hold(worker());
  connection->PostToWorker([&] { ++ran; });
  connection->GetStats([&](const std::string&) { ++ran; }, -1);
  connection->GetEncryptionModes([&](const std::vector<std::string>&) { ++ran; });
  connection->SetVideoCallback([&](const std::string&, uint32_t, const std::string&) { ++ran; });
  connection.reset();
  latch.Release();
  OnWorker([](media::Engine&) {});
  EXPECT_EQ(ran.load(), 0);
}

// The owner lets go while weak-guarded work runs: the destructor runs on the
// worker at the end of that work, and the release task after the tasks
// already queued; it drops the media connection before the socket client.
TEST_F(VoiceConnectionTest, ReleasedInsideItsOwnWork) {
  TestVoiceServer server(0, {.silent = true});
  MediaEnd end;
  auto connection = ConnectRecordingEnd(server.port(), end);
  std::weak_ptr<voice::Connection> weak = connection;

  Waiter waiter;
  bool running = false, dropped = false;
  connection->PostToWorker([&] {
    waiter.Update([&] { running = true; });
    waiter.WaitFor([&] { return dropped; });
  });
  ASSERT_TRUE(waiter.WaitFor([&] { return running; }));
  connection.reset();
  bool goneBeforeQueued = false;
  int64_t openAtQueued = -1;
  worker().Post([&] {
    goneBeforeQueued = weak.expired();
    openAtQueued = corvane_->GetMediaEngine().GetEngine()->GetConnectionCount();
  });
  waiter.Update([&] { dropped = true; });
  std::vector<std::string> order;
  int64_t openAfter = -1;
  // The first may still come before the release task, which the work's end
  // posts; the second comes after it.
  OnWorker([](media::Engine&) {});
  OnWorker([&](media::Engine& engine) {
    order = end.order;
    openAfter = engine.GetConnectionCount();
  });
  EXPECT_TRUE(goneBeforeQueued);
  EXPECT_EQ(openAtQueued, 1);
  EXPECT_EQ(openAfter, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"media", std::string("socket: ") + kDisconnected}));
}

// A worker loop that refuses the connect task (it is stopping) leaves an
// unconnected object whose operations do nothing.
TEST_F(VoiceConnectionTest, StoppedLoopGivesAnUnconnectedObject) {
  auto stopped = std::make_shared<uv::ThreadedEventLoop>();
  stopped->Stop();
  ConnectRecorder recorder;
  auto connection = voice::Connection::Create(stopped, kVoiceSsrc, "u1", "127.0.0.1", 9,
                                              recorder.Callback(*stopped),
                                              corvane_->GetMediaEngine());
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->GetMediaConnection(), nullptr);
  EXPECT_EQ(connection->GetSocketClient(), nullptr);
  bool ran = false;
  connection->PostToWorker([&] { ran = true; });
  connection->MergeUsers("u2", 1, 0, 0, false, 1.0f);
  connection.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(recorder.count(), 0);
}

// The local user's sources follow the audio one modulo 2^32.
TEST_F(VoiceConnectionTest, SourcesWrapAround) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(4294967295u, "u1", server.port(), recorder);
  OnWorker([&](media::Engine&) {
    media::LocalUser* user = connection->GetMediaConnection()->GetLocalUser();
    EXPECT_EQ(user->GetAudioSsrc(), 4294967295u);
    EXPECT_EQ(user->GetVideoSsrc(), 0u);
    EXPECT_EQ(user->GetRtxSsrc(), 1u);
  });
  Release(connection);
}

// A merge keeps a user with the same sources but sets its mute and volume
// again; other sources make a new user; unknown ids change nothing.
TEST_F(VoiceConnectionTest, RemoteUsers) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  auto find = [&](const char* id) {
    media::RemoteUser* user = nullptr;
    OnWorker([&](media::Engine&) {
      user = connection->GetMediaConnection()->FindRemoteUser(id).get();
    });
    return user;
  };
  connection->MergeUsers("u2", kReflectSsrc, 0, 0, true, 0.5f);
  media::RemoteUser* user = find("u2");
  ASSERT_TRUE(user);
  connection->SetLocalPan("u2", 0.25f, 0.75f);
  connection->SetLocalVolume("nobody", 0.1f);
  connection->SetLocalMute("nobody", false);
  connection->SetLocalPan("nobody", 1.0f, 0.0f);
  connection->DestroyUser("nobody");
  OnWorker([&](media::Engine&) {
    EXPECT_TRUE(user->IsMuted());
    EXPECT_FLOAT_EQ(user->GetLocalVolume(), 0.5f);
    EXPECT_FLOAT_EQ(user->GetPanLeft(), 0.25f);
    EXPECT_FLOAT_EQ(user->GetPanRight(), 0.75f);
  });

  connection->MergeUsers("u2", kReflectSsrc, 0, 0, false, 1.0f);
  EXPECT_EQ(find("u2"), user);
  OnWorker([&](media::Engine&) {
    EXPECT_FALSE(user->IsMuted());
    EXPECT_FLOAT_EQ(user->GetLocalVolume(), 1.0f);
  });
  connection->SetLocalMute("u2", true);
  connection->SetLocalVolume("u2", 0.2f);
  OnWorker([&](media::Engine&) {
    EXPECT_TRUE(user->IsMuted());
    EXPECT_FLOAT_EQ(user->GetLocalVolume(), 0.2f);
  });

  connection->MergeUsers("u2", kReflectSsrc + 1, 0, 0, false, 1.0f);
  media::RemoteUser* replaced = find("u2");
  ASSERT_TRUE(replaced);
  OnWorker([&](media::Engine&) {
    EXPECT_EQ(replaced->GetAudioSsrc(), kReflectSsrc + 1);
    EXPECT_EQ(connection->GetMediaConnection()->GetRemoteUsers().size(), 1u);
  });
  connection->DestroyUser("u2");
  EXPECT_EQ(find("u2"), nullptr);
  Release(connection);
}

// A batch of merges runs a few per worker loop turn, so other work gets the
// loop in between; a later mute or destroy of a user still applies after
// its merge, whatever turn that falls in.
TEST_F(VoiceConnectionTest, MergesSpreadOverLoopTurnsInOrder) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  auto users = [&] { return connection->GetMediaConnection()->GetRemoteUsers().size(); };
  Latch latch;
  latch.Hold(worker());
  constexpr int kUsers = 7;
  for (int i = 0; i < kUsers; ++i)
    connection->MergeUsers("v" + std::to_string(i), 100 + 3 * i, 101 + 3 * i, 102 + 3 * i, false, 1.0f);
  connection->SetLocalMute("v6", true);
  connection->DestroyUser("v1");
  connection->SetLocalVolume("v1", 0.5f);  // gone by then: nothing
  size_t seenByOtherWork = 0;
  worker().Post([&] { seenByOtherWork = users(); });
  latch.Release();
  // Each turn's drain posts the next; wait them out.
  for (int turn = 0; turn < 2 * kUsers; ++turn) OnWorker([](media::Engine&) {});
  EXPECT_LE(seenByOtherWork, static_cast<size_t>(voice::Connection::kUserChangesPerTurn));
  OnWorker([&](media::Engine&) {
    EXPECT_EQ(users(), static_cast<size_t>(kUsers - 1));
    EXPECT_EQ(connection->GetMediaConnection()->FindRemoteUser("v1"), nullptr);
    const auto& last = connection->GetMediaConnection()->FindRemoteUser("v6");
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->IsMuted());
    EXPECT_NE(last->GetVideoReceiveStream(), nullptr);
  });
  Release(connection);
}

// Released with many users, the connection takes them down a few per loop
// turn as well; its end is reported as before, once they are all gone.
TEST_F(VoiceConnectionTest, ReleaseSpreadsTheUsersOverLoopTurns) {
  TestVoiceServer server(0, {.silent = true});
  MediaEnd end;
  auto connection = ConnectRecordingEnd(server.port(), end);
  // Each remote user's stream reports ssrc 0 as it goes.
  auto gone = std::make_shared<std::atomic<int>>(0);
  connection->SetVideoCallback([gone](const std::string& userId, uint32_t ssrc,
                                      const std::string&) {
    if (userId != "u1" && ssrc == 0)
      ++*gone;
  });
  constexpr int kUsers = 7;
  for (int i = 0; i < kUsers; ++i)
    connection->MergeUsers("v" + std::to_string(i), 100 + 3 * i, 101 + 3 * i, 102 + 3 * i, false, 1.0f);
  for (int turn = 0; turn < kUsers; ++turn) OnWorker([](media::Engine&) {});
  OnWorker([&](media::Engine&) {
    ASSERT_EQ(connection->GetMediaConnection()->GetRemoteUsers().size(),
              static_cast<size_t>(kUsers));
  });

  Latch latch;
  latch.Hold(worker());
  connection.reset();
  int goneInFirstTurn = -1;
  int64_t openInFirstTurn = -1;
  worker().Post([&] {
    goneInFirstTurn = *gone;
    openInFirstTurn = corvane_->GetMediaEngine().GetEngine()->GetConnectionCount();
  });
  latch.Release();
  OnWorker([](media::Engine&) {});
  WaitForTeardowns();
  EXPECT_LE(goneInFirstTurn, voice::Connection::kUserChangesPerTurn);
  EXPECT_EQ(openInFirstTurn, 1);
  std::vector<std::string> order;
  OnWorker([&](media::Engine& engine) {
    order = end.order;
    EXPECT_EQ(engine.GetConnectionCount(), 0);
  });
  EXPECT_EQ(*gone, kUsers);
  EXPECT_EQ(order, (std::vector<std::string>{"media", std::string("socket: ") + kDisconnected}));
}

// Corvane's end waits for a teardown that is still under way.
TEST_F(VoiceConnectionTest, CorvaneEndsAfterATeardownUnderWay) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  // More turns of teardown than the end's fixed barriers.
  constexpr int kUsers = 12;
  for (int i = 0; i < kUsers; ++i)
    connection->MergeUsers("v" + std::to_string(i), 100 + 3 * i, 101 + 3 * i, 102 + 3 * i, false, 1.0f);
  for (int turn = 0; turn < kUsers; ++turn) OnWorker([](media::Engine&) {});
  connection.reset();
  corvane_.reset();
  EXPECT_EQ(recorder.count(), 1);
}

// Push to talk switches only its state and priority: the release delay and
// the mode stay.
TEST_F(VoiceConnectionTest, PushToTalkKeepsTheReleaseDelay) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  TransportOptions mode;
  mode.inputMode = 2;
  mode.inputModeOptions = InputModeOptions{.ptt = PttOptions{.pttReleaseDelay = 300u}};
  connection->SetTransportOptions(mode);
  for (bool active : {true, false}) {
    connection->SetPTTActive(active, false);
    OnWorker([&](media::Engine&) {
      media::Connection& media = *connection->GetMediaConnection();
      const InputModeOptions& options = media.GetInputModeOptions();
      EXPECT_EQ(media.GetInputModeNumber(), 2);
      EXPECT_EQ(*options.ptt->active, active);
      EXPECT_FALSE(*options.ptt->priority);
      EXPECT_EQ(*options.ptt->pttReleaseDelay, 300u);
      EXPECT_EQ(*options.vad->vadLeading, 10);
    });
  }
  Release(connection);
}

// The modes while the attempt still runs; statistics with filter 0; empty
// replies post nothing; the video callback learns the local user at once.
TEST_F(VoiceConnectionTest, QueriesBeforeTheAttemptEnds) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  EXPECT_EQ(Modes(*connection), kModes);
  EXPECT_EQ(Stats(*connection, 0), "{}\n");
  // Everything, on one line, keys in ascending order; no remote user, no
  // "inbound".
  const std::string all = Stats(*connection, -1);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find('\n'), all.size() - 1);
  const Json::Value tree = Parse(all);
  EXPECT_EQ(tree["outbound"]["id"].asString(), "u1");
  EXPECT_TRUE(tree["transport"].isObject());
  EXPECT_FALSE(tree.isMember("inbound"));
  EXPECT_LT(all.find("\"outbound\""), all.find("\"transport\""));
  connection->GetEncryptionModes({});
  connection->GetStats({}, -1);

  Waiter waiter;
  std::vector<std::string> videos;
  connection->SetVideoCallback([&](const std::string& userId, uint32_t ssrc, const std::string&) {
    waiter.Update([&] { videos.push_back(userId + " " + std::to_string(ssrc)); });
  });
  OnWorker([](media::Engine&) {});
  // No video stream yet: source 0.
  EXPECT_EQ(waiter.Read([&] { return videos; }), (std::vector<std::string>{"u1 0"}));
  connection->SetVideoCallback({});
  EXPECT_EQ(recorder.count(), 0);
  Release(connection);
}


// One connection to the server that reflects our audio as "u2": the first
// record's callbacks, the key sent once connected, push to talk held; both
// users speak, and the teardown is clean.
TEST_F(VoiceConnectionTest, EndToEndThroughTheReflectingServer) {
  TestVoiceServer server(kReflectSsrc);
  Waiter waiter;
  std::map<std::string, SpeakingFlags> speaking;  // every flag seen, per user
  int pings = 0;
  TransportOptions first = MakeConnectionCallbacksOptions(
      [&](const std::string& userId, SpeakingFlags flags, bool) {
        waiter.Update([&] { speaking[userId] |= flags; });
      },
      [](int, int, ConnectionAttemptResult) {},
      [&](int, const std::string& host, uint16_t port) {
        waiter.Update([&] { pings += host == "127.0.0.1" && port == server.port(); });
      });
  corvane_->SetInputDeviceIndex(-1);
  corvane_->SetOutputDeviceIndex(-1);
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder, std::move(first));
  ASSERT_TRUE(recorder.WaitForCall());
  ASSERT_TRUE(recorder.last().info.success) << recorder.last().error;

  connection->SetTransportOptions(server.KeyOptions());
  connection->MergeUsers("u2", kReflectSsrc, 0, 0, false, 1.0f);
  connection->SetTransportOptions(TransportOptions{.inputMode = 2});
  connection->SetPTTActive(true, false);
  ASSERT_TRUE(waiter.WaitFor([&] {
    return (speaking["u1"] & 1) && (speaking["u2"] & 1) && pings > 0;
  })) << "u1 " << speaking["u1"] << ", u2 " << speaking["u2"] << ", pings " << pings;

  const std::string text = Stats(*connection, -1);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const Json::Value stats = Parse(text);
  ASSERT_EQ(stats["inbound"].size(), 1u) << text;
  EXPECT_EQ(stats["inbound"][0]["id"].asString(), "u2");
  EXPECT_GT(stats["inbound"][0]["audio"]["packetsReceived"].asUInt64(), 0u) << text;
  EXPECT_EQ(stats["outbound"]["id"].asString(), "u1");
  EXPECT_EQ(stats["transport"]["localAddress"].asString(), "127.0.0.1");

  Release(connection);
  corvane_.reset();
  EXPECT_GT(server.Count("packetsReflected"), 0u);
}

// Broadcasting with a camera selected makes the local user's video stream,
// which the video callback reports; stopping reports it gone.
TEST_F(VoiceConnectionTest, VideoBroadcast) {
  TestVoiceServer server(0, {.silent = true});
  ConnectRecorder recorder;
  auto connection = Connect(kVoiceSsrc, "u1", server.port(), recorder);
  corvane_->SetVideoInputDevice(0);
  Waiter waiter;
  std::vector<std::tuple<std::string, uint32_t, std::string>> reports;
  connection->SetVideoCallback([&](const std::string& userId, uint32_t ssrc,
                                   const std::string& streamId) {
    waiter.Update([&] { reports.emplace_back(userId, ssrc, streamId); });
  });
  connection->SetVideoBroadcast(true);
  ASSERT_TRUE(waiter.WaitFor([&] { return !reports.empty() && std::get<1>(reports.back()) == kVoiceSsrc + 1; }));
  EXPECT_EQ(std::get<0>(waiter.Read([&] { return reports.back(); })), "u1");
  EXPECT_NE(std::get<2>(waiter.Read([&] { return reports.back(); })), "");
  connection->SetVideoBroadcast(false);
  OnWorker([](media::Engine&) {});
  EXPECT_EQ(std::get<2>(waiter.Read([&] { return reports.back(); })), "");
  connection->SetVideoCallback({});
  Release(connection);
}

}  // namespace
}  // namespace corvane
