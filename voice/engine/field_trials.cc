/*
 * Each key is looked up in the process's global trial string first; kDefaults answers only when
 * that lookup comes back empty.
 */
#include "voice/engine/field_trials.h"

#include "system_wrappers/include/field_trial.h"

namespace corvane::media {
namespace {

struct Default {
  absl::string_view key;
  const char* value;
};

constexpr Default kDefaults[] = {
    {"WebRTC-SendPacketsOnWorkerThread", "Enabled"},
};

}  // namespace

std::string EngineFieldTrials::Lookup(absl::string_view key) const {
  std::string value = webrtc::field_trial::FindFullName(std::string(key));
  if (!value.empty())
    return value;
  for (const Default& entry : kDefaults) {
    if (entry.key == key)
      return entry.value;
  }
  // Reached only with value empty, so a key found in neither place yields the empty string.
  return value;
}

}  // namespace corvane::media
