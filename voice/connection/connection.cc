/*
 * Runs the media side of one voice connection: the constructor builds one WebRTC call with its
 * transport and a 100 ms timer, the local user sends through that call, and remote users are kept
 * in a list with a map from each of their non-zero sources to the user. Received RTP goes straight
 * to the user that owns its source. Received RTCP passes a fixed chain of checks and edits before
 * the call gets what is left. Teardown runs in steps: a one-time stop (routing, timer, input mode,
 * local user), then remote users removed latest first, finishing in the destructor.
 */
#include "voice/connection/connection.h"

#include <algorithm>
#include <cstdlib>

#include "native/core/check.h"
#include "native/core/log_limit.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "voice/connection/connection_stats.h"
#include "voice/connection/shared_stream_transport.h"
#include "voice/engine/engine.h"
#include "voice/socket/socket_client.h"

namespace corvane::media {
namespace {

// libuv may use the handle until this close callback runs, so the memory is freed here and not
// when the timer is stopped; it pairs with the std::malloc in the constructor.
void FreeTimer(uv_handle_t* handle) {
  std::free(handle);
}

}  // namespace

// The steps run in a set order: call config, call, the transport wrapping the call, network up,
// timer, then the output-device slot. The slot is also called once so playout starts on the device
// the engine already has.
Connection::Connection(Engine* engine, uv_loop_t* loop, NanoClock clock)
    : engine_(engine),
      loop_(loop),
      clock_(OrMonotonic(std::move(clock))),
      eventLog_(std::make_unique<webrtc::RtcEventLogNull>()),
      inputModeOptions_(kDefaultInputModeOptions),
      codecOptions_(kDefaultCodecOptions),
      priorityAttenuation_(kDefaultPriorityAttenuation) {
  ssrcMap_.max_load_factor(1.0f);
  prioritySpeakers_.max_load_factor(1.0f);

  webrtc::CallConfig config(eventLog_.get());
  // bitRates_ still holds its default values here; SetCallBitRates later gives new values to the
  // call's send controller.
  config.bitrate_config.min_bitrate_bps = bitRates_.minBitRate;
  config.bitrate_config.start_bitrate_bps = bitRates_.startBitRate;
  config.bitrate_config.max_bitrate_bps = bitRates_.maxBitRate;
  // The engine's field trials, task queues and audio state: one set for
  // every call.
  engine_->ConfigureCall(config);
  // Our video goes to every viewer: no one viewer's acknowledgements may
  // empty what another's NACKs ask for.
  webrtc::Clock* const realClock = webrtc::Clock::GetRealTimeClock();
  // Call::Create returns a raw pointer; call_ owns it, and the CHECK stops construction when none
  // was made.
  call_.reset(webrtc::Call::Create(
      config, realClock, std::make_unique<SharedStreamTransport>(realClock, config.ExtractTransportConfig())));
  CORVANE_CHECK(call_);

  transport_ = std::make_shared<ConnectionTransport>(call_.get());

  // Both media types are marked up at once, and nothing in this code marks them down again.
  call_->SignalChannelNetworkState(webrtc::MediaType::AUDIO, webrtc::kNetworkUp);
  call_->SignalChannelNetworkState(webrtc::MediaType::VIDEO, webrtc::kNetworkUp);

  // The timer is malloc'd because FreeTimer releases it with std::free. data = this lets the
  // static OnTimerTick find the connection. The first tick comes after kTimerIntervalMs and then
  // one comes every kTimerIntervalMs.
  timer_ = static_cast<uv_timer_t*>(std::malloc(sizeof(uv_timer_t)));
  CORVANE_CHECK(timer_ != nullptr);
  uv_timer_init(loop_, timer_);
  timer_->data = this;
  uv_timer_start(timer_, &Connection::OnTimerTick, kTimerIntervalMs, kTimerIntervalMs);

  engine_->SignalOutputDeviceChanged.connect(this, &Connection::OnOutputDeviceChanged);
  OnOutputDeviceChanged(engine_);
}

// StopForTearDown does nothing when a TearDownStep already ran it. Remote users are then popped
// from the back, as TearDownStep does. The closing count goes down only when TearDownStep raised
// it, so each +1 has exactly one -1.
Connection::~Connection() {
  StopForTearDown();
  while (!remoteUsers_.empty())
    remoteUsers_.pop_back();
  if (closing_)
    engine_->CountClosingConnection(-1);

  // The engine counts the connection as closed only once its users are gone.
  SignalDestroyed();
}

// stopped_ makes this run once, whether TearDownStep or the destructor calls it first.
void Connection::StopForTearDown() {
  if (stopped_)
    return;
  stopped_ = true;
  // Nothing is routed to users on their way out, and no user is found by
  // source any more.
  if (socketClient_)
    socketClient_->SignalPacket.disconnect(this);
  ssrcMap_.clear();
  // data is cleared before stopping so a tick already queued sees null in OnTimerTick and returns.
  timer_->data = nullptr;
  uv_timer_stop(timer_);
  // uv_close is asynchronous: the memory goes in FreeTimer on a later loop turn, and timer_ is
  // cleared now.
  uv_close(reinterpret_cast<uv_handle_t*>(timer_), &FreeTimer);
  timer_ = nullptr;

  // The input mode goes before the local user.
  inputModeObject_.reset();
  localUser_.reset();
}

// Example: 5 remote users and users = 2 takes three calls, removing 2, 2 and 1, and only the third
// returns true. With users <= 0 nothing is removed, but the first call still stops everything.
bool Connection::TearDownStep(int users) {
  if (!closing_) {
    closing_ = true;
    engine_->CountClosingConnection(1);
  }
  StopForTearDown();
  for (int i = 0; i < users && !remoteUsers_.empty(); ++i)
    remoteUsers_.pop_back();
  return remoteUsers_.empty();
}

// The new user is constructed while the previous local user still exists; the old one is destroyed
// only when it is replaced in localUser_.
void Connection::CreateLocalUser(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
                                 uint32_t rtxSsrc) {
  // Its sources stay out of the map: nothing received is routed to it.
  auto user =
      std::make_unique<LocalUser>(this, std::move(userId), audioSsrc, videoSsrc, rtxSsrc);
  localUser_ = std::move(user);
}

// A 0 in the incoming sources is skipped, so a local source of 0 never counts as a match. Example:
// local {100, 101, 0} with incoming (200, 101, 0) matches on 101 and returns true.
bool Connection::CollidesWithLocalUser(const std::string& userId, uint32_t audioSsrc,
                                       uint32_t videoSsrc, uint32_t rtxSsrc) const {
  if (!localUser_)
    return false;
  if (userId == localUser_->GetUserId())
    return true;
  const uint32_t local[] = {localUser_->GetAudioSsrc(), localUser_->GetVideoSsrc(),
                            localUser_->GetRtxSsrc()};
  for (uint32_t ssrc : {audioSsrc, videoSsrc, rtxSsrc}) {
    if (ssrc != 0 && std::find(std::begin(local), std::end(local), ssrc) != std::end(local))
      return true;
  }
  return false;
}

bool Connection::MergeUsers(const std::string& userId, uint32_t audioSsrc, uint32_t videoSsrc,
                            uint32_t rtxSsrc) {
  // WebRTC aborts on a receive stream for a source the call sends from, and
  // a participant list may name the local user itself.
  if (CollidesWithLocalUser(userId, audioSsrc, videoSsrc, rtxSsrc)) {
    RTC_LOG(LS_WARNING) << "Refused user " << foundation::EscapeForLog(userId) << " (sources " << audioSsrc << ", "
                        << videoSsrc << ", " << rtxSsrc
                        << "): the local user's id or sources";
    return false;
  }
  // existing is read only before DestroyUser below, which may erase the element it refers to.
  const std::unique_ptr<RemoteUser>& existing = FindRemoteUser(userId);
  if (existing && existing->GetAudioSsrc() == audioSsrc &&
      existing->GetVideoSsrc() == videoSsrc && existing->GetRtxSsrc() == rtxSsrc) {
    return true;
  }
  // Any user with this id is removed whole, so a change to any one source rebuilds the user.
  DestroyUser(userId);
  // WebRTC registers a source once: the previous owner's stream for it must
  // go before the newcomer's is made, or the newcomer never receives it.
  for (uint32_t ssrc : {audioSsrc, videoSsrc, rtxSsrc}) {
    // Source 0 is never in the map, so it finds no owner. The map entry itself is overwritten by
    // LinkSsrc below, which logs the takeover.
    if (RemoteUser* owner = FindUserBySsrc(ssrc))
      owner->ReleaseSsrc(ssrc);
  }
  auto user = std::make_unique<RemoteUser>(this, userId, audioSsrc, videoSsrc, rtxSsrc);
  // A user who joins later plays with the same minimum as the others.
  if (minimumOutputDelay_ > 0)
    user->SetMinimumOutputDelay(minimumOutputDelay_);
  // LinkSsrc skips zero sources, so a user merged with only an audio source takes one map entry.
  LinkSsrc(audioSsrc, user.get());
  LinkSsrc(videoSsrc, user.get());
  LinkSsrc(rtxSsrc, user.get());
  remoteUsers_.push_back(std::move(user));
  return true;
}

// Unknown ids are ignored. The gate and the budget forget each non-zero source before the map
// entries go. The user is then moved out and erased, so its destructor runs at the end of this
// function, after it is no longer in the list. The order of the remaining users is kept.
void Connection::DestroyUser(const std::string& userId) {
  auto it = std::find_if(remoteUsers_.begin(), remoteUsers_.end(),
                         [&](const auto& user) { return user->GetUserId() == userId; });
  if (it == remoteUsers_.end())
    return;
  RemoteUser* user = it->get();
  // A participant who left holds nothing of our send rate.
  for (uint32_t source : {user->GetAudioSsrc(), user->GetVideoSsrc(), user->GetRtxSsrc()}) {
    if (source != 0) {
      feedbackGate_.Forget(source);
      nackBudget_.Forget(source);
    }
  }
  UnlinkSsrc(user->GetAudioSsrc(), user);
  UnlinkSsrc(user->GetVideoSsrc(), user);
  UnlinkSsrc(user->GetRtxSsrc(), user);
  // Out of the list first: the user's destructor may reach the connection.
  std::unique_ptr<RemoteUser> removed = std::move(*it);
  remoteUsers_.erase(it);
}

// Linear search. The empty result is one static object. A returned reference into remoteUsers_ is
// valid only until the list next changes.
const std::unique_ptr<RemoteUser>& Connection::FindRemoteUser(const std::string& userId) const {
  static const std::unique_ptr<RemoteUser> kNone;
  for (const auto& user : remoteUsers_) {
    if (user->GetUserId() == userId)
      return user;
  }
  return kNone;
}

// On a clash the entry is overwritten. The previous owner's other entries stay as they are.
void Connection::LinkSsrc(uint32_t ssrc, RemoteUser* user) {
  if (ssrc == 0)
    return;
  auto [it, inserted] = ssrcMap_.try_emplace(ssrc, user);
  if (inserted)
    return;
  RTC_LOG(LS_WARNING) << "Linking " << ssrc << " to user " << foundation::EscapeForLog(user->GetUserId())
                      << ", overriding user " << foundation::EscapeForLog(it->second->GetUserId());
  it->second = user;
}

// There are three cases. Not linked: logged, and the priority set is still cleaned. Owned by
// another user: nothing changes. Owned by this user: the entry is erased.
void Connection::UnlinkSsrc(uint32_t ssrc, RemoteUser* user) {
  if (ssrc == 0)
    return;
  auto it = ssrcMap_.find(ssrc);
  if (it == ssrcMap_.end()) {
    RTC_LOG(LS_WARNING) << "Unlinking " << ssrc << " from user "
                        << foundation::EscapeForLog(user->GetUserId()) << ", but not linked to anyone";
  } else if (it->second != user) {
    // The source was taken over by a later user: its entry and its priority
    // stay, or a reused source would cut a live participant's audio.
    RTC_LOG(LS_INFO) << "Unlinking " << ssrc << " from user " << foundation::EscapeForLog(user->GetUserId())
                     << ", but owned by " << foundation::EscapeForLog(it->second->GetUserId());
    return;
  } else {
    ssrcMap_.erase(it);
  }
  // Nobody may stay ducked by a speaker who left.
  if (prioritySpeakers_.erase(ssrc) > 0)
    ApplyPriorityAttenuation();
}

RemoteUser* Connection::FindUserBySsrc(uint32_t ssrc) const {
  auto it = ssrcMap_.find(ssrc);
  return it == ssrcMap_.end() ? nullptr : it->second;
}

// Example: user A has audio 1000 only. Sender 1001 finds 1000, which is A's audio, so the result
// is A; sender 1002 misses 1001 and then finds A at 1000. If 1001 is user B's video source, 1001
// is found but it is not B's audio, so the result is null and 1000 is never checked. For senders
// below 2 the subtraction wraps around, which is ordinary unsigned arithmetic and gives a plain
// lookup.
const RemoteUser* Connection::ImpliedOwner(uint32_t sender) const {
  // A viewer merged with its audio source alone still sends its video
  // feedback from audio + 1 (IsImpliedSource). The nearest known source
  // below decides: another user's source in between stands for that user.
  for (uint32_t back : {1u, 2u}) {
    if (const RemoteUser* user = FindUserBySsrc(sender - back))
      return user->GetAudioSsrc() == sender - back ? user : nullptr;
  }
  return nullptr;
}

bool Connection::IsRtcpSenderKnown(uint32_t sender) const {
  return FindUserBySsrc(sender) || ImpliedOwner(sender);
}

// Example: a user with audio 1000 and video 1001 maps 1001 to 1000. A user with audio 0 and video
// 2000 maps 2000 to itself. An unknown 5000 with no implied owner stays 5000. The gate and the
// budget key on this value, so all sources of one participant share one entry.
uint32_t Connection::ParticipantOf(uint32_t sender) const {
  if (const RemoteUser* user = FindUserBySsrc(sender))
    return user->GetAudioSsrc() != 0 ? user->GetAudioSsrc() : sender;
  if (const RemoteUser* user = ImpliedOwner(sender))
    return user->GetAudioSsrc();
  return sender;
}

// The engine may have no output device; Start is called again on every signal, not just the first.
void Connection::OnOutputDeviceChanged(Engine* engine) {
  if (const auto& device = engine->GetAudioOutputDevice())
    device->Start();
}

// data is null once the teardown has begun, so a late tick returns without touching the
// connection.
void Connection::OnTimerTick(uv_timer_t* timer) {
  if (!timer || !timer->data)
    return;
  auto* connection = static_cast<Connection*>(timer->data);
  connection->OnTimer(connection->clock_());
}

void Connection::OnTimer(int64_t nowNs) {
  for (const auto& user : remoteUsers_)
    user->OnTimer(nowNs);
}

// The old client is disconnected first, so passing the same client again leaves one connection,
// not two. The transport gets the same client.
void Connection::SetSocketClient(std::shared_ptr<SocketClient> client) {
  if (socketClient_)
    socketClient_->SignalPacket.disconnect(this);
  socketClient_ = client;
  if (socketClient_)
    socketClient_->SignalPacket.connect(this, &Connection::OnPacketReceived);
  transport_->SetSocketClient(std::move(client));
}

// times is dereferenced on every path that delivers, so it must not be null for RTP of a known
// source or for RTCP.
void Connection::OnPacketReceived(int type, const uint8_t* data, size_t length,
                                  const ReceiveTimes* times, uint32_t ssrc) {
  bool delivered = false;
  if (type == kPacketTypeRtp) {
    // RTP from an unmapped source, or from a mapped source that is none of the user's three,
    // counts as dropped.
    if (RemoteUser* user = FindUserBySsrc(ssrc)) {
      if (ssrc == user->GetAudioSsrc()) {
        delivered = user->OnAudioPacket(data, length, *times,
                                        localUser_ && localUser_->IsSelfDeafened());
      } else if (ssrc == user->GetVideoSsrc() || ssrc == user->GetRtxSsrc()) {
        delivered = user->OnVideoPacket(data, length, *times);
      }
    }
  } else if (type == kPacketTypeRtcp) {
    // The parse check comes first so the sender check and the edits below can walk the blocks.
    if (!ReceiveGuard::CheckRtcp(data, length)) {
      if (ShouldLogOccurrence(++droppedRtcp_)) {
        RTC_LOG(LS_WARNING) << "Dropped an RTCP packet whose blocks do not parse ("
                            << droppedRtcp_ << " so far)";
      }
    } else if (!AllRtcpSendersKnown(data, length,
                                    [this](uint32_t sender) { return IsRtcpSenderKnown(sender); })) {
      if (ShouldLogOccurrence(++receiveTally_.rtcpFromUnknownSenders)) {
        RTC_LOG(LS_WARNING) << "Dropped an RTCP packet from a source no user in the call has ("
                            << receiveTally_.rtcpFromUnknownSenders << " so far)";
      }
    } else {
      // The edits work in place on a copy. Each returns the new length and SetSize shrinks the
      // buffer to it. They run in order: bandwidth requests, transport feedback, NACKs, then
      // others' reports.
      rtc::CopyOnWriteBuffer packet(data, length);
      size_t requests = 0;
      packet.SetSize(RemoveRtcpBandwidthRequests(packet.MutableData(), packet.size(), &requests));
      // The += gives the new running total, which decides whether this occurrence is logged.
      if (requests > 0 && ShouldLogOccurrence(receiveTally_.rtcpBandwidthRequests += requests)) {
        RTC_LOG(LS_WARNING) << "Dropped a bandwidth request or estimate (REMB, TMMBR or APP) of a peer ("
                            << receiveTally_.rtcpBandwidthRequests << " so far)";
      }
      packet.SetSize(AdmitTransportFeedback(packet.MutableData(), packet.size(),
                                            times->receivedAtUs));
      packet.SetSize(BudgetNacks(packet.MutableData(), packet.size(), times->receivedAtUs));
      packet.SetSize(LeaveOutOthersReports(packet.MutableData(), packet.size()));
      // Reports name their sender only inside; the call finds the stream.
      if (packet.size() > 0) {
        call_->Receiver()->DeliverPacket(webrtc::MediaType::ANY, std::move(packet),
                                         times->receivedAtUs);
        delivered = true;
      }
    }
  }
  // Each call adds exactly one to delivered or to dropped.
  ++(delivered ? receiveTally_.delivered : receiveTally_.dropped);
}

// In an RTCP feedback block the sender's source is at offset 4 and the media source at offset 8.
// Other block types pass untouched. With no local user, every transport-feedback block is refused.
size_t Connection::AdmitTransportFeedback(uint8_t* packet, size_t length, int64_t nowUs) {
  constexpr size_t kMediaSourceAt = 8;
  size_t refused = 0;
  length = FilterRtcpBlocks(packet, length, [&](uint8_t* block, size_t blockLength) {
    if (!TransportFeedbackGate::IsTransportFeedback(block))
      return true;
    // Feedback about a stream we do not send never reaches the adapter.
    const bool ours = localUser_ && blockLength >= TransportFeedbackGate::kMinBlockLength &&
                      localUser_->IsOwnSource(ReadBe32(block + kMediaSourceAt));
    if (ours && feedbackGate_.Admit(block, blockLength, nowUs, ParticipantOf(ReadBe32(block + 4)),
                                    transport_->GetSentLog()))
      return true;
    ++refused;
    return false;
  });
  if (refused > 0 && ShouldLogOccurrence(receiveTally_.rtcpFeedbackRefused += refused)) {
    RTC_LOG(LS_INFO) << "Left out transport feedback of another participant, naming nothing we sent "
                        "lately or about another source ("
                     << receiveTally_.rtcpFeedbackRefused << " blocks so far)";
  }
  return length;
}

// The media count uses rtc::TimeMicros, the sent log's clock, not the receive time. It is
// refreshed when 100 ms have passed or the clock went back. Example: counted at 1,000,000 µs, a
// packet at 1,050,000 reuses the count and one at 1,100,000 recounts.
size_t Connection::BudgetNacks(uint8_t* packet, size_t length, int64_t nowUs) {
  constexpr size_t kMediaSourceAt = 8;
  constexpr int64_t kMediaCountEveryUs = 100'000;
  if (!localUser_)
    return length;
  const int64_t logUs = rtc::TimeMicros();
  if (logUs - mediaCountedUs_ >= kMediaCountEveryUs || logUs < mediaCountedUs_) {
    mediaPerSecond_ = transport_->GetSentLog().CountMediaSince(logUs - NackBudget::kWindowUs);
    mediaCountedUs_ = logUs;
  }
  const uint64_t before = nackBudget_.GetLeftOut();
  length = EditRtcpBlocks(packet, length, [&](uint8_t* block, size_t blockLength) -> size_t {
    // A NACK about one of our sources needs at least 12 bytes before offset 8 is read; all other
    // blocks keep their length.
    if (!NackBudget::IsNack(block) || blockLength < kMediaSourceAt + 4 ||
        !localUser_->IsOwnSource(ReadBe32(block + kMediaSourceAt)))
      return blockLength;
    // The budget returns the block's new length. It uses the remote user count and the media rate
    // to size each participant's share.
    return nackBudget_.Admit(block, blockLength, nowUs, ParticipantOf(ReadBe32(block + 4)), remoteUsers_.size(),
                             mediaPerSecond_);
  });
  // The budget's running left-out total is compared before and after, so only this packet's
  // removals are logged.
  const uint64_t leftOut = nackBudget_.GetLeftOut() - before;
  if (leftOut > 0 && ShouldLogOccurrence(receiveTally_.rtcpNacksLeftOut += leftOut)) {
    RTC_LOG(LS_INFO) << "Left out numbers of a participant's NACKs past its share of what we can resend ("
                     << receiveTally_.rtcpNacksLeftOut << " so far)";
  }
  return length;
}

// An expired holder is dropped before it is read, so a holder whose feedback no longer names
// recent packets stops filtering.
size_t Connection::LeaveOutOthersReports(uint8_t* packet, size_t length) {
  feedbackGate_.ExpireHolder(transport_->GetSentLog());
  const std::optional<uint32_t> holder = feedbackGate_.GetHolder();
  // Until someone's feedback names our packets, nobody's path is chosen:
  // reports go on as they came (a call without video has no feedback).
  if (!holder || !localUser_)
    return length;
  size_t leftOut = 0;
  length = EditRtcpBlocks(packet, length, [&](uint8_t* block, size_t blockLength) -> size_t {
    // The holder's blocks stay whole; every other participant's report blocks about our sources
    // are removed.
    if (ParticipantOf(ReadBe32(block + 4)) == *holder)
      return blockLength;
    return LeaveOutReportBlocks(block, blockLength, [&](uint32_t source) {
      const bool ours = localUser_->IsOwnSource(source);
      // Adding the bool counts one for each report block removed.
      leftOut += ours;
      return ours;
    });
  });
  if (leftOut > 0 && ShouldLogOccurrence(receiveTally_.rtcpReportsLeftOut += leftOut)) {
    RTC_LOG(LS_INFO) << "Left out reports about our streams of another participant than the one "
                        "the send rate follows ("
                     << receiveTally_.rtcpReportsLeftOut << " so far)";
  }
  return length;
}

void Connection::SetSpeakingCallback(const SpeakingCallback& callback) {
  speakingCallback_ = callback;
  // Also when the flags are 0: the new callback starts from the truth.
  if (localUser_) {
    NotifySpeaking(localUser_->GetUserId(), localUser_->GetSpeakingFlags(),
                   localUser_->IsPrioritySpeaking());
  }
}

void Connection::SetTransportOptions(const TransportOptions& options) {
  ApplyTransportOptions(options, *this);
}

void Connection::ApplyEncodingOptions(const EncodingOptions& options) {
  if (localUser_)
    localUser_->SetEncodingOptions(options);
}

void Connection::SetSelfDeafen(bool deafen) {
  if (localUser_)
    localUser_->SetSelfDeafen(deafen);
}

// Even the current mode number builds a fresh mode, and the hold-back is worked out again
// afterwards.
void Connection::SetInputMode(int32_t mode) {
  inputMode_ = mode;
  // The old mode leaves the pipeline before the new one joins it.
  inputModeObject_.reset();
  inputModeObject_ =
      CreateInputMode(inputMode_, inputModeOptions_, engine_->GetAudioPipeline(), clock_);
  UpdateVadLeading();
}

void Connection::ApplyInputModeOptions(const InputModeOptions& options) {
  // The merged record is what later SetInputMode calls build from.
  InputModeOptions::Merge(inputModeOptions_, options);
  // The mode gets the record as it arrived, not the merged one.
  if (inputModeObject_)
    inputModeObject_->UpdateOptions(options);
  UpdateVadLeading();
}

void Connection::UpdateVadLeading() {
  int64_t holdBack = 0;
  // Mode 1 reads both optionals without checking, so it relies on the merged options holding a
  // vadLeading; every other mode gives 0.
  if (inputMode_ == 1)
    holdBack = *inputModeOptions_.vad->vadLeading;
  if (localUser_)
    localUser_->SetVadLeading(holdBack);
}

void Connection::ApplyConnectionSettings(const ConnectionSettings& settings) {
  if (socketClient_)
    socketClient_->ApplySettings(settings);
}

void Connection::SetMinimumOutputDelay(int32_t delayMs) {
  // Users already present get any value here, 0 included. MergeUsers passes it on only when it is
  // above 0.
  minimumOutputDelay_ = delayMs;
  for (const auto& user : remoteUsers_)
    user->SetMinimumOutputDelay(delayMs);
}

void Connection::SetCallBitRates(const CallBitRates& rates) {
  // The value kept here is what GetCallBitRates reports.
  bitRates_ = rates;
  webrtc::BitrateConstraints constraints;
  constraints.min_bitrate_bps = rates.minBitRate;
  constraints.start_bitrate_bps = rates.startBitRate;
  constraints.max_bitrate_bps = rates.maxBitRate;
  call_->GetTransportControllerSend()->SetSdpBitrateParameters(constraints);
}

void Connection::ApplyCodecOptions(const CodecOptions& options) {
  // Users made from now on start from the merged record.
  CodecOptions::Merge(codecOptions_, options);
  // Existing users get the incoming record, not the merged one.
  if (localUser_)
    localUser_->SetCodecOptions(options);
  for (const auto& user : remoteUsers_)
    user->SetCodecOptions(options);
}

void Connection::ApplyPrioritySpeakerOptions(const PrioritySpeakerOptions& options) {
  // Takes effect with the next change of the priority speakers.
  if (options.attenuation)
    priorityAttenuation_ = *options.attenuation;
}

void Connection::NotifySpeaking(const std::string& userId, SpeakingFlags flags, bool priority) {
  if (speakingCallback_)
    speakingCallback_(userId, flags, priority);
}

void Connection::SetVideoCallback(VideoCallback callback) {
  videoCallback_ = std::move(callback);
  if (localUser_) {
    NotifyVideo(localUser_->GetUserId(), localUser_->GetVideoSsrc(),
                localUser_->GetVideoStreamId());
  }
  for (const auto& user : remoteUsers_)
    NotifyVideo(user->GetUserId(), user->GetVideoSsrc(), user->GetVideoStreamId());
}

void Connection::NotifyVideo(const std::string& userId, uint32_t ssrc,
                             const std::string& streamId) {
  // An empty stream id always reports ssrc 0, whatever source the user has.
  if (videoCallback_)
    videoCallback_(userId, streamId.empty() ? 0 : ssrc, streamId);
}

void Connection::SetPrioritySpeaking(uint32_t ssrc, bool priority) {
  // Example: with 500 already in the set, SetPrioritySpeaking(500, true) returns here, and
  // SetPrioritySpeaking(500, false) erases it and recomputes.
  if (prioritySpeakers_.contains(ssrc) == priority)
    return;
  if (priority)
    prioritySpeakers_.insert(ssrc);
  else
    prioritySpeakers_.erase(ssrc);
  ApplyPriorityAttenuation();
}

void Connection::ApplyPriorityAttenuation() {
  for (const auto& user : remoteUsers_) {
    // Example: set {500} and attenuation 0.3 give the user with audio 500 1.0 and the user with
    // audio 600 0.3. An empty set gives everyone 1.0.
    const bool full =
        prioritySpeakers_.empty() || prioritySpeakers_.contains(user->GetAudioSsrc());
    user->SetAttenuation(full ? 1.0f : *priorityAttenuation_);
  }
}

void Connection::GetStats(Json::Value& root, int filter) {
  // A filter of -1 has every bit set, so it selects all three sections.
  if (filter & kStatsInbound) {
    Json::Value inbound(Json::arrayValue);
    for (const auto& user : remoteUsers_)
      inbound.append(user->GetStats());
    if (!inbound.empty())
      root["inbound"] = inbound;
  }
  if (localUser_ && (filter & kStatsOutbound))
    localUser_->GetStats(root);
  if (filter & kStatsTransport) {
    // The socket client writes after the call's values, so its entries win where both write the
    // same key.
    root["transport"] = CallStatsToJson(call_->GetStats());
    // Its ping time replaces the call's round-trip time.
    if (socketClient_)
      socketClient_->GetStats(root);
  }
}

}  // namespace corvane::media
