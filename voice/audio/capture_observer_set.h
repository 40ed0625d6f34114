#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "voice/audio/capture_observer.h"

namespace corvane::media {

// The capture observers of kind 0 and kind 1, read without a lock by the
// capture side (the recording thread must never wait for the worker or for
// another observer) and changed on the worker loop.
//
// A change publishes a new immutable snapshot and then waits until every
// pass that may still hold the old one has ended, so an observer removed is
// never called once Remove returns. Passes count themselves in one of two
// slots chosen by the parity of an epoch; a change flips the epoch twice and
// each time waits for the slot it left to empty. It therefore waits only for
// passes that began before it, never for ones that begin while it waits.
class CaptureObserverSet {
 public:
  static constexpr int kKinds = 2;
  using Kinds = std::array<std::vector<CaptureObserver*>, kKinds>;

  CaptureObserverSet();
  // Waits for passes still under way.
  ~CaptureObserverSet();

  CaptureObserverSet(const CaptureObserverSet&) = delete;
  CaptureObserverSet& operator=(const CaptureObserverSet&) = delete;

  // Worker loop. Kind 0 or 1; a null observer or another kind is ignored,
  // and an observer already in that set stays there once. Never from inside
  // a pass (the change would wait for itself).
  void Add(CaptureObserver* observer, int32_t kind);
  // From both sets; once this returns the observer is no longer called.
  void Remove(CaptureObserver* observer);

  // One read of the sets, any thread; lock-free and allocation-free. Hold it
  // only for the observer calls of one block or frame.
  class Pass {
   public:
    explicit Pass(const CaptureObserverSet& set);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // Kind 0 first, then kind 1.
    const Kinds& kinds() const { return *kinds_; }

   private:
    const CaptureObserverSet& set_;
    uint32_t slot_;
    const Kinds* kinds_;
  };

 private:
  template <typename Change>
  void Update(Change&& change);
  void WaitForPasses(uint32_t slot);

  std::mutex changeMutex_;  // serialises changes
  std::unique_ptr<const Kinds> current_;  // owned copy of what is published
  std::atomic<const Kinds*> published_;
  mutable std::atomic<uint32_t> epoch_{0};
  mutable std::array<std::atomic<uint32_t>, 2> passes_{};
};

}  // namespace corvane::media
