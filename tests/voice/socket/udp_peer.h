#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"

namespace corvane::testing {

// A plain loopback UDP socket that plays the server in tests.
class UdpPeer {
 public:
  explicit UdpPeer(int family = AF_INET) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    int on = 1;
    ::setsockopt(fd_, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                 family == AF_INET ? IP_RECVTOS : IPV6_RECVTCLASS, &on, sizeof(on));
    local_len_ = sizeof(local_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
  }
  ~UdpPeer() { ::close(fd_); }

  uint16_t Port() const {
    return ntohs(family_ == AF_INET ? reinterpret_cast<const sockaddr_in*>(&local_)->sin_port
                                    : reinterpret_cast<const sockaddr_in6*>(&local_)->sin6_port);
  }
  std::string Host() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }
  void SendTo(const std::vector<uint8_t>& bytes, const UdpPeer& to) { SendTo(bytes, to.local_, to.local_len_); }

  struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    socklen_t fromLen;
    int tos;
  };

  // Waits up to `timeoutMs` for one datagram. One reader at a time: the
  // largest datagram's room is the peer's own, so a datagram costs its
  // length, not 64 KiB.
  std::optional<Datagram> Receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram d;
    d.fromLen = sizeof(d.from);
    char control[256];
    iovec iov{room_.get(), kRoom};
    msghdr msg{};
    msg.msg_name = &d.from;
    msg.msg_namelen = d.fromLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    d.fromLen = msg.msg_namelen;
    d.bytes.assign(room_.get(), room_.get() + n);
    d.tos = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ) {
        d.tos = *reinterpret_cast<uint8_t*>(CMSG_DATA(c));
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int v;
        std::memcpy(&v, CMSG_DATA(c), sizeof(v));
        d.tos = v;
      }
    }
    return d;
  }

  void SendTo(const std::vector<uint8_t>& bytes, const sockaddr_storage& to, socklen_t len) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
  }
  void SendTo(const std::vector<uint8_t>& bytes, const Datagram& to) { SendTo(bytes, to.from, to.fromLen); }

  // The next datagram for which `want` holds, within 3 s: pings and retries
  // keep coming, so the wait is bounded by a deadline, not by silence.
  template <typename Pred>
  std::optional<Datagram> ReceiveWhere(Pred want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      auto datagram = Receive(100);
      if (datagram && want(*datagram)) return datagram;
    }
    return std::nullopt;
  }

  // Plays the server's side of IP discovery: answers the next request with
  // its own ssrc and the given external address. Returns the request (whose
  // sender is the client), or nothing when none came.
  std::optional<Datagram> AnswerDiscovery(const std::string& address = "192.0.2.1", uint16_t port = 4000) {
    auto request = ReceiveWhere([](const Datagram& d) {
      return GetIpDiscoveryType(d.bytes.data(), d.bytes.size()) == kIpDiscoveryRequestType;
    });
    if (!request) return std::nullopt;
    std::vector<uint8_t> response(kIpDiscoveryPacketLength);
    WriteIpDiscoveryResponse(response.data(), GetIpDiscoverySsrc(request->bytes.data()), address, port);
    SendTo(response, *request);
    return request;
  }

 private:
  static constexpr size_t kRoom = 65536;
  int family_;
  int fd_;
  std::unique_ptr<uint8_t[]> room_ = std::make_unique_for_overwrite<uint8_t[]>(kRoom);
  sockaddr_storage local_{};
  socklen_t local_len_;
};

}  // namespace corvane::testing
