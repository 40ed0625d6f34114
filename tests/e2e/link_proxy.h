#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// One client's last mile to the relay, on loopback: a UDP hop that can lose
// datagrams at random and hold a direction to a rate behind a bounded
// queue, as a lossy or slow link does. The client talks to port() as it
// would to the relay.
namespace corvane::e2e {

struct LinkShape {
  double lossPercent = 0;
  // 0: as fast as loopback.
  int64_t rateBps = 0;
  // What waits for the link at most, in time at its rate; more is dropped.
  int64_t queueMs = 200;
};

class LinkProxy {
 public:
  LinkProxy(uint16_t relayPort, LinkShape down, LinkShape up, uint64_t seed = 1);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  bool Start(std::string* error);
  uint16_t port() const { return clientPort_; }
  // Datagrams lost or dropped at a full queue, both ways.
  uint64_t Dropped() const { return dropped_; }

 private:
  void Run();

  const uint16_t relayPort_;
  const LinkShape down_, up_;
  const uint64_t seed_;
  int clientFd_ = -1;
  int relayFd_ = -1;
  uint16_t clientPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace corvane::e2e
