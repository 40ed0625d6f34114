/*
 * Runs a loopback-only UDP voice test server on a thread of its own. It echoes 8-byte pings and
 * answers IP discovery requests. In its plain mode it decrypts client RTP and RTCP with one key,
 * logs it and can reflect it back under another ssrc; in relay mode it forwards each member's
 * packets to every other member, resealed for each receiver, optionally with loss, jitter and
 * replayed speakers. Start checks the options, builds the crypters and wipes the keys, binds the
 * sockets and launches Run; Stop wakes Run through an eventfd and joins it. The relay list, delay
 * queue and replay state are used from the run thread without a lock, while stats_ and faults_ are
 * shared under mutex_.
 */
#include "tools/voice_server/lib/voice_server.h"

#include <arpa/inet.h>
#include <jsoncpp/json/writer.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "native/core/log_limit.h"
#include "native/transport/big_endian.h"
#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "rtc_base/logging.h"

namespace corvane::tools {

// A datagram source or destination: the raw socket address plus the number of its bytes that are
// in use.
struct VoiceServer::Peer {
  sockaddr_storage address{};
  socklen_t length = 0;

  bool operator==(const Peer& other) const {
    // Compares only the first `length` bytes, so family, port and address all count, and an IPv4
    // and an IPv6 address never match because their lengths differ.
    return length == other.length && std::memcmp(&address, &other.address, length) == 0;
  }
};

struct VoiceServer::RelayPeer {
  uint32_t ssrc = 0;
  // The sources a peer may send from: the one its discovery request
  // announced (audio), then video and retransmission, as the clients number
  // them (VoiceServer::Owns: unless another member announced them).
  bool Implies(uint32_t source) const { return IsImpliedSource(ssrc, source); }
  // Where datagrams for this member are sent; it moves when a datagram from a new address opens
  // under the member's key (Relay).
  Peer address;
  // Opens what the peer sends; seals what goes to it with the server's own
  // nonce counter.
  PacketCrypter open;
  // Starts as a copy of `open` but gets its own nonce counter from a relay range (AddPeer), so
  // that sealing for this receiver never reuses a nonce that the receiver itself sends with.
  PacketCrypter seal;
  // A datagram from its address opened under its key.
  bool confirmed = false;
  // Both times come from NowUs, so a test clock can age registrations; `heardUs` is refreshed by
  // any datagram from the address, even one that fails to decrypt.
  int64_t registeredUs = 0;
  int64_t heardUs = 0;
};

namespace {

// A datagram longer than this comes back from recvmsg with MSG_TRUNC set and is only counted as
// oversized.
constexpr size_t kReceiveBufferSize = 2048;
// Enough room for the largest packet once sealed in any mode.
constexpr size_t kSendBufferSize = kMaxPacketLength + 64;

// The server seals for a receiver under the receiver's own key (or the
// shared one), which the receiver also sends with, its counter from 0: the
// server's counters start in the upper half, one 2^24 range per receiver, so
// no nonce is used twice under one key.
constexpr size_t kRelayNonceRanges = 128;

// Replay steps sent in one pass of the loop at most, so a server that fell
// behind still reads what arrives between its catch-up bursts.
constexpr int kMaxReplayStepsPerPass = 4;

// Writes the 32-bit range start little-endian into the first four counter bytes. Example: receiver
// index 3 gives 0x83000000, so next = {0x00, 0x00, 0x00, 0x83}. With 128 ranges, index 127 starts
// at 0xFF000000 and its range ends at 0xFFFFFFFF, so the 128 ranges of 2^24 fill exactly the upper
// half.
NonceCounter RelayNonceStart(size_t receiverIndex) {
  NonceCounter counter;
  const uint32_t start = 0x80000000u + (static_cast<uint32_t>(receiverIndex) << 24);
  for (int i = 0; i < 4; ++i)
    counter.next[i] = static_cast<uint8_t>(start >> (8 * i));
  return counter;
}

// Any family other than AF_INET is read as IPv6; the result is "address:port" with the port in
// host order.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// JSON object keys must be strings, so each ssrc becomes its decimal text.
Json::Value CountsBySsrc(const std::map<uint32_t, uint64_t>& counts) {
  Json::Value json(Json::objectValue);
  for (const auto& [ssrc, count] : counts)
    json[std::to_string(ssrc)] = Json::UInt64(count);
  return json;
}

// Zeroes the bytes before clearing, so the key does not stay behind in the vector's released
// storage.
void WipeKey(std::vector<uint8_t>& key) {
  if (!key.empty())
    sodium_memzero(key.data(), key.size());
  key.clear();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads errno at call time, so it must be called right after the failing call and before anything
// else can change errno.
std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Parses a loopback address; anything else is refused.
bool ParseLoopback(const std::string& host, sockaddr_storage* address, socklen_t* length,
                   int* family) {
  // Both casts view the same storage, which the caller has zero-filled. Only the address is set
  // here; the port is written later by Start.
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    // Any 127.x.x.x address passes, not only 127.0.0.1.
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
      return false;
    v4->sin_family = AF_INET;
    *length = sizeof(sockaddr_in);
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
      return false;
    v6->sin6_family = AF_INET6;
    *length = sizeof(sockaddr_in6);
    *family = AF_INET6;
    return true;
  }
  return false;
}

// Reads back the port the kernel chose, which matters when port 0 was asked for; a failed lookup
// yields 0.
uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

int BindUdp(const sockaddr_storage& address, socklen_t length, std::string* error) {
  // Non-blocking so the receive loop can drain the queue with MSG_DONTWAIT and stop when it is
  // empty; on a bind failure the socket is closed and -1 returned.
  int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    *error = "cannot bind " + AddressText(address) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Accepts either hex text, trimmed of surrounding whitespace, whose length is exactly twice the
// key length, or a raw file of exactly the key length. Example: 64 hex digits followed by a
// newline trims to first 0 and last 63, a span of 64, and decodes to 32 bytes.
bool LoadKeyFile(const std::string& path, std::vector<uint8_t>* key, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read key file " + path;
    return false;
  }
  // A key file is tiny; read one byte more than the largest valid one.
  std::string content(200, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(file.gcount()));

  bool ok = false;
  auto first = content.find_first_not_of(" \t\r\n");
  auto last = content.find_last_not_of(" \t\r\n");
  // If `first` is npos the file is only whitespace, so `last` is also npos and the length test is
  // skipped.
  if (first != std::string::npos && last - first + 1 == 2 * kPacketKeyLength) {
    key->assign(kPacketKeyLength, 0);
    ok = true;
    for (size_t i = 0; i < kPacketKeyLength && ok; ++i) {
      int high = HexDigit(content[first + 2 * i]);
      int low = HexDigit(content[first + 2 * i + 1]);
      // One bad digit ends the loop with ok false, and the raw-bytes reading below is then tried
      // on the untrimmed content.
      ok = high >= 0 && low >= 0;
      (*key)[i] = static_cast<uint8_t>(high << 4 | low);
    }
  }
  if (!ok && content.size() == kPacketKeyLength) {
    key->assign(content.begin(), content.end());
    ok = true;
  }
  // Whatever was read is wiped in every case; on failure the partly decoded key is wiped and
  // cleared as well.
  sodium_memzero(content.data(), content.size());
  if (!ok) {
    if (!key->empty())
      sodium_memzero(key->data(), key->size());
    key->clear();
    *error = "key file " + path + " must hold 64 hexadecimal digits or 32 bytes";
  }
  return ok;
}

VoiceServer::VoiceServer(VoiceServerOptions options)
    : options_(std::move(options)),
      injector_(options_.lossPercent, options_.jitterMs, options_.seed),
      faults_(options_.faults) {}

// Stop comes first so the run thread is joined before the keys are wiped. If Start failed before
// reaching the crypters, the option keys are still present and are wiped here.
VoiceServer::~VoiceServer() {
  Stop();
  WipeKey(options_.key);
  for (auto& [ssrc, key] : options_.peerKeys)
    WipeKey(key);
}

bool VoiceServer::Start(std::string* error) {
  // One run per server: the key is wiped once the crypters hold it.
  if (started_) {
    *error = "a voice server starts only once";
    return false;
  }
  // Set before any check, so even a Start that fails cannot be called again.
  started_ = true;
  Peer local;
  if (!ParseLoopback(options_.host, &local.address, &local.length, &family_)) {
    *error = "refused host " + options_.host + ": only loopback addresses are served";
    return false;
  }
  // The checks run before any socket is opened, so a refused option leaves nothing to close.
  if (options_.durationMs < 1 || options_.durationMs > kMaxVoiceServerDurationMs) {
    *error = "duration must be 1 to " + std::to_string(kMaxVoiceServerDurationMs) + " ms";
    return false;
  }
  if (options_.faults.answerFromRequest < 1) {
    *error = "answer-from must be at least 1";
    return false;
  }
  if (!(options_.lossPercent >= 0.0 && options_.lossPercent <= 100.0)) {
    *error = "loss must be 0 to 100 percent";
    return false;
  }
  if (options_.jitterMs < 0 || options_.jitterMs > kMaxRelayJitterMs) {
    *error = "jitter must be 0 to " + std::to_string(kMaxRelayJitterMs) + " ms";
    return false;
  }
  if (options_.capturePackets > kMaxCapturedPackets) {
    *error = "capture at most " + std::to_string(kMaxCapturedPackets) + " packets per source";
    return false;
  }
  if (!options_.peerKeys.empty() && !options_.relay) {
    *error = "per-peer keys need relay mode";
    return false;
  }
  // Summed in 64 bits so that two large int counts cannot overflow before the range check.
  const int64_t replaySenders = int64_t{options_.replaySenders} + options_.replaySilentSenders;
  if (options_.replaySenders < 0 || options_.replaySilentSenders < 0 ||
      replaySenders > kMaxReplaySenders) {
    *error = "replay senders must be 0 to " + std::to_string(kMaxReplaySenders) + " in all";
    return false;
  }
  if (replaySenders > 0 && !options_.relay) {
    *error = "replay needs relay mode";
    return false;
  }
  // The last replay ssrc is base + senders - 1, which must not pass UINT32_MAX. Example: 3 senders
  // allow a base of at most 4294967293.
  if (replaySenders > 0 &&
      (options_.replayBaseSsrc == 0 || options_.replayBaseSsrc > UINT32_MAX - (replaySenders - 1))) {
    *error = "replay ssrcs must lie within 1 to 4294967295";
    return false;
  }
  // Only toned senders need the encoded frames; a replay of silent senders alone skips Make.
  if (options_.replaySenders > 0 && !replay_.Make(error))
    return false;
  // A relay whose peers all have their own keys needs no shared one.
  const bool sharedKey = !options_.key.empty() || options_.peerKeys.empty();
  // With no mode and no keys this block is skipped and the crypters keep their default state.
  if (!options_.mode.empty() || !options_.key.empty() || !options_.peerKeys.empty()) {
    int mode = EncryptionModeFromString(options_.mode);
    if (mode == kEncryptionNone) {
      *error = "unknown mode: " + options_.mode;
      return false;
    }
    if (sharedKey && options_.key.size() != kPacketKeyLength) {
      *error = "expected 32 byte key, received " + std::to_string(options_.key.size()) + " bytes";
      return false;
    }
    for (const auto& [ssrc, key] : options_.peerKeys) {
      if (key.size() != kPacketKeyLength) {
        *error = "expected 32 byte key for peer " + std::to_string(ssrc) + ", received " +
                 std::to_string(key.size()) + " bytes";
        return false;
      }
    }
    // Each per-peer crypter is built before its key copy in the options is wiped; AddPeer later
    // copies these crypters into members.
    for (auto& [ssrc, key] : options_.peerKeys) {
      peerCrypters_.emplace(ssrc, PacketCrypter(mode, std::span<const uint8_t, kPacketKeyLength>(
                                                          key.data(), kPacketKeyLength)));
      WipeKey(key);
    }
    // The wrong-key crypter uses the shared key with every byte inverted, so packets that Reflect
    // seals with it under the wrongKey fault fail to open at the client.
    if (sharedKey) {
      uint8_t otherKey[kPacketKeyLength];
      for (size_t i = 0; i < kPacketKeyLength; ++i)
        otherKey[i] = options_.key[i] ^ 0xFF;
      crypter_ = PacketCrypter(mode, std::span<const uint8_t, kPacketKeyLength>(
                                         options_.key.data(), kPacketKeyLength));
      sharedKey_ = true;
      wrongKeyCrypter_ = PacketCrypter(mode, otherKey);
      sodium_memzero(otherKey, sizeof(otherKey));
    }
    // The crypters hold the keys now.
    WipeKey(options_.key);
  }

  // The host was parsed without a port, so the requested port is written into the matching
  // family's field only now.
  if (family_ == AF_INET)
    reinterpret_cast<sockaddr_in*>(&local.address)->sin_port = htons(options_.port);
  else
    reinterpret_cast<sockaddr_in6*>(&local.address)->sin6_port = htons(options_.port);
  socket_ = BindUdp(local.address, local.length, error);
  if (socket_ < 0)
    return false;
  int on = 1;
  // Asks the kernel to attach each datagram's TOS or traffic class as ancillary data, which Run
  // collects into stats_.typeOfService; a failure here only leaves that list empty.
  if (family_ == AF_INET)
    setsockopt(socket_, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
  else
    setsockopt(socket_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
  port_ = BoundPort(socket_);

  // A second socket on the same host with a kernel-chosen port; SendTo answers from it under the
  // answerFromSecondSocket fault.
  Peer second = local;
  if (family_ == AF_INET)
    reinterpret_cast<sockaddr_in*>(&second.address)->sin_port = 0;
  else
    reinterpret_cast<sockaddr_in6*>(&second.address)->sin6_port = 0;
  secondSocket_ = BindUdp(second.address, second.length, error);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // BindUdp has already filled `error` if the second socket failed. Stop closes whatever did open,
  // and no thread is running yet.
  if (secondSocket_ < 0 || wakeFd_ < 0) {
    if (wakeFd_ < 0)
      *error = Errno("eventfd");
    Stop();
    return false;
  }
  secondPort_ = BoundPort(secondSocket_);

  {
    // running_ is set before the thread starts, so IsRunning and WaitUntilStopped never see a
    // started server as stopped before Run has begun.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Safe to call more than once: the thread is joined only while joinable, and each descriptor is
// reset to -1 after it is closed.
void VoiceServer::Stop() {
  if (thread_.joinable()) {
    // Writing to the eventfd makes it readable, which wakes Run's ppoll and makes it finish with
    // "stop".
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof(one));
    thread_.join();
  }
  for (int* fd : {&socket_, &secondSocket_, &wakeFd_}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

// True if the run ended within the timeout. The predicate also covers a run that had already
// finished before the wait began.
bool VoiceServer::WaitUntilStopped(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stopped_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !running_; });
}

bool VoiceServer::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// Takes effect from the next datagram, because HandleDatagram copies faults_ once for each
// datagram it handles.
void VoiceServer::SetFaults(const VoiceServerFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

// Called only as Run returns, so it records why the run ended and wakes any waiter.
void VoiceServer::Finish(const char* stoppedBy) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_.stoppedBy = stoppedBy;
  running_ = false;
  stopped_.notify_all();
}

void VoiceServer::Run() {
  // Named, so a load test can tell the server's CPU time from its client's.
  pthread_setname_np(pthread_self(), "voice-server");
  // The run deadline uses the steady clock directly, not the NowUs test hook.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.durationMs);
  replayNextUs_ = SteadyMicros();
  uint8_t data[kReceiveBufferSize];
  alignas(cmsghdr) uint8_t control[128];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Finish("duration");
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The remaining time is rounded up by a millisecond, so the poll does not wake just short of
    // the deadline and spin.
    int64_t timeoutUs = (left.count() + 1) * 1000;
    // Releasing delayed datagrams and sending due replay steps both happen before the poll, and
    // each returns how long until it is next needed.
    const int nextDue = ReleaseDelayed();
    if (nextDue >= 0)
      timeoutUs = std::min<int64_t>(timeoutUs, int64_t{nextDue} * 1000);
    const int64_t nextStep = SendReplay();
    if (nextStep >= 0)
      timeoutUs = std::min(timeoutUs, nextStep);
    // Registrations age without traffic too.
    if (!relayPeers_.empty()) {
      ExpirePeers();
      // Caps the wait at one second so that silent and unconfirmed registrations still expire when
      // no datagram arrives.
      timeoutUs = std::min<int64_t>(timeoutUs, 1000000);
    }
    // Microseconds: the replay's 20 ms steps must not drift by a poll's
    // rounding.
    const timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                           static_cast<long>(timeoutUs % 1000000) * 1000};
    int ready = ppoll(fds, 2, &timeout, nullptr);
    // On EINTR the revents stay at their initial zero, so the loop simply goes round again and
    // recomputes its timeouts.
    if (ready < 0 && errno != EINTR)
      return Finish("error");
    if (fds[1].revents != 0)
      return Finish("stop");
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    // Drain what is queued, a bounded batch at a time so the deadline and
    // the stop request are seen under load too.
    for (int batch = 0; batch < 64; ++batch) {
      Peer peer;
      iovec iov{data, sizeof(data)};
      msghdr message{};
      message.msg_name = &peer.address;
      message.msg_namelen = sizeof(peer.address);
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      ssize_t received = recvmsg(socket_, &message, MSG_DONTWAIT);
      if (received < 0)
        break;
      // recvmsg sets msg_namelen to the sender address's real length, which Peer::operator==
      // compares.
      peer.length = message.msg_namelen;
      int tos = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        // IPv4 delivers the TOS as a single byte, while IPv6 delivers the traffic class as an int,
        // so the two are read differently.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1))
          tos = *CMSG_DATA(c);
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int tclass;
          std::memcpy(&tclass, CMSG_DATA(c), sizeof(tclass));
          tos = tclass;
        }
      }
      // A datagram longer than any packet of ours is not looked into.
      const bool oversized = (message.msg_flags & MSG_TRUNC) != 0;
      if (!oversized)
        HandleDatagram(data, static_cast<size_t>(received), peer);
      // Counted once handled, so a reader of the report knows it is done.
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.datagramsReceived;
      stats_.oversizedDatagrams += oversized;
      auto& seen = stats_.typeOfService;
      if (tos >= 0 && std::find(seen.begin(), seen.end(), tos) == seen.end())
        seen.push_back(tos);
    }
  }
}

// Sorts each datagram by shape, in this order: 8-byte pings, IP discovery requests, packets
// without an RTP or RTCP header (ignored), then relay or local decryption.
void VoiceServer::HandleDatagram(uint8_t* data, size_t length, const Peer& peer) {
  VoiceServerFaults faults;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    faults = faults_;
  }
  // In relay mode any datagram from a member's address keeps that member from going silent, and
  // expiry runs on every datagram as well as in the loop.
  if (options_.relay) {
    NoteHeard(peer);
    ExpirePeers();
  }
  if (length == 8) {
    if (!faults.silent) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.pingsEchoed;
      }
      SendTo(data, length, peer, faults);
    }
    return;
  }
  // A request is counted even when it is not answered. Example: with answerFromRequest 3, the
  // first two requests go unanswered and the third and all later ones are answered.
  if (GetIpDiscoveryType(data, length) == 1) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = ++stats_.requestsSeen;
    }
    const bool answer =
        !faults.silent && seen >= static_cast<uint64_t>(std::max(faults.answerFromRequest, 1));
    // Only a peer that was answered knows its address is heard, and only a
    // peer the relay serves is answered.
    if (answer && (!options_.relay || RegisterPeer(GetIpDiscoverySsrc(data), peer)))
      AnswerDiscovery(data, peer, faults);
    return;
  }
  if (GetUnencryptedHeaderLength(data, length) == 0)
    return;
  if (options_.relay)
    return Relay(data, length, peer, faults);
  bool rtp = IsRtp(data, length);
  size_t plainLength = length;
  // Decrypts in place; plainLength becomes the clear length, which is logged and reflected.
  if (!crypter_.Decrypt(data, &plainLength)) {
    uint64_t failures;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failures = ++stats_.decryptionFailures;
    }
    // Usually the client runs another mode or key than the server was given.
    if (ShouldLogOccurrence(failures))
      RTC_LOG(LS_WARNING) << "voice server: decryption failed (" << failures
                          << " so far): does the client use mode " << options_.mode << " and the same key?";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.packetsDecrypted;
    if (rtp && IsSilencePacket(data, plainLength))
      ++stats_.silenceFramesSeen;
    if (rtp)
      LogRtpLocked(data, plainLength);
  }
  if (rtp && options_.reflect && !faults.silent)
    Reflect(data, plainLength, peer, faults);
}

// The caller holds mutex_. Reads header extension 9 as a one-byte speaker value and extension 1 as
// the audio level (its low 7 bits); a field stays at its default when its extension is absent.
void VoiceServer::LogRtpLocked(const uint8_t* packet, size_t length) {
  if (GetRtpHeaderLength(packet, length) == 0)
    return;
  ReceivedRtpPacket entry;
  entry.sequence = GetRtpSequenceNumber(packet, length);
  entry.payloadType = packet[1] & 0x7F;
  entry.size = length;
  entry.silence = IsSilencePacket(packet, length);
  for (RtpExtensionReader reader(FindRtpHeaderExtension(packet, length), packet + length);
       reader.IsValid(); reader.Next()) {
    if (reader.Id() == 9 && reader.Length() == 1)
      entry.speaker = reader.Data()[0];
    else if (reader.Id() == 1 && reader.Length() >= 1)
      entry.audioLevel = reader.Data()[0] & 0x7F;
  }

  const uint32_t ssrc = GetRtpSsrc(packet);
  // A flood of made-up sources must not grow the log without end.
  if (stats_.streams.size() >= kMaxLoggedSources && !stats_.streams.contains(ssrc))
    return;
  StreamLog& log = stats_.streams[ssrc];
  // The comparison wraps in 16 bits, so 65535 followed by 0 is not a break. A repeated or
  // reordered sequence number does count as a break.
  if (log.packets > 0 && static_cast<uint16_t>(log.recent.back().sequence + 1) != entry.sequence)
    ++log.sequenceBreaks;
  ++log.packets;
  log.silenceFrames += entry.silence;
  log.withSpeaker += entry.speaker >= 0;
  log.withAudioLevel += entry.audioLevel >= 0;
  if (std::find(log.payloadTypes.begin(), log.payloadTypes.end(), entry.payloadType) ==
      log.payloadTypes.end())
    log.payloadTypes.push_back(entry.payloadType);
  log.recent.push_back(entry);
  // `recent` keeps only the last kPacketLogLength entries, while the counters above cover the
  // whole run.
  if (log.recent.size() > kPacketLogLength)
    log.recent.pop_front();

  // Captures keep the first capturePackets packets of each source, not the latest ones.
  if (log.captured.size() < options_.capturePackets) {
    size_t payloadStart = GetRtpHeaderLength(packet, length);
    size_t payloadEnd = length;
    // Padding: its length is the last byte.
    if ((packet[0] & 0x20) != 0 && payloadEnd > payloadStart)
      payloadEnd -= std::min<size_t>(packet[length - 1], payloadEnd - payloadStart);
    CapturedRtpPacket captured;
    captured.sequence = entry.sequence;
    captured.timestamp = ReadBe32(packet + 4);
    captured.payloadType = entry.payloadType;
    captured.marker = (packet[1] & 0x80) != 0;
    captured.speaker = entry.speaker;
    captured.audioLevel = entry.audioLevel;
    captured.arrivalUs = SteadyMicros();
    captured.size = length;
    captured.payload.assign(packet + payloadStart, packet + payloadEnd);
    log.captured.push_back(std::move(captured));
  }
}

// Returns a copy made under the lock, so the caller may use it while the run thread keeps logging.
std::vector<CapturedRtpPacket> VoiceServer::CapturedPayloads(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stats_.streams.find(ssrc);
  if (it == stats_.streams.end())
    return {};
  return it->second.captured;
}

// The result decides whether the discovery request is answered, not whether a registration was
// made.
bool VoiceServer::RegisterPeer(uint32_t ssrc, const Peer& peer) {
  // A plaintext request proves nothing: a known ssrc keeps its address
  // until a datagram from the new one opens under its key (Relay). It is
  // answered, as a client that connects again from a new port is served
  // from its first datagram.
  if (std::any_of(relayPeers_.begin(), relayPeers_.end(), [&](const RelayPeer& p) { return p.ssrc == ssrc; }))
    return true;
  // One ssrc per address: the address's earlier registration goes.
  DropPeersAt(peer);
  // With no room, a member on the shared key is still answered while
  // requests nothing confirmed hold places: it registers by its first
  // sealed datagram, once the oldest of them gives way, so a flood of
  // requests cannot keep it out. With every place confirmed it is not.
  if (AddPeer(ssrc, peer) != nullptr)
    return true;
  // A failed AddPeer is still answered when the shared key could name this source and some
  // unconfirmed registration holds a place that it may yet give up.
  return SharedKeyNames(ssrc) &&
         std::any_of(relayPeers_.begin(), relayPeers_.end(), [](const RelayPeer& p) { return !p.confirmed; });
}

// Relies on IsImpliedSource(a, b) meaning that b is one of a's sources. Example: member 100 has
// 100 to 102, so a new 101 is covered and refused with 100 as the result; a new 98 would cover 100
// and is refused too.
std::optional<uint32_t> VoiceServer::OverlappedBy(uint32_t ssrc) const {
  // No two members' sources overlap (a member's are its announced one, + 1
  // and + 2): the relay would take one's media and reports for the other's,
  // whichever came first. A key names its member before it comes: no one
  // is given a source its range covers, nor (without a key of its own) a
  // range that covers it.
  const auto covers = [&](uint32_t other) { return other != ssrc && IsImpliedSource(other, ssrc); };
  const auto overlaps = [&](uint32_t other) {
    return covers(other) || (other != ssrc && IsImpliedSource(ssrc, other));
  };
  // A peer with a key of its own is refused only when a keyed range covers it; one without its own
  // key is also refused when its range would cover a keyed peer.
  const bool ownKey = peerCrypters_.contains(ssrc);
  const auto member = std::find_if(relayPeers_.begin(), relayPeers_.end(),
                                   [&](const RelayPeer& p) { return overlaps(p.ssrc); });
  if (member != relayPeers_.end())
    return member->ssrc;
  const auto keyed = std::find_if(peerCrypters_.begin(), peerCrypters_.end(), [&](const auto& own) {
    return ownKey ? covers(own.first) : overlaps(own.first);
  });
  if (keyed != peerCrypters_.end())
    return keyed->first;
  return std::nullopt;
}

VoiceServer::RelayPeer* VoiceServer::AddPeer(uint32_t ssrc, const Peer& peer) {
  if (const std::optional<uint32_t> other = OverlappedBy(ssrc)) {
    if (ShouldWarnOfPeers())
      RTC_LOG(LS_WARNING) << "voice server: relay peer " << ssrc << " not served: a source of peer " << *other
                          << " (" << peerWarnings_ << " warnings of registrations so far)";
    return nullptr;
  }
  // Places run out either at kMaxRelayPeers members or when every nonce range has been handed out
  // and none has been returned.
  const auto full = [&] {
    return relayPeers_.size() >= kMaxRelayPeers ||
           (freeNonceRanges_.empty() && relayNonceRanges_ >= kRelayNonceRanges);
  };
  if (full()) {
    // A steady stream of plaintext requests would otherwise keep every
    // place taken: the oldest registration nothing confirmed gives way,
    // once it has held its place a while.
    const int64_t heldSinceUs = NowUs() - kUnconfirmedPeerMinHoldMs * int64_t{1000};
    auto oldest = relayPeers_.end();
    for (auto it = relayPeers_.begin(); it != relayPeers_.end(); ++it) {
      if (!it->confirmed && it->registeredUs <= heldSinceUs &&
          (oldest == relayPeers_.end() || it->registeredUs < oldest->registeredUs))
        oldest = it;
    }
    if (oldest != relayPeers_.end()) {
      if (ShouldWarnOfPeers())
        RTC_LOG(LS_WARNING) << "voice server: relay peer " << oldest->ssrc
                            << " let go: nothing under its key, and peer " << ssrc << " asked for its place ("
                            << peerWarnings_ << " warnings of registrations so far)";
      // Its seal counter goes back to the pool at the point where it stopped, so the next member
      // to get that range goes on without repeating a nonce.
      freeNonceRanges_.push_back(oldest->seal.GetNonceCounter());
      relayPeers_.erase(oldest);
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.expiredPeers;
      PublishPeersLocked();
    }
  }
  // Checked again because nothing may have been evictable.
  if (full()) {
    if (ShouldWarnOfPeers())
      RTC_LOG(LS_WARNING) << "voice server: relay peer " << ssrc << " not served: too many peers ("
                          << peerWarnings_ << " warnings of registrations so far)";
    return nullptr;
  }
  RelayPeer added;
  added.ssrc = ssrc;
  added.address = peer;
  auto own = peerCrypters_.find(ssrc);
  // The member opens and seals with its own key if one was given, and with the shared key
  // otherwise.
  added.open = own != peerCrypters_.end() ? own->second : crypter_;
  added.seal = added.open;
  added.registeredUs = added.heardUs = NowUs();
  // A returned range goes on from where its last peer stopped, so no nonce
  // of it is used twice under any key.
  if (!freeNonceRanges_.empty()) {
    added.seal.SetNonceCounter(freeNonceRanges_.back());
    freeNonceRanges_.pop_back();
  } else {
    added.seal.SetNonceCounter(RelayNonceStart(relayNonceRanges_++));
  }
  relayPeers_.push_back(std::move(added));
  PublishPeers();
  // Points into the relayPeers_ vector, so it is valid only until the vector next gains or loses
  // an element.
  return &relayPeers_.back();
}

VoiceServer::RelayPeer* VoiceServer::RegisterByKey(uint8_t* data, size_t* plainLength, uint32_t source,
                                                   const Peer& from) {
  // Only a key given for one member names it: the shared key is every
  // member's. The source may be the member's audio, video or retransmission.
  for (uint32_t back = 0; back <= 2; ++back) {
    const uint32_t ssrc = source - back;
    auto own = peerCrypters_.find(ssrc);
    if (own == peerCrypters_.end() ||
        std::any_of(relayPeers_.begin(), relayPeers_.end(), [&](const RelayPeer& p) { return p.ssrc == ssrc; }))
      continue;
    if (!own->second.Decrypt(data, plainLength))
      continue;
    return AddConfirmedPeer(ssrc, from);
  }
  // A member keyed too late to confirm in time, or one a flood of requests
  // turned out or found with no room.
  if (!SharedKeyNames(source) || !crypter_.Decrypt(data, plainLength))
    return nullptr;
  return AddConfirmedPeer(source, from);
}

bool VoiceServer::SharedKeyNames(uint32_t source) const {
  // The shared key names no one, but a source no member owns, and no key
  // of its own, is the sender's own.
  const bool owned = std::any_of(relayPeers_.begin(), relayPeers_.end(),
                                 [&](const RelayPeer& p) { return p.Implies(source); });
  const bool keyed = std::any_of(peerCrypters_.begin(), peerCrypters_.end(),
                                 [&](const auto& own) { return IsImpliedSource(own.first, source); });
  // All four conditions must hold; without a shared key the shared crypter is never tried.
  return sharedKey_ && !owned && !keyed && !OverlappedBy(source);
}

VoiceServer::RelayPeer* VoiceServer::AddConfirmedPeer(uint32_t ssrc, const Peer& from) {
  RelayPeer* added = AddPeer(ssrc, from);
  if (added == nullptr)
    return nullptr;
  // A registration made from a datagram that opened under a key needs no further proof, so it is
  // confirmed at once and is not subject to the unconfirmed hold.
  added->confirmed = true;
  if (ShouldWarnOfPeers())
    RTC_LOG(LS_WARNING) << "voice server: relay peer " << ssrc << " registered again by a datagram under its key ("
                        << peerWarnings_ << " warnings of registrations so far)";
  return added;
}

bool VoiceServer::ShouldWarnOfPeers() {
  // The count rises on every call, logged or not, so each logged warning shows the full number so
  // far.
  return ShouldLogOccurrence(++peerWarnings_);
}

void VoiceServer::DropPeersAt(const Peer& address) {
  std::erase_if(relayPeers_, [&](const RelayPeer& p) {
    if (!(p.address == address))
      return false;
    // Every dropped registration returns its nonce range to the pool.
    freeNonceRanges_.push_back(p.seal.GetNonceCounter());
    return true;
  });
}

void VoiceServer::NoteHeard(const Peer& address) {
  for (RelayPeer& p : relayPeers_) {
    // Every registration at the address is refreshed, not only the first match.
    if (p.address == address)
      p.heardUs = NowUs();
  }
}

void VoiceServer::ExpirePeers() {
  const int64_t now = NowUs();
  const size_t before = relayPeers_.size();
  std::erase_if(relayPeers_, [&](const RelayPeer& p) {
    // A registration goes when nothing under its key has come within kUnconfirmedPeerHoldMs of
    // registering, or when its address has sent nothing for kSilentPeerDropMs, whichever comes
    // first.
    const bool unconfirmed = !p.confirmed && now - p.registeredUs >= kUnconfirmedPeerHoldMs * int64_t{1000};
    const bool silent = now - p.heardUs >= kSilentPeerDropMs * int64_t{1000};
    if (!unconfirmed && !silent)
      return false;
    if (ShouldWarnOfPeers())
      RTC_LOG(LS_WARNING) << "voice server: relay peer " << p.ssrc << " let go: "
                          << (silent ? "its address fell silent" : "nothing under its key") << " ("
                          << peerWarnings_ << " warnings of registrations so far)";
    freeNonceRanges_.push_back(p.seal.GetNonceCounter());
    return true;
  });
  if (relayPeers_.size() == before)
    return;
  // One step for the report: a reader never sees the count without the
  // list that goes with it.
  std::lock_guard<std::mutex> lock(mutex_);
  stats_.expiredPeers += before - relayPeers_.size();
  PublishPeersLocked();
}

int64_t VoiceServer::NowUs() const {
  // Registration ages use this clock so tests can move it; the delay queue and the replay keep the
  // steady clock.
  return options_.clockUs ? options_.clockUs() : SteadyMicros();
}

void VoiceServer::PublishPeers() {
  std::lock_guard<std::mutex> lock(mutex_);
  PublishPeersLocked();
}

// Replaces the published ssrc-to-address map with the current list; the caller holds mutex_.
// Report reads this copy rather than relayPeers_.
void VoiceServer::PublishPeersLocked() {
  stats_.peers.clear();
  for (const RelayPeer& p : relayPeers_)
    stats_.peers[p.ssrc] = AddressText(p.address.address);
}

bool VoiceServer::Owns(const RelayPeer& peer, uint32_t source) const {
  if (!peer.Implies(source))
    return false;
  // A source is the member's whose announced source is nearest below it:
  // one member's video number may be another's announced audio.
  return std::none_of(relayPeers_.begin(), relayPeers_.end(), [&](const RelayPeer& other) {
    // Unsigned differences choose the nearest member at or below the source; a member whose
    // difference is strictly smaller takes the source. Example: if members 100 and 101 both
    // implied 102, the differences are 2 and 1, so 102 goes to 101.
    return other.Implies(source) && source - other.ssrc < source - peer.ssrc;
  });
}

void VoiceServer::Relay(uint8_t* data, size_t length, const Peer& from,
                        const VoiceServerFaults& faults) {
  auto sender = std::find_if(relayPeers_.begin(), relayPeers_.end(),
                             [&](const RelayPeer& p) { return p.address == from; });
  const bool rtp = IsRtp(data, length);
  size_t plainLength = length;
  if (sender == relayPeers_.end()) {
    // A peer that connected again from a new address: its registration
    // moves once a datagram from there opens under its key.
    const uint32_t source = rtp ? GetRtpSsrc(data) : GetRtcpSenderSsrc(data, length);
    auto owner = std::find_if(relayPeers_.begin(), relayPeers_.end(), [&](const RelayPeer& p) {
      return Owns(p, source) && p.open.Decrypt(data, &plainLength);
    });
    if (owner != relayPeers_.end()) {
      const uint32_t moved = owner->ssrc;
      // Any other registration at the new address goes first. Erasing may shift the vector, so the
      // moved member is found again by ssrc rather than through `owner`.
      DropPeersAt(from);
      sender = std::find_if(relayPeers_.begin(), relayPeers_.end(),
                            [&](const RelayPeer& p) { return p.ssrc == moved; });
      sender->address = from;
      sender->confirmed = true;
      sender->heardUs = NowUs();
      PublishPeers();
    } else if (RelayPeer* again = RegisterByKey(data, &plainLength, source, from)) {
      // A member let go before it was keyed: its key proves it.
      sender = relayPeers_.begin() + (again - relayPeers_.data());
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.unknownPeerDrops;
      return;
    }
  } else if (sender->open.Decrypt(data, &plainLength)) {
    sender->confirmed = true;
  } else {
    uint64_t failures;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failures = ++stats_.decryptionFailures;
    }
    if (ShouldLogOccurrence(failures))
      RTC_LOG(LS_WARNING) << "voice server: relay could not decrypt a datagram of peer "
                          << sender->ssrc << " (" << failures << " so far): wrong key?";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked after decryption, since a forwarded packet is copied into buffers of
    // kSendBufferSize, which leaves room for sealing only up to kMaxPacketLength.
    if (plainLength > kMaxPacketLength) {
      ++stats_.oversizedDatagrams;
      return;
    }
    ++stats_.packetsDecrypted;
    if (rtp && IsSilencePacket(data, plainLength))
      ++stats_.silenceFramesSeen;
    if (rtp)
      LogRtpLocked(data, plainLength);
  }
  // A peer speaks only for itself: media under another's source would be
  // taken as that participant's.
  const bool own = rtp ? Owns(*sender, GetRtpSsrc(data))
                       : AllRtcpSendersKnown(data, plainLength,
                                             [&](uint32_t source) { return Owns(*sender, source); });
  if (!own) {
    uint64_t drops;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drops = ++stats_.foreignSourceDrops;
    }
    if (ShouldLogOccurrence(drops))
      RTC_LOG(LS_WARNING) << "voice server: relay dropped a datagram of peer " << sender->ssrc
                          << " under a source it does not own (" << drops << " so far)";
    return;
  }
  // The silent and withheld-source faults drop only after the packet has been counted and logged,
  // so the report still shows it as received.
  if (faults.silent || (rtp && faults.withheldSource != 0 && GetRtpSsrc(data) == faults.withheldSource))
    return;
  const uint32_t fromSsrc = sender->ssrc;
  const int64_t now = SteadyMicros();
  for (RelayPeer& receiver : relayPeers_) {
    if (receiver.ssrc == fromSsrc)
      continue;
    // The injector decides drop and delay separately for each sender and receiver pair.
    const InjectorDecision decision = injector_.Decide(fromSsrc, receiver.ssrc, rtp);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Direction& direction = stats_.directions[{fromSsrc, receiver.ssrc}];
      // `before` counts drops before the first forward and `since` counts drops after the latest
      // one; a forward resets `since`. Example: drop, drop, forward, drop, forward, drop, drop
      // gives before 2 and since 2.
      if (rtp) {
        Direction::Edges& edges = direction.edgesBySource[GetRtpSsrc(data)];
        if (!decision.drop)
          edges.forwarded = true, edges.since = 0;
        else
          ++(edges.forwarded ? edges.since : edges.before);
      }
      if (decision.drop) {
        ++(rtp ? direction.rtpDropped : direction.rtcpDropped);
        if (rtp)
          ++direction.droppedBySource[GetRtpSsrc(data)];
        continue;
      }
    }
    uint8_t buffer[kSendBufferSize];
    // Each receiver gets its own copy, sealed under its own key and nonce counter.
    std::memcpy(buffer, data, plainLength);
    size_t sealedLength = plainLength;
    if (!receiver.seal.Encrypt(buffer, &sealedLength, sizeof(buffer)))
      continue;
    // holdUntilUs holds back every forward until that time, even when no jitter applies. Packets
    // are sealed before they are queued, so release only sends them.
    const int64_t dueUs = std::max(now + int64_t{decision.delayMs} * 1000, faults.holdUntilUs);
    if (dueUs <= now) {
      SendToPeer(fromSsrc, receiver.ssrc, buffer, sealedLength);
      continue;
    }
    // A full queue refuses the packet, and it is counted as a queue overflow.
    const bool queued = delayed_.Push(dueUs, fromSsrc, receiver.ssrc, buffer, sealedLength);
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued)
      ++stats_.directions[{fromSsrc, receiver.ssrc}].delayed;
    else
      ++stats_.queueOverflows;
  }
}

// Sends every due datagram and returns the milliseconds until the next one, or -1 if the queue is
// empty. Example: the next due in 1500 µs gives (1500 + 999) / 1000 = 2 ms.
int VoiceServer::ReleaseDelayed() {
  if (delayed_.size() == 0)
    return -1;
  std::vector<DelayQueue::Entry> due;
  const int64_t now = SteadyMicros();
  delayed_.PopDue(now, &due);
  for (const DelayQueue::Entry& entry : due) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int64_t& late = stats_.directions[{entry.fromSsrc, entry.toSsrc}].delayedLateUs;
      // Keeps the worst lateness of each direction, measured from the time the datagram was due.
      late = std::max(late, now - entry.dueUs);
    }
    SendToPeer(entry.fromSsrc, entry.toSsrc, entry.data.data(), entry.data.size());
  }
  const int64_t next = delayed_.NextDueUs();
  if (next < 0)
    return -1;
  // Rounded up, so the poll never wakes before the datagram is due.
  return static_cast<int>(std::max<int64_t>(0, (next - SteadyMicros() + 999) / 1000));
}

void VoiceServer::SendToPeer(uint32_t fromSsrc, uint32_t toSsrc, const uint8_t* data,
                             size_t length) {
  // The receiver is looked up by ssrc at send time, so a delayed datagram follows a move and is
  // dropped if the member has gone.
  auto receiver = std::find_if(relayPeers_.begin(), relayPeers_.end(),
                               [&](const RelayPeer& p) { return p.ssrc == toSsrc; });
  // A receiver that connected again since keeps its ssrc: the datagram goes
  // to its current address. One that is gone gets nothing.
  if (receiver == relayPeers_.end())
    return;
  // Counted first: a reader that sees a datagram arrive finds it counted.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Direction& direction = stats_.directions[{fromSsrc, toSsrc}];
    if (IsRtp(data, length)) {
      ++direction.rtpForwarded;
      ++direction.forwardedBySource[GetRtpSsrc(data)];
    } else {
      ++direction.rtcpForwarded;
    }
  }
  sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&receiver->address.address),
         receiver->address.length);
}

// Returns the microseconds until the next step, or -1 with no replay. Example: 100 ms behind means
// five steps are due; four are sent, 0 is returned, and the next pass sends the fifth.
int64_t VoiceServer::SendReplay() {
  if (options_.replaySenders + options_.replaySilentSenders == 0)
    return -1;
  for (int steps = 0; steps < kMaxReplayStepsPerPass && replayNextUs_ <= SteadyMicros(); ++steps) {
    SendReplayStep(replayStep_++);
    // Steps advance from a fixed schedule, not from the send time, so late passes do not shift
    // later steps.
    replayNextUs_ += kReplayPacketIntervalUs;
  }
  return std::max<int64_t>(0, replayNextUs_ - SteadyMicros());
}

void VoiceServer::SendReplayStep(uint64_t step) {
  uint8_t clear[ReplaySequence::kMaxPacketSize];
  uint8_t sealed[kSendBufferSize];
  uint64_t sent = 0;
  // Senders are numbered from replayBaseSsrc; the first replaySenders carry tones and the rest are
  // silent.
  const int senders = options_.replaySenders + options_.replaySilentSenders;
  for (int i = 0; i < senders; ++i) {
    const uint32_t ssrc = options_.replayBaseSsrc + static_cast<uint32_t>(i);
    const size_t length = replay_.WritePacket(ssrc, i >= options_.replaySenders, step, clear);
    for (RelayPeer& receiver : relayPeers_) {
      if (receiver.ssrc == ssrc)
        continue;
      std::memcpy(sealed, clear, length);
      size_t sealedLength = length;
      // Each packet is sealed with the receiver's seal counter, the same one that relayed traffic
      // uses, so replay and relay never share a nonce.
      if (!receiver.seal.Encrypt(sealed, &sealedLength, sizeof(sealed)))
        continue;
      sendto(socket_, sealed, sealedLength, 0,
             reinterpret_cast<const sockaddr*>(&receiver.address.address), receiver.address.length);
      ++sent;
    }
  }
  // One tick is counted per step, whether or not any member received a packet.
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.replayTicks;
  stats_.replayPacketsSent += sent;
}

// Returns a copy of the last kPacketLogLength entries made under the lock.
std::vector<ReceivedRtpPacket> VoiceServer::RecentPackets(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stats_.streams.find(ssrc);
  if (it == stats_.streams.end())
    return {};
  return {it->second.recent.begin(), it->second.recent.end()};
}

void VoiceServer::AnswerDiscovery(const uint8_t* request, const Peer& peer,
                                  const VoiceServerFaults& faults) {
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port;
  if (peer.address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer.address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer.address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  uint32_t ssrc = GetIpDiscoverySsrc(request);
  uint8_t response[kIpDiscoveryPacketLength];
  // The wrongSsrc fault answers with the ssrc plus one, so the client finds a response that does
  // not match its request.
  WriteIpDiscoveryResponse(response, faults.wrongSsrc ? ssrc + 1 : ssrc, text, port);
  if (faults.malformed) {
    size_t textLength = std::strlen(text);
    // The malformed fault fills the rest of the address field with '#', leaving the field without
    // a terminating zero byte.
    std::memset(response + kIpDiscoveryAddressOffset + textLength, '#',
                kIpDiscoveryAddressLength - textLength);
  }
  SendTo(response, sizeof(response), peer, faults);
}

void VoiceServer::Reflect(uint8_t* packet, size_t length, const Peer& peer,
                          const VoiceServerFaults& faults) {
  uint8_t buffer[kSendBufferSize];
  // Clamped so that the copy and the sealing fit in the send buffer.
  size_t plainLength = std::min(length, kMaxPacketLength);
  std::memcpy(buffer, packet, plainLength);
  if (faults.malformed) {
    // X set and 15 CSRCs, then an extension header claiming 0xFFFF words and
    // a silence frame: both sizes point past the end.
    static const uint8_t kTail[] = {0xBE, 0xDE, 0xFF, 0xFF, 0xF8, 0xFF, 0xFE};
    // Keeps the two version bits and replaces the rest of the first byte.
    buffer[0] = static_cast<uint8_t>((buffer[0] & 0xC0) | 0x10 | 0x0F);
    std::memcpy(buffer + kRtpHeaderLength, kTail, sizeof(kTail));
    plainLength = kRtpHeaderLength + sizeof(kTail);
  }
  const uint32_t source = GetRtpSsrc(packet);
  // The reply's ssrc is reflectSsrc if set, and otherwise the source plus one. An entry for the
  // source in reflectSsrcs wins over both.
  uint32_t ssrc = options_.reflectSsrc != 0 ? options_.reflectSsrc : source + 1;
  if (auto mapped = options_.reflectSsrcs.find(source); mapped != options_.reflectSsrcs.end())
    ssrc = mapped->second;
  // Bytes 8 to 11 of an RTP header are the SSRC.
  WriteBe32(buffer + 8, ssrc);
  PacketCrypter& crypter = faults.wrongKey ? wrongKeyCrypter_ : crypter_;
  if (!crypter.Encrypt(buffer, &plainLength, sizeof(buffer)))
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.packetsReflected;
  }
  SendTo(buffer, plainLength, peer, faults);
}

void VoiceServer::SendTo(const uint8_t* data, size_t length, const Peer& peer,
                         const VoiceServerFaults& faults) {
  // Under answerFromSecondSocket the reply comes from another port than the one the client sent
  // to.
  int fd = faults.answerFromSecondSocket ? secondSocket_ : socket_;
  // A loopback datagram that cannot be sent is simply lost, as on a network.
  sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&peer.address), peer.length);
}

// Builds the whole report under one lock, so its counters are consistent with one another.
Json::Value VoiceServer::Report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value report(Json::objectValue);
  report["port"] = port_;
  report["requestsSeen"] = Json::UInt64(stats_.requestsSeen);
  report["pingsEchoed"] = Json::UInt64(stats_.pingsEchoed);
  report["datagramsReceived"] = Json::UInt64(stats_.datagramsReceived);
  report["packetsDecrypted"] = Json::UInt64(stats_.packetsDecrypted);
  report["decryptionFailures"] = Json::UInt64(stats_.decryptionFailures);
  report["silenceFramesSeen"] = Json::UInt64(stats_.silenceFramesSeen);
  report["packetsReflected"] = Json::UInt64(stats_.packetsReflected);
  report["oversizedDatagrams"] = Json::UInt64(stats_.oversizedDatagrams);
  Json::Value tos(Json::arrayValue);
  for (int value : stats_.typeOfService)
    tos.append(value);
  report["typeOfService"] = tos;
  report["stoppedBy"] = stats_.stoppedBy;
  Json::Value streams(Json::objectValue);
  for (const auto& [ssrc, log] : stats_.streams) {
    Json::Value stream(Json::objectValue);
    stream["packets"] = Json::UInt64(log.packets);
    stream["silenceFrames"] = Json::UInt64(log.silenceFrames);
    stream["withSpeaker"] = Json::UInt64(log.withSpeaker);
    stream["withAudioLevel"] = Json::UInt64(log.withAudioLevel);
    stream["sequenceBreaks"] = Json::UInt64(log.sequenceBreaks);
    stream["lastSequence"] = log.recent.empty() ? 0 : log.recent.back().sequence;
    Json::Value types(Json::arrayValue);
    for (int type : log.payloadTypes)
      types.append(type);
    stream["payloadTypes"] = types;
    streams[std::to_string(ssrc)] = stream;
  }
  report["streams"] = streams;
  if (options_.relay) {
    Json::Value relay(Json::objectValue);
    Json::Value peers(Json::objectValue);
    for (const auto& [ssrc, address] : stats_.peers)
      peers[std::to_string(ssrc)] = address;
    relay["peers"] = peers;
    relay["unknownPeerDrops"] = Json::UInt64(stats_.unknownPeerDrops);
    relay["foreignSourceDrops"] = Json::UInt64(stats_.foreignSourceDrops);
    relay["queueOverflows"] = Json::UInt64(stats_.queueOverflows);
    relay["expiredPeers"] = Json::UInt64(stats_.expiredPeers);
    relay["lossPercent"] = options_.lossPercent;
    relay["jitterMs"] = options_.jitterMs;
    relay["seed"] = Json::UInt64(options_.seed);
    Json::Value directions(Json::objectValue);
    for (const auto& [key, d] : stats_.directions) {
      Json::Value direction(Json::objectValue);
      direction["rtpForwarded"] = Json::UInt64(d.rtpForwarded);
      direction["rtcpForwarded"] = Json::UInt64(d.rtcpForwarded);
      direction["rtpDropped"] = Json::UInt64(d.rtpDropped);
      direction["rtcpDropped"] = Json::UInt64(d.rtcpDropped);
      direction["delayed"] = Json::UInt64(d.delayed);
      // The lateness is kept in microseconds and reported in whole milliseconds, truncated.
      direction["delayedLateMs"] = Json::Int64(d.delayedLateUs / 1000);
      direction["forwardedBySource"] = CountsBySsrc(d.forwardedBySource);
      direction["droppedBySource"] = CountsBySsrc(d.droppedBySource);
      Json::Value between(Json::objectValue);
      for (const auto& [source, edges] : d.edgesBySource) {
        const auto dropped = d.droppedBySource.find(source);
        const uint64_t all = dropped == d.droppedBySource.end() ? 0 : dropped->second;
        // Continuing the example at edgesBySource: 5 drops in all, minus 2 before and 2 since,
        // gives 1 dropped between.
        between[std::to_string(source)] = Json::UInt64(all - edges.before - edges.since);
      }
      // Dropped between the first and the last packet forwarded.
      direction["droppedBetweenBySource"] = between;
      directions[std::to_string(key.first) + ">" + std::to_string(key.second)] = direction;
    }
    relay["directions"] = directions;
    report["relay"] = relay;
  }
  if (options_.replaySenders + options_.replaySilentSenders > 0) {
    Json::Value replay(Json::objectValue);
    replay["senders"] = options_.replaySenders;
    replay["silentSenders"] = options_.replaySilentSenders;
    replay["baseSsrc"] = options_.replayBaseSsrc;
    replay["ticks"] = Json::UInt64(stats_.replayTicks);
    replay["packetsSent"] = Json::UInt64(stats_.replayPacketsSent);
    report["replay"] = replay;
  }
  return report;
}

// Report is built before the file is opened, so the lock is not held during file I/O.
bool VoiceServer::WriteReport(const std::string& path, std::string* error, const char* stoppedBy) const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  Json::Value report = Report();
  // A reason given by the caller replaces the recorded one, for example when the report is written
  // while the run is still going.
  if (stoppedBy) report["stoppedBy"] = stoppedBy;
  std::ofstream file(path, std::ios::trunc);
  file << Json::writeString(builder, report) << "\n";
  file.close();
  // Checked after close, so a failure that shows up only when the data is flushed is also
  // reported.
  if (!file) {
    *error = "cannot write report " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace corvane::tools
