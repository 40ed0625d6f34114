#pragma once

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "voice/socket/udp_socket.h"

namespace corvane::testing {

// A stand-in resolver: counts calls, and the most running at once, and
// while held blocks until released (ScopedTestResolver releases it on the
// way out, also after a failed assertion). Only "localhost" goes to the
// system's getaddrinfo (its hosts file); every other name is unknown, so no
// query leaves the machine.
struct TestResolver {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool hold = false;
  int returned = 0;
  int mostAtOnce = 0;

  static TestResolver& Get() {
    static TestResolver resolver;
    return resolver;
  }
  static int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
    TestResolver& r = Get();
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      ++r.calls;
      r.mostAtOnce = std::max(r.mostAtOnce, r.calls - r.returned);
      r.changed.notify_all();
      r.changed.wait(lock, [&] { return !r.hold; });
    }
    int status = std::string(host) == "localhost" ? ::getaddrinfo(host, service, hints, result) : EAI_NONAME;
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.returned;
    r.changed.notify_all();
    return status;
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), pred);
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  int Returned() {
    std::lock_guard<std::mutex> lock(mutex);
    return returned;
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> lock(mutex);
    return mostAtOnce;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls = returned = mostAtOnce = 0;
    hold = false;
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = on;
    changed.notify_all();
  }
};

// Installs the stand-in resolver for one test; on the way out it lets held
// lookups finish before the seam goes.
class ScopedTestResolver {
 public:
  ScopedTestResolver() : resolver_(TestResolver::Get()) {
    resolver_.Reset();
    SetGetAddrInfoForTesting(&TestResolver::GetAddrInfo);
  }
  ~ScopedTestResolver() {
    resolver_.Hold(false);
    resolver_.WaitFor([&] { return resolver_.returned == resolver_.calls; });
    SetGetAddrInfoForTesting(nullptr);
  }
  TestResolver* operator->() { return &resolver_; }

 private:
  TestResolver& resolver_;
};

}  // namespace corvane::testing
