/*
 * Forwards UDP between one client and the relay on loopback, shaping each direction with its own
 * Direction. The client's datagrams go up through a socket that faces the relay, and the relay's
 * replies come down to the last address the client sent from. Start binds both sockets and runs
 * Run on a thread, which loops until the destructor sets stop_: it releases what each queue has
 * due, polls until the next departure (at most 10 ms), then drains both sockets into the queues.
 * Losses and queue overflows in both directions count into dropped_.
 */
#include "tests/e2e/link_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <vector>

#include "tests/e2e/call_client.h"

namespace corvane::e2e {
namespace {

int BoundLoopbackSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  // The zeroed address carries port 0, so the kernel picks a free port, and getsockname reads it
  // back into *port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // A 4 MiB receive buffer is asked for so that bursts wait in the kernel while the loop sleeps in
  // poll; if the request is refused, that is ignored.
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// One direction of the link: loss, then a queue that drains at the rate.
class Direction {
 public:
  Direction(const LinkShape& shape, uint64_t seed) : shape_(shape), random_(seed) {}

  // False when the datagram is lost or finds the queue full.
  bool Take(const uint8_t* data, size_t length, int64_t nowUs) {
    // Loss is drawn before queueing, so a lost datagram takes no link time.
    if (std::bernoulli_distribution(shape_.lossPercent / 100.0)(random_))
      return false;
    int64_t departUs = nowUs;
    if (shape_.rateBps > 0) {
      const int64_t freeUs = std::max(nowUs, busyUntilUs_);
      // The wait before this datagram may start is what the queue holds, measured in time; past
      // queueMs the datagram is dropped, as at a full buffer.
      if (freeUs - nowUs > shape_.queueMs * 1000)
        return false;
      // Each datagram holds the link for its bits at the rate: 1000 bytes at 800000 bps take 8000
      // * 1'000'000 / 800000 = 10000 us, so the default 200 ms queue holds about 20 of them.
      busyUntilUs_ = freeUs + static_cast<int64_t>(length) * 8 * 1'000'000 / shape_.rateBps;
      departUs = busyUntilUs_;
    }
    queue_.push_back({std::vector<uint8_t>(data, data + length), departUs});
    return true;
  }

  // Sends what is due; the microseconds until the next is, or -1.
  int64_t Release(int fd, const sockaddr* to, socklen_t toLength, int64_t nowUs) {
    while (!queue_.empty() && queue_.front().departUs <= nowUs) {
      const auto& front = queue_.front().datagram;
      // Before any client has sent, due datagrams are popped and never sent.
      if (to)
        sendto(fd, front.data(), front.size(), 0, to, toLength);
      queue_.pop_front();
    }
    return queue_.empty() ? -1 : queue_.front().departUs - nowUs;
  }

 private:
  struct Waiting {
    std::vector<uint8_t> datagram;
    int64_t departUs;
  };
  const LinkShape shape_;
  std::mt19937_64 random_;
  int64_t busyUntilUs_ = 0;
  std::deque<Waiting> queue_;
};

}  // namespace

LinkProxy::LinkProxy(uint16_t relayPort, LinkShape down, LinkShape up, uint64_t seed)
    : relayPort_(relayPort), down_(down), up_(up), seed_(seed) {}

LinkProxy::~LinkProxy() {
  // stop_ is set and the thread joined before the descriptors close, since Run uses both until it
  // exits.
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  if (clientFd_ >= 0)
    close(clientFd_);
  if (relayFd_ >= 0)
    close(relayFd_);
}

bool LinkProxy::Start(std::string* error) {
  uint16_t unused = 0;
  clientFd_ = BoundLoopbackSocket(&clientPort_);
  relayFd_ = BoundLoopbackSocket(&unused);
  if (clientFd_ < 0 || relayFd_ < 0) {
    *error = "the link proxy could not bind its sockets on loopback";
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void LinkProxy::Run() {
  // Different seeds give the two directions independent loss draws.
  Direction down(down_, seed_), up(up_, seed_ + 1);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort_);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in client{};
  bool clientKnown = false;
  // recvfrom and recv cut a datagram longer than this buffer to 2048 bytes.
  uint8_t buffer[2048];
  while (!stop_) {
    const int64_t nowUs = SteadyMicros();
    const int64_t downNextUs = down.Release(clientFd_,
                                            clientKnown ? reinterpret_cast<sockaddr*>(&client) : nullptr,
                                            sizeof(client), nowUs);
    const int64_t upNextUs = up.Release(relayFd_, reinterpret_cast<sockaddr*>(&relay), sizeof(relay), nowUs);
    int64_t waitUs = 10'000;
    for (int64_t next : {downNextUs, upNextUs}) {
      if (next >= 0)
        waitUs = std::min(waitUs, next);
    }
    pollfd fds[2] = {{clientFd_, POLLIN, 0}, {relayFd_, POLLIN, 0}};
    // The wait rounds up to whole milliseconds, so poll does not wake just before a departure and
    // spin.
    poll(fds, 2, static_cast<int>((waitUs + 999) / 1000));
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t got = recvfrom(clientFd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
      if (got <= 0)
        break;
      // Replies go to whichever address sent last.
      client = from;
      clientKnown = true;
      if (!up.Take(buffer, static_cast<size_t>(got), SteadyMicros()))
        ++dropped_;
    }
    for (;;) {
      const ssize_t got = recv(relayFd_, buffer, sizeof(buffer), 0);
      if (got <= 0)
        break;
      if (!down.Take(buffer, static_cast<size_t>(got), SteadyMicros()))
        ++dropped_;
    }
  }
}

}  // namespace corvane::e2e
