#pragma once

#include <atomic>
#include <cstdint>

namespace services {

// Interface orientations as a mask, the platform's bits.
enum InterfaceOrientationMask : uint32_t {
  kOrientationPortrait = 1u << 1,
  kOrientationPortraitUpsideDown = 1u << 2,
  kOrientationLandscapeRight = 1u << 3,
  kOrientationLandscapeLeft = 1u << 4,
  kOrientationLandscape = kOrientationLandscapeLeft | kOrientationLandscapeRight,
  kOrientationAll = kOrientationPortrait | kOrientationPortraitUpsideDown | kOrientationLandscape,
  kOrientationAllButUpsideDown = kOrientationPortrait | kOrientationLandscape,
};

// The device-orientation module: which orientations the application allows
// now (the script locks and unlocks them). Any thread.
class DeviceOrientation {
 public:
  virtual ~DeviceOrientation() = default;
  virtual uint32_t orientationMask() const = 0;
};

// Holds a mask that tests (or a lock) set; counts the questions.
class FixedDeviceOrientation : public DeviceOrientation {
 public:
  explicit FixedDeviceOrientation(uint32_t mask = kOrientationAllButUpsideDown) : mask_(mask) {}
  uint32_t orientationMask() const override {
    ++queries_;
    return mask_.load();
  }
  void setOrientationMask(uint32_t mask) { mask_ = mask; }
  int queries() const { return queries_.load(); }

 private:
  std::atomic<uint32_t> mask_;
  mutable std::atomic<int> queries_{0};
};

}  // namespace services
