#pragma once

#include <sys/stat.h>

namespace corvane::testing {

// Sets the process's umask for a scope (users with private groups run
// under 002), and puts the previous one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t previous_;
};

}  // namespace corvane::testing
