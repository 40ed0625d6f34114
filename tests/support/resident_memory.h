#pragma once

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::testing {

// ThreadSanitizer's shadow memory becomes resident with every byte the
// program touches, so resident figures say little about the program's own.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentFiguresHold = false;
#elif defined(__has_feature)
inline constexpr bool kResidentFiguresHold = !__has_feature(thread_sanitizer);
#else
inline constexpr bool kResidentFiguresHold = true;
#endif

// The process's resident memory in bytes (Linux): "VmRSS:" now, "VmHWM:" at
// its peak since the last ResetResidentPeak.
inline size_t ResidentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

inline void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far resident memory rose above its level at construction while it
// lived: what one operation took at its peak.
class ResidentPeakGrowth {
 public:
  ResidentPeakGrowth() {
    ResetResidentPeak();
    before_ = ResidentBytes("VmRSS:");
  }
  size_t bytes() const {
    const size_t peak = ResidentBytes("VmHWM:");
    return peak > before_ ? peak - before_ : 0;
  }

 private:
  size_t before_ = 0;
};

}  // namespace corvane::testing
