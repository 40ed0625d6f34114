#include "voice/connection/shared_stream_transport.h"

#include <algorithm>
#include <utility>

#include "call/rtp_transport_controller_send_factory.h"
#include "native/core/check.h"

namespace corvane::media {
namespace {

// WebRTC's own controller measures the retransmission rate over this window.
constexpr int64_t kRetransmitWindowMs = 500;

}  // namespace

AcknowledgementFilter::AcknowledgementFilter(webrtc::StreamFeedbackObserver* sender,
                                             const std::vector<uint32_t>& ssrcs)
    : sender_(sender) {
  while (std::find(ssrcs.begin(), ssrcs.end(), unsent_) != ssrcs.end())
    ++unsent_;
}

void AcknowledgementFilter::Filter(std::vector<StreamPacketInfo>& packets) const {
  // The sender culls what is acknowledged, and resends at once a source's
  // losses that no acknowledgement of that source follows. An
  // acknowledgement moves to a source it has no stream of; a loss it
  // followed is marked as the kind the sender passes over, which clears that
  // source's earlier losses just as the acknowledgement did.
  std::map<uint32_t, size_t> lastAcknowledged;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].received && packets[i].ssrc)
      lastAcknowledged[*packets[i].ssrc] = i;
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    StreamPacketInfo& packet = packets[i];
    if (!packet.ssrc)
      continue;
    if (packet.received) {
      packet.ssrc = unsent_;
      continue;
    }
    const auto last = lastAcknowledged.find(*packet.ssrc);
    if (last != lastAcknowledged.end() && i < last->second)
      packet.is_retransmission = true;
  }
}

void AcknowledgementFilter::OnPacketFeedbackVector(std::vector<StreamPacketInfo> packets) {
  Filter(packets);
  sender_->OnPacketFeedbackVector(std::move(packets));
}

SharedStreamTransport::SharedStreamTransport(webrtc::Clock* clock, const webrtc::RtpTransportConfig& config)
    : clock_(clock),
      trials_(*config.trials),
      taskQueueFactory_(config.task_queue_factory),
      retransmissionLimiter_(clock, kRetransmitWindowMs),
      inner_(webrtc::RtpTransportControllerSendFactory().Create(config, clock)) {}

SharedStreamTransport::~SharedStreamTransport() {
  // The senders deregister from the inner controller's feedback as they go.
  videoSenders_.clear();
}

webrtc::RtpVideoSenderInterface* SharedStreamTransport::CreateRtpVideoSender(
    const std::map<uint32_t, webrtc::RtpState>& suspended_ssrcs,
    const std::map<uint32_t, webrtc::RtpPayloadState>& states, const webrtc::RtpConfig& rtp_config,
    int rtcp_report_interval_ms, webrtc::Transport* send_transport, const webrtc::RtpSenderObservers& observers,
    webrtc::RtcEventLog* event_log, std::unique_ptr<webrtc::FecController> fec_controller,
    const webrtc::RtpSenderFrameEncryptionConfig& frame_encryption_config,
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> frame_transformer) {
  // Made as WebRTC's controller makes it, but with this transport as its
  // own, so that it registers for feedback here.
  videoSenders_.push_back(std::make_unique<webrtc::RtpVideoSender>(
      clock_, suspended_ssrcs, states, rtp_config, rtcp_report_interval_ms, send_transport, observers, this,
      event_log, &retransmissionLimiter_, std::move(fec_controller), frame_encryption_config.frame_encryptor,
      frame_encryption_config.crypto_options, std::move(frame_transformer), trials_, taskQueueFactory_));
  return videoSenders_.back().get();
}

void SharedStreamTransport::DestroyRtpVideoSender(webrtc::RtpVideoSenderInterface* rtp_video_sender) {
  const auto it = std::find_if(videoSenders_.begin(), videoSenders_.end(),
                               [&](const auto& sender) { return sender.get() == rtp_video_sender; });
  CORVANE_CHECK(it != videoSenders_.end());
  videoSenders_.erase(it);
}

void SharedStreamTransport::RegisterTargetTransferRateObserver(webrtc::TargetTransferRateObserver* observer) {
  rateObserver_ = observer;
  inner_->RegisterTargetTransferRateObserver(this);
}

void SharedStreamTransport::OnTargetTransferRate(webrtc::TargetTransferRate update) {
  retransmissionLimiter_.SetMaxRate(update.target_rate.bps());
  if (rateObserver_)
    rateObserver_->OnTargetTransferRate(update);
}

void SharedStreamTransport::OnStartRateUpdate(webrtc::DataRate rate) {
  if (rateObserver_)
    rateObserver_->OnStartRateUpdate(rate);
}

void SharedStreamTransport::RegisterStreamFeedbackObserver(std::vector<uint32_t> ssrcs,
                                                           webrtc::StreamFeedbackObserver* observer) {
  auto filter = std::make_unique<AcknowledgementFilter>(observer, ssrcs);
  AcknowledgementFilter* const registered = filter.get();
  {
    std::lock_guard<std::mutex> lock(filtersMutex_);
    filters_[observer] = std::move(filter);
  }
  inner_->GetStreamFeedbackProvider()->RegisterStreamFeedbackObserver(std::move(ssrcs), registered);
}

void SharedStreamTransport::DeRegisterStreamFeedbackObserver(webrtc::StreamFeedbackObserver* observer) {
  std::unique_ptr<AcknowledgementFilter> filter;
  {
    std::lock_guard<std::mutex> lock(filtersMutex_);
    const auto it = filters_.find(observer);
    if (it == filters_.end())
      return;
    filter = std::move(it->second);
    filters_.erase(it);
  }
  // Once this returns, the inner controller calls it no more.
  inner_->GetStreamFeedbackProvider()->DeRegisterStreamFeedbackObserver(filter.get());
}

}  // namespace corvane::media
