#pragma once

#include <memory>
#include <string>

#include "voice/video/camera_capturer.h"

namespace corvane::media {

// Opens a camera through WebRTC's platform capture module. Returns null when
// the platform has no device with that unique id or cannot open it.
std::unique_ptr<CameraCapturer> CreateVcmCameraCapturer(const std::string& name,
                                                        const std::string& guid);

}  // namespace corvane::media
