#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace corvane::testing {

// A mount made for a test (a tmpfs, a bind mount, an overlay), detached
// when it goes. Only root may mount: ok() is false where the kernel
// refuses (another user, a sandbox), and the test skips.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::filesystem::path& target, const char* type,
              unsigned long flags = 0, const std::string& options = "")
      : target_(target) {
    std::filesystem::create_directories(target);
    ok_ = ::mount(source.c_str(), target.c_str(), type, flags,
                  options.empty() ? nullptr : options.c_str()) == 0;
  }
  ~ScopedMount() {
    if (ok_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path target_;
  bool ok_ = false;
};

}  // namespace corvane::testing
