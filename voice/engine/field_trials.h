#pragma once

#include <string>

#include "absl/strings/string_view.h"
#include "api/field_trials_view.h"

namespace corvane::media {

// The field trials every call of the engine gets: the process's trial string
// (WebRTC's global one), and the engine's own defaults for keys it leaves
// out.
//
// "WebRTC-SendPacketsOnWorkerThread" is on by default: a call's transport
// controller and pacer then run on the worker loop, where the call lives.
// Without it every received packet posts a task to the controller's own
// thread and wakes it, which costs more than the rest of the packet's way
// through the call.
class EngineFieldTrials : public webrtc::FieldTrialsView {
 public:
  std::string Lookup(absl::string_view key) const override;
};

}  // namespace corvane::media
