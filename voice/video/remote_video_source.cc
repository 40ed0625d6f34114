#include "voice/video/remote_video_source.h"

namespace corvane::media {

void RemoteVideoSource::OnFrame(const webrtc::VideoFrame& frame) {
  BroadcastFrame(frame);
}

}  // namespace corvane::media
