#pragma once

#include <functional>
#include <mutex>

namespace media {

enum class CameraAuthorizationStatus { kNotDetermined, kDenied, kAuthorized };

// Camera access for this application. There is no camera prompt here: the
// decision is stored in this object, and while it is undecided a request
// "prompts" by asking the prompt handler (tests answer; by default the user
// declines). Thread-safe.
class CameraAuthorization {
 public:
  static CameraAuthorization& Shared();

  CameraAuthorizationStatus status() const;
  void setStatus(CameraAuthorizationStatus status);
  // Answers the prompt; true grants.
  void setPromptHandler(std::function<bool()> handler);
  int promptCount() const;
  // Back to undecided, the default prompt and no prompts counted.
  void reset();

  // Prompts only while undecided, stores the answer, and calls `completion`
  // with whether access is granted on a global queue, never on the caller's
  // stack.
  void requestAccess(std::function<void(bool granted)> completion);

 private:
  CameraAuthorization() = default;

  mutable std::mutex mutex_;
  CameraAuthorizationStatus status_ = CameraAuthorizationStatus::kNotDetermined;
  std::function<bool()> promptHandler_;
  int prompts_ = 0;
};

}  // namespace media
