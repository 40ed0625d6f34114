#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// Reported with every IP-discovery attempt.
enum class ConnectionAttemptResult : int {
  kFirstAttempt = 0,
  kRetry = 1,
};

// Outcome of one connection attempt sequence.
struct ConnectionInfo {
  bool success = false;
  std::string protocol;  // "udp" on success
  std::string address;   // external address seen by the server
  uint16_t port = 0;     // external port
};

}  // namespace corvane
