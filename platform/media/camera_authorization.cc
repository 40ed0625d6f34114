/*
 * Stores the camera decision in a never-freed singleton guarded by one mutex. A request runs on a
 * global queue: while undecided it counts a prompt, asks a copy of the prompt handler with the
 * lock released, and stores the answer only if nothing decided meanwhile. The completion then gets
 * whether the stored status is authorized.
 */
#include "platform/media/camera_authorization.h"

#include "platform/foundation/dispatch.h"

namespace media {

CameraAuthorization& CameraAuthorization::Shared() {
  static auto* shared = new CameraAuthorization;
  return *shared;
}

CameraAuthorizationStatus CameraAuthorization::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void CameraAuthorization::setStatus(CameraAuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

void CameraAuthorization::setPromptHandler(std::function<bool()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  promptHandler_ = std::move(handler);
}

int CameraAuthorization::promptCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prompts_;
}

void CameraAuthorization::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = CameraAuthorizationStatus::kNotDetermined;
  promptHandler_ = nullptr;
  prompts_ = 0;
}

void CameraAuthorization::requestAccess(std::function<void(bool granted)> completion) {
  foundation::Queue::Global(foundation::QueuePriority::kDefault)
      ->async([this, completion = std::move(completion)] {
        bool granted;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          if (status_ == CameraAuthorizationStatus::kNotDetermined) {
            ++prompts_;
            // Copied so the handler runs unlocked and may itself call status or setStatus without
            // deadlocking.
            std::function<bool()> prompt = promptHandler_;
            lock.unlock();
            // A missing handler counts as declining: with none set, the first request stores
            // kDenied and completes with false.
            bool answer = prompt && prompt();
            lock.lock();
            // A decision stored meanwhile wins.
            if (status_ == CameraAuthorizationStatus::kNotDetermined) {
              status_ = answer ? CameraAuthorizationStatus::kAuthorized
                               : CameraAuthorizationStatus::kDenied;
            }
          }
          granted = status_ == CameraAuthorizationStatus::kAuthorized;
        }
        if (completion) completion(granted);
      });
}

}  // namespace media
