/*
 * Builds byte-exact inputs for the voice server tests: a key of ascending bytes, a discovery
 * request, an RTP packet with a fixed header, and Seal, which encrypts a packet in place with a
 * PacketCrypter. Client sends these to the server's loopback port and waits at most kWaitMs for
 * each reply. WaitForReport covers datagrams the server takes in without answering, by polling
 * Report() until a predicate holds.
 */
#pragma once

// Pieces the voice server's tests share: keys, packets, a loopback UDP
// client with bounded receives, and a bounded wait on the report.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "native/encryption/packet_crypter.h"
#include "native/transport/packets.h"
#include "tools/voice_server/lib/voice_server.h"

namespace corvane::tools::testing {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, kPacketKeyLength>;

// Every wait in these tests is bounded by this.
constexpr int kWaitMs = 5000;

// Byte i is 0xA0 + i, so every byte differs and a shifted or truncated key fails to decrypt.
inline Key TestKey() {
  Key key;
  for (size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

// A 74-byte request: byte 1 is 1, bytes 2 and 3 hold 70 (the 74 bytes less this 4-byte header),
// and bytes 4 to 7 hold the SSRC big-endian. For example, 0x01020304 becomes 01 02 03 04.
// Everything else is zero.
inline Bytes DiscoveryRequest(uint32_t ssrc) {
  Bytes request(74, 0);
  request[1] = 1;
  request[3] = 70;
  request[4] = static_cast<uint8_t>(ssrc >> 24);
  request[5] = static_cast<uint8_t>(ssrc >> 16);
  request[6] = static_cast<uint8_t>(ssrc >> 8);
  request[7] = static_cast<uint8_t>(ssrc);
  return request;
}

// A fixed 12-byte header with payload type 0x78 and sequence 7, with the SSRC big-endian in bytes
// 8 to 11. The payload is copied in after byte 12.
inline Bytes Rtp(uint32_t ssrc, Bytes payload) {
  Bytes packet = {0x80, 0x78, 0x00, 0x07, 0, 0, 0x01, 0xE0, static_cast<uint8_t>(ssrc >> 24),
                  static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                  static_cast<uint8_t>(ssrc)};
  packet.resize(12 + payload.size());
  std::copy(payload.begin(), payload.end(), packet.begin() + 12);
  return packet;
}

// Grows the buffer to the size GetOverhead gives for the current length, encrypts in place
// (Encrypt updates length), then trims to the sealed size. A failed Encrypt records a test failure
// but still returns the buffer.
inline Bytes Seal(PacketCrypter& crypter, Bytes packet) {
  size_t length = packet.size();
  packet.resize(crypter.GetOverhead(length));
  EXPECT_TRUE(crypter.Encrypt(packet.data(), &length, packet.size()));
  packet.resize(length);
  return packet;
}

// A loopback UDP client with bounded receives.
class Client {
 public:
  // The socket is never bound, so the kernel assigns a local port on the first sendto. LocalPort
  // is therefore only meaningful after the first SendTo.
  explicit Client(int family) : family_(family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
  }
  ~Client() { close(fd_); }

  void SendTo(uint16_t port, const Bytes& data) {
    sockaddr_storage address{};
    socklen_t length;
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    }
    // Any short or failed send fails the test. ASSERT_EQ returns only from SendTo, not from the
    // calling test.
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(data.size()));
  }

  // The next datagram and the port it came from, or nothing within kWaitMs.
  std::optional<Bytes> Receive(uint16_t* fromPort = nullptr) {
    pollfd pfd{fd_, POLLIN, 0};
    // Only exactly one ready descriptor counts. A timeout or a poll error both return nothing.
    if (poll(&pfd, 1, kWaitMs) != 1)
      return std::nullopt;
    // Replies longer than 2048 bytes would be truncated to this buffer.
    Bytes data(2048);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
    if (n < 0)
      return std::nullopt;
    data.resize(static_cast<size_t>(n));
    // The sender's port is read from whichever family the reply came in on, so secondPort can be
    // compared with it.
    if (fromPort != nullptr) {
      *fromPort = from.ss_family == AF_INET
                      ? ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
    }
    return data;
  }

  uint16_t LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // The return value is not checked; if getsockname fails, address stays zeroed and the result
    // reads as port 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }

  int fd() const { return fd_; }

 private:
  int family_;
  int fd_;
};


// Waits (bounded) until the report satisfies the predicate.
inline bool WaitForReport(const VoiceServer& server, const std::function<bool(const Json::Value&)>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // The predicate runs before the first sleep, so a report that already matches returns at once.
    if (done(server.Report()))
      return true;
    // Polls every 2 ms until the deadline; returns false if the predicate never held.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace corvane::tools::testing
