/*
 * Counts each decoded frame, then passes it on to the shared broadcast.
 */
#include "voice/video/remote_video_source.h"

namespace corvane::media {

void RemoteVideoSource::OnFrame(const webrtc::VideoFrame& frame) {
  decodedFrames_.fetch_add(1, std::memory_order_relaxed);
  BroadcastFrame(frame);
}

}  // namespace corvane::media
