/*
 * Keeps one participant's speaking state and video stream id in step with its host connection. The
 * constructor takes an attenuation id from the engine and copies the host's codec options.
 * SetSpeaking passes speaking changes to both the attenuation controller and the host. The
 * destructor clears only the controller's entry.
 */
#include "voice/connection/user.h"

#include "voice/connection/user_host.h"
#include "voice/engine/engine.h"

namespace corvane::media {

User::User(UserHost* host, std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
           uint32_t rtxSsrc)
    : host_(host),
      userId_(std::move(userId)),
      audioSsrc_(audioSsrc),
      attenuationId_(host_->GetEngine()->NextId()),
      videoSsrc_(videoSsrc),
      rtxSsrc_(rtxSsrc),
      codecOptions_(host_->GetCodecOptions()) {}

User::~User() {
  host_->GetEngine()->GetAttenuationController()->UpdateSpeaking(attenuationId_, false);
}

void User::SetSpeaking(SpeakingFlags flags) {
  if (flags == speakingFlags_)
    return;
  // Falling to 0 while muted still passes here, so a muted user can always stop speaking.
  if (muted_ && flags != 0)
    return;
  Engine* engine = host_->GetEngine();
  // The override runs while speakingFlags_ still holds the old, nonzero flags.
  if (flags == 0 && engine->GetIdleJitterBufferFlush())
    OnSpeakingStopped();
  engine->GetAttenuationController()->UpdateSpeaking(attenuationId_, flags != 0);
  speakingFlags_ = flags;
  host_->NotifySpeaking(userId_, flags, priority_);
}

void User::ReleaseVideoStreamId(bool notify) {
  host_->GetEngine()->UnregisterVideoStream(videoStreamId_);
  // The id is emptied before NotifyVideo, so the host reports an empty stream id.
  videoStreamId_.clear();
  if (notify)
    host_->NotifyVideo(userId_, videoSsrc_, videoStreamId_);
}

void User::SetCodecOptions(const CodecOptions& options) {
  CodecOptions::Merge(codecOptions_, options);
}

}  // namespace corvane::media
