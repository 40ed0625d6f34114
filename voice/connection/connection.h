#pragma once

#include <uv.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "call/call.h"
#include "native/core/options.h"
#include "native/core/transport_options.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/audio/input_mode.h"
#include "voice/audio/media_clock.h"
#include "voice/connection/connection_transport.h"
#include "voice/connection/local_user.h"
#include "voice/connection/remote_user.h"
#include "voice/connection/nack_budget.h"
#include "voice/connection/transport_feedback_gate.h"
#include "voice/connection/user.h"
#include "voice/connection/user_host.h"
#include "voice/engine/engine_factory.h"
#include "voice/video/video_codec_factories.h"

namespace corvane {
class SocketClient;
}

namespace corvane::media {

class Engine;

// The media side of one voice connection: one WebRTC call in which the local
// user sends and the remote users receive, the users themselves, and the map
// that routes received packets to users by synchronisation source.
//
// Threads: everything runs on the worker loop (construction, destruction,
// the timer, the engine's signals) and takes no lock; only the transport is
// used from WebRTC's sending threads.
class Connection : public EngineConnection,
                   public UserHost,
                   public TransportOptionsTarget,
                   public sigslot::has_slots<>,
                   public std::enable_shared_from_this<Connection> {
 public:
  using VideoCallback =
      std::function<void(const std::string& userId, uint32_t ssrc, const std::string& streamId)>;

  static constexpr uint64_t kTimerIntervalMs = 100;

  // Made by the engine's factory, as a shared object, on the worker loop.
  // `clock` gives the time the timer hands to OnTimer (empty: monotonic).
  Connection(Engine* engine, uv_loop_t* loop, NanoClock clock = {});
  ~Connection() override;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One step of taking the connection down over loop turns, as its owner
  // lets go (each user's streams take up to 10 ms). The first step stops the
  // routing and the timer and takes the local user down, and the engine
  // counts the connection as closing; each step takes at most `users` remote
  // users down, the latest first. True once none is left: the destructor
  // then has little to do.
  bool TearDownStep(int users);
  bool IsClosing() const { return closing_; }

  // Users. A local user made before is replaced.
  void CreateLocalUser(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
                       uint32_t rtxSsrc) override;
  // Keeps a user with the same id and sources as it is; otherwise replaces
  // the user of that id with a fresh one at the end of the list. A user with
  // the local user's id or one of its sources is refused (logged), and a
  // user of that id stays as it was: false.
  bool MergeUsers(const std::string& userId, uint32_t audioSsrc, uint32_t videoSsrc,
                  uint32_t rtxSsrc);
  void DestroyUser(const std::string& userId);
  // The owning pointer of the user, or a shared empty one.
  const std::unique_ptr<RemoteUser>& FindRemoteUser(const std::string& userId) const;
  LocalUser* GetLocalUser() const override { return localUser_.get(); }
  // In order of addition.
  const std::vector<std::unique_ptr<RemoteUser>>& GetRemoteUsers() const { return remoteUsers_; }

  // The source map; source 0 is never linked. A source linked to another
  // user is taken over (logged).
  void LinkSsrc(uint32_t ssrc, RemoteUser* user);
  // Removes the entry only when it belongs to `user`: a source reused by a
  // later user keeps routing to it. A priority speaker's source leaving the
  // set re-attenuates the others.
  void UnlinkSsrc(uint32_t ssrc, RemoteUser* user);
  RemoteUser* FindUserBySsrc(uint32_t ssrc) const;

  // Attaches the socket client (empty detaches): its packets are routed
  // here and the transport sends through it.
  void SetSocketClient(std::shared_ptr<SocketClient> client);
  // Slot of the socket client's packet signal: RTP of a remote user's audio
  // goes to its audio intake, of its video or retransmission source to its
  // video intake, anything else is dropped silently; RTCP goes to the call
  // when its blocks parse and each names as its sender a source of a user in
  // the call, or one its audio source implies (a viewer without a camera),
  // less any bandwidth requests; transport feedback goes through the
  // feedback gate. On every received packet: one lookup, no allocation for RTP.
  void OnPacketReceived(int type, const uint8_t* data, size_t length, const ReceiveTimes* times,
                        uint32_t ssrc);
  // Every packet the socket client handed on is one or the other.
  struct ReceiveTally {
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    // Of the dropped: RTCP whose sender is no user's source.
    uint64_t rtcpFromUnknownSenders = 0;
    // Blocks left out of RTCP: peers' bandwidth requests and estimates
    // (REMB, TMMBR, APP). A packet of nothing else counts as dropped.
    uint64_t rtcpBandwidthRequests = 0;
    // Transport-feedback blocks left out: from another participant than the
    // one the send side listens to, naming nothing we sent lately, or about
    // a source the local user does not send.
    uint64_t rtcpFeedbackRefused = 0;
    // Report blocks about our sources left out of receiver and sender
    // reports: from another participant than the one the send side listens
    // to.
    uint64_t rtcpReportsLeftOut = 0;
    // Numbers left out of NACKs about our streams: past their sender's
    // share of what we can resend.
    uint64_t rtcpNacksLeftOut = 0;
  };
  const ReceiveTally& GetReceiveTally() const { return receiveTally_; }
  const TransportFeedbackGate& GetFeedbackGate() const { return feedbackGate_; }
  const NackBudget& GetNackBudget() const { return nackBudget_; }

  // Slot of the engine's output-device signal: starts playout on the new
  // device.
  void OnOutputDeviceChanged(Engine* engine);
  // The timer's step, with the clock's time: each remote user's speaking
  // step, in list order.
  void OnTimer(int64_t nowNs);
  // The clock the timer reads (nanoseconds).
  int64_t Now() const override { return clock_(); }

  // Applies the present fields of the record, in the fixed order.
  void SetTransportOptions(const TransportOptions& options);
  // The local user's hold-back from the input mode: the voice-activity lead
  // in voice-activity mode, else 0.
  void UpdateVadLeading();

  // TransportOptionsTarget: one step each.
  // The callback learns the local user's state at once.
  void SetSpeakingCallback(const SpeakingCallback& callback) override;
  void ApplyEncodingOptions(const EncodingOptions& options) override;
  void SetSelfDeafen(bool deafen) override;
  // Makes the mode anew, even for the current number.
  void SetInputMode(int32_t mode) override;
  void ApplyInputModeOptions(const InputModeOptions& options) override;
  // Dropped while no socket client is attached: the per-connection object
  // hands every record's connection settings to its own client instead.
  void ApplyConnectionSettings(const ConnectionSettings& settings) override;
  // Also given to users merged later.
  void SetMinimumOutputDelay(int32_t delayMs) override;
  CallBitRates GetCallBitRates() const override { return bitRates_; }
  void SetCallBitRates(const CallBitRates& rates) override;
  void ApplyCodecOptions(const CodecOptions& options) override;
  void ApplyPrioritySpeakerOptions(const PrioritySpeakerOptions& options) override;

  void NotifySpeaking(const std::string& userId, SpeakingFlags flags, bool priority) override;

  // Statistics sections, by filter bit.
  static constexpr int kStatsTransport = 1;
  static constexpr int kStatsOutbound = 2;
  static constexpr int kStatsInbound = 4;
  // Adds the sections the filter selects (-1: all) to `root`: "inbound"
  // (only with remote users), "outbound" (the local user), "transport" (the
  // call's values, then the attached socket client's).
  void GetStats(Json::Value& root, int filter);

  // Video reports. The callback learns every user's stream at once (the
  // local user first); a user without a stream reports ssrc 0 and "".
  void SetVideoCallback(VideoCallback callback);
  void NotifyVideo(const std::string& userId, uint32_t ssrc, const std::string& streamId) override;

  // Adds or removes an audio source of the priority speakers; a change
  // attenuates every remote user that is not one (all back to 1.0 when the
  // set is empty).
  void SetPrioritySpeaking(uint32_t ssrc, bool priority) override;
  bool IsPrioritySpeaker(uint32_t ssrc) const { return prioritySpeakers_.contains(ssrc); }

  Engine* GetEngine() const override { return engine_; }
  uv_loop_t* GetLoop() const override { return loop_; }
  webrtc::Call* GetCall() const override { return call_.get(); }
  std::shared_ptr<ConnectionTransport> GetTransport() const override { return transport_; }
  const CodecOptions& GetCodecOptions() const override { return codecOptions_; }
  InputMode* GetInputMode() const override { return inputModeObject_.get(); }
  VideoEncoderFactoryList& GetVideoEncoderFactory() override { return videoEncoderFactory_; }
  VideoDecoderFactoryList& GetVideoDecoderFactory() override { return videoDecoderFactory_; }
  int32_t GetInputModeNumber() const { return inputMode_; }
  const InputModeOptions& GetInputModeOptions() const { return inputModeOptions_; }
  int32_t GetMinimumOutputDelay() const { return minimumOutputDelay_; }
  float GetPriorityAttenuation() const { return *priorityAttenuation_; }

 private:
  // A source of a remote user, or one its audio source implies.
  bool IsRtcpSenderKnown(uint32_t sender) const;
  // One key for every source of the participant that sends from `sender`
  // (its audio source, or the source itself when no user has it).
  uint32_t ParticipantOf(uint32_t sender) const;
  // The user `sender` is an unannounced source of (audio + 1 or + 2).
  const RemoteUser* ImpliedOwner(uint32_t sender) const;
  static void OnTimerTick(uv_timer_t* timer);
  // The first part of the teardown: no packet routed, no timer, no input
  // mode, no local user. Once only.
  void StopForTearDown();
  // True when the id is the local user's or a source that is not 0 is one
  // of the local user's.
  bool CollidesWithLocalUser(const std::string& userId, uint32_t audioSsrc, uint32_t videoSsrc,
                             uint32_t rtxSsrc) const;
  void ApplyPriorityAttenuation();

  Engine* const engine_;
  uv_loop_t* const loop_;
  const NanoClock clock_;
  // Freed by libuv's close callback; empty once the teardown began.
  uv_timer_t* timer_ = nullptr;
  bool stopped_ = false;
  bool closing_ = false;
  // Declared before the call, which points to it: the call goes first.
  std::unique_ptr<webrtc::RtcEventLog> eventLog_;
  // Destroyed after every user's streams have left it.
  std::unique_ptr<webrtc::Call> call_;
  std::shared_ptr<SocketClient> socketClient_;
  std::shared_ptr<ConnectionTransport> transport_;
  // The remote users' audio, video and retransmission sources; never the
  // local user's, never 0.
  std::unordered_map<uint32_t, RemoteUser*> ssrcMap_;
  VideoCallback videoCallback_;
  SpeakingCallback speakingCallback_;
  int32_t inputMode_ = 0;
  InputModeOptions inputModeOptions_;
  CodecOptions codecOptions_;
  Optional<float> priorityAttenuation_;
  int32_t minimumOutputDelay_ = 0;
  std::unique_ptr<InputMode> inputModeObject_;
  std::unique_ptr<LocalUser> localUser_;
  // In order of addition.
  std::vector<std::unique_ptr<RemoteUser>> remoteUsers_;
  // Audio sources of the users speaking as priority speakers.
  std::unordered_set<uint32_t> prioritySpeakers_;
  CallBitRates bitRates_;
  // Leaves out or rewrites peers' transport feedback; returns the length
  // left, as FilterRtcpBlocks.
  size_t AdmitTransportFeedback(uint8_t* packet, size_t length, int64_t nowUs);
  // Leaves out the report blocks about our sources of every participant but
  // the one the send side listens to (while it listens to one): the loss
  // and the round trip they carry set the send rate and the resends too.
  size_t LeaveOutOthersReports(uint8_t* packet, size_t length);

  // Trims each participant's NACKs about our streams to its share of what
  // we can resend; returns the length left, as FilterRtcpBlocks.
  size_t BudgetNacks(uint8_t* packet, size_t length, int64_t nowUs);

  TransportFeedbackGate feedbackGate_;
  NackBudget nackBudget_;
  // The new media we sent over the last second, counted at most every
  // kMediaCountEveryUs (the log's clock).
  uint64_t mediaPerSecond_ = 0;
  int64_t mediaCountedUs_ = 0;
  ReceiveTally receiveTally_;
  uint64_t droppedRtcp_ = 0;
  VideoEncoderFactoryList videoEncoderFactory_;
  VideoDecoderFactoryList videoDecoderFactory_;
};

}  // namespace corvane::media
