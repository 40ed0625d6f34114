#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "call/rtp_transport_config.h"
#include "call/rtp_transport_controller_send_interface.h"
#include "call/rtp_video_sender.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "rtc_base/rate_limiter.h"

namespace corvane::media {

// What the video sender hears of transport-wide feedback, with every
// acknowledgement taken out. WebRTC's video sender drops a packet from its
// resend history once feedback reports it received; but our one stream goes
// to every viewer through the relay, and the feedback the call hears is one
// viewer's: that viewer having a packet says nothing of another's, whose
// NACK must still find it. Losses, and the early resends they start, pass
// as they came: a lost packet followed by an acknowledgement of its source
// still counts as followed.
class AcknowledgementFilter final : public webrtc::StreamFeedbackObserver {
 public:
  AcknowledgementFilter(webrtc::StreamFeedbackObserver* sender, const std::vector<uint32_t>& ssrcs);

  void OnPacketFeedbackVector(std::vector<StreamPacketInfo> packets) override;

  // `packets` as the sender is told them.
  void Filter(std::vector<StreamPacketInfo>& packets) const;

 private:
  webrtc::StreamFeedbackObserver* const sender_;
  // A source the sender has no stream of: an acknowledgement moved there
  // culls nothing.
  uint32_t unsent_ = 0;
};

// The call's send-side transport as WebRTC builds it, except that the video
// senders it makes hear feedback through an AcknowledgementFilter: every
// packet stays resendable for the history's own time (WebRTC keeps each for
// three times max(1 s, 3 round trips), at most 600 a stream). Everything
// else is WebRTC's own controller's, the retransmission budget too: it
// follows the same target rate.
//
// Threads: as WebRTC's controller; the filters' map has its own mutex.
class SharedStreamTransport final : public webrtc::RtpTransportControllerSendInterface,
                                    private webrtc::StreamFeedbackProvider,
                                    private webrtc::TargetTransferRateObserver {
 public:
  SharedStreamTransport(webrtc::Clock* clock, const webrtc::RtpTransportConfig& config);
  ~SharedStreamTransport() override;

  webrtc::RtpVideoSenderInterface* CreateRtpVideoSender(
      const std::map<uint32_t, webrtc::RtpState>& suspended_ssrcs,
      const std::map<uint32_t, webrtc::RtpPayloadState>& states, const webrtc::RtpConfig& rtp_config,
      int rtcp_report_interval_ms, webrtc::Transport* send_transport, const webrtc::RtpSenderObservers& observers,
      webrtc::RtcEventLog* event_log, std::unique_ptr<webrtc::FecController> fec_controller,
      const webrtc::RtpSenderFrameEncryptionConfig& frame_encryption_config,
      rtc::scoped_refptr<webrtc::FrameTransformerInterface> frame_transformer) override;
  void DestroyRtpVideoSender(webrtc::RtpVideoSenderInterface* rtp_video_sender) override;

  webrtc::StreamFeedbackProvider* GetStreamFeedbackProvider() override { return this; }
  void RegisterTargetTransferRateObserver(webrtc::TargetTransferRateObserver* observer) override;

  // The rest is the inner controller's.
  webrtc::MaybeWorkerThread* GetWorkerQueue() override { return inner_->GetWorkerQueue(); }
  webrtc::PacketRouter* packet_router() override { return inner_->packet_router(); }
  webrtc::NetworkStateEstimateObserver* network_state_estimate_observer() override {
    return inner_->network_state_estimate_observer();
  }
  webrtc::TransportFeedbackObserver* transport_feedback_observer() override {
    return inner_->transport_feedback_observer();
  }
  webrtc::RtpPacketSender* packet_sender() override { return inner_->packet_sender(); }
  void SetAllocatedSendBitrateLimits(webrtc::BitrateAllocationLimits limits) override {
    inner_->SetAllocatedSendBitrateLimits(limits);
  }
  void SetPacingFactor(float pacing_factor) override { inner_->SetPacingFactor(pacing_factor); }
  void SetQueueTimeLimit(int limit_ms) override { inner_->SetQueueTimeLimit(limit_ms); }
  void OnNetworkRouteChanged(absl::string_view transport_name, const rtc::NetworkRoute& network_route) override {
    inner_->OnNetworkRouteChanged(transport_name, network_route);
  }
  void OnNetworkAvailability(bool network_available) override { inner_->OnNetworkAvailability(network_available); }
  webrtc::RtcpBandwidthObserver* GetBandwidthObserver() override { return inner_->GetBandwidthObserver(); }
  int64_t GetPacerQueuingDelayMs() const override { return inner_->GetPacerQueuingDelayMs(); }
  absl::optional<webrtc::Timestamp> GetFirstPacketTime() const override { return inner_->GetFirstPacketTime(); }
  void EnablePeriodicAlrProbing(bool enable) override { inner_->EnablePeriodicAlrProbing(enable); }
  void OnSentPacket(const rtc::SentPacket& sent_packet) override { inner_->OnSentPacket(sent_packet); }
  void OnReceivedPacket(const webrtc::ReceivedPacket& received_packet) override {
    inner_->OnReceivedPacket(received_packet);
  }
  void SetSdpBitrateParameters(const webrtc::BitrateConstraints& constraints) override {
    inner_->SetSdpBitrateParameters(constraints);
  }
  void SetClientBitratePreferences(const webrtc::BitrateSettings& preferences) override {
    inner_->SetClientBitratePreferences(preferences);
  }
  void OnTransportOverheadChanged(size_t transport_overhead_per_packet) override {
    inner_->OnTransportOverheadChanged(transport_overhead_per_packet);
  }
  void AccountForAudioPacketsInPacedSender(bool account_for_audio) override {
    inner_->AccountForAudioPacketsInPacedSender(account_for_audio);
  }
  void IncludeOverheadInPacedSender() override { inner_->IncludeOverheadInPacedSender(); }
  void EnsureStarted() override { inner_->EnsureStarted(); }

 private:
  // StreamFeedbackProvider: the video senders register here.
  void RegisterStreamFeedbackObserver(std::vector<uint32_t> ssrcs,
                                      webrtc::StreamFeedbackObserver* observer) override;
  void DeRegisterStreamFeedbackObserver(webrtc::StreamFeedbackObserver* observer) override;
  // TargetTransferRateObserver: the retransmission budget follows the
  // target, as WebRTC's own does, then the call hears it.
  void OnTargetTransferRate(webrtc::TargetTransferRate update) override;
  void OnStartRateUpdate(webrtc::DataRate rate) override;

  webrtc::Clock* const clock_;
  const webrtc::FieldTrialsView& trials_;
  webrtc::TaskQueueFactory* const taskQueueFactory_;
  webrtc::RateLimiter retransmissionLimiter_;
  std::unique_ptr<webrtc::RtpTransportControllerSendInterface> inner_;
  webrtc::TargetTransferRateObserver* rateObserver_ = nullptr;
  std::vector<std::unique_ptr<webrtc::RtpVideoSender>> videoSenders_;
  std::mutex filtersMutex_;
  std::map<webrtc::StreamFeedbackObserver*, std::unique_ptr<AcknowledgementFilter>> filters_;
};

}  // namespace corvane::media
