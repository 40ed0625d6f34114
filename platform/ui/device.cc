/*
 * Holds one process-wide device record behind a mutex. The record starts at its defaults plus a
 * random vendor id made once per process, and reset restores that state.
 */
#include "platform/ui/device.h"

#include <cstdio>
#include <random>

namespace ui {
namespace {

// A random (version 4) UUID in upper case, as the platform writes them.
std::string RandomUuid() {
  std::random_device device;
  // The 64-bit seed combines two 32-bit draws from the random device.
  std::mt19937_64 random(((uint64_t)device() << 32) ^ device());
  uint64_t high = random(), low = random();
  // Sets the UUID version field to 4.
  high = (high & ~0xF000ull) | 0x4000ull;
  // Sets the top two bits of the low half to binary 10, the standard UUID variant.
  low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%04X-%012llX", (unsigned)(high >> 32),
                (unsigned)((high >> 16) & 0xFFFF), (unsigned)(high & 0xFFFF),
                (unsigned)(low >> 48), (unsigned long long)(low & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace

Device& Device::Current() {
  // Allocated once and never destroyed, so the device stays usable during static destruction.
  static auto* device = new Device;
  return *device;
}

Device::Device() : processVendorId_(RandomUuid()) { reset(); }

DeviceRecord Device::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void Device::setRecord(DeviceRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = std::move(record);
}

int Device::systemMajorVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int major = 0;
  for (char c : record_.systemVersion) {
    // Stops at the first non-digit and caps the value before it could overflow an int. For
    // example, "14.0" gives 14 and "v14" gives 0.
    if (c < '0' || c > '9' || major > 100000) break;
    major = major * 10 + (c - '0');
  }
  return major;
}

void Device::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = DeviceRecord();
  record_.identifierForVendor = processVendorId_;
}

}  // namespace ui
