#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "native/core/options.h"
#include "native/core/transport_options.h"
#include "voice/video/adapted_video_source.h"

namespace corvane::media {

class UserHost;

// A participant of a media connection: the local user (sends) or a remote
// user (receives). Holds the identity, the user's copy of the codec options,
// its video stream and its speaking state, and is the one place a speaking
// change is reported. Worker loop only; takes no lock.
class User {
 public:
  // `host`, the connection, owns the user and outlives it.
  User(UserHost* host, std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
       uint32_t rtxSsrc);
  // Tells the attenuation controller the user no longer speaks; reports
  // nothing to the connection.
  virtual ~User();

  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Reports a change of flags to the attenuation controller and the
  // connection. A muted user may stop speaking but not start.
  void SetSpeaking(SpeakingFlags flags);
  // Called when the flags fall to 0 while the engine's idle jitter-buffer
  // flush is on, before they are stored.
  virtual void OnSpeakingStopped() {}
  // Merges the present members into the user's copy.
  void SetCodecOptions(const CodecOptions& options);

  UserHost* GetHost() const { return host_; }
  const std::string& GetUserId() const { return userId_; }
  uint32_t GetAudioSsrc() const { return audioSsrc_; }
  uint32_t GetVideoSsrc() const { return videoSsrc_; }
  uint32_t GetRtxSsrc() const { return rtxSsrc_; }
  // One of the user's sources (never 0).
  bool IsOwnSource(uint32_t ssrc) const {
    return ssrc != 0 && (ssrc == audioSsrc_ || ssrc == videoSsrc_ || ssrc == rtxSsrc_);
  }
  int GetAttenuationId() const { return attenuationId_; }
  const std::string& GetVideoStreamId() const { return videoStreamId_; }
  SpeakingFlags GetSpeakingFlags() const { return speakingFlags_; }
  bool IsPrioritySpeaking() const { return priority_; }
  bool IsMuted() const { return muted_; }
  const CodecOptions& GetCodecOptions() const { return codecOptions_; }

 protected:
  // The stream behind the video stream id is gone: the id leaves the engine
  // and, with `notify`, the connection reports the user without video.
  void ReleaseVideoStreamId(bool notify);

  UserHost* const host_;
  const std::string userId_;
  const uint32_t audioSsrc_;
  // Names the user towards the engine's attenuation controller; drawn from
  // the engine's id counter, which also numbers the video streams.
  const int attenuationId_;
  // One group: a remote user resets all four when its audio stream goes.
  bool muted_ = false;
  bool priority_ = false;
  // Nothing sets it; a remote user's priority claim counts only with it.
  bool priorityGate_ = false;
  SpeakingFlags speakingFlags_ = 0;
  const uint32_t videoSsrc_;
  std::shared_ptr<AdaptedVideoSource> videoSource_;
  std::string videoStreamId_;
  const uint32_t rtxSsrc_;
  CodecOptions codecOptions_;
};

}  // namespace corvane::media
