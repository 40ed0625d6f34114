// The voice server's side of one connection, played over loopback against a
// real SocketClient: IP discovery (response fields, foreign ssrcs, attempts
// that run out), pings (echoed, forged, late, stale) and datagrams sealed
// under a fixed test key, so the receive path runs past authentication. Each
// sealed datagram is also opened in place in every mode and read by every
// reader that sees received datagrams.
//
// Input: a setup byte (bits 0-1 the mode, 2-3 the retries, 4-5 the pings,
// 6 marking off, 7 IPv6), then operations: a byte whose low nibble picks the
// operation (Op) and whose high nibble is its argument, and the bytes the
// operation reads. Properties: the attempt ends on the first response while
// connecting, with its fields, and only on our ssrc; once it has ended every
// datagram from the server that authenticates is handed on unchanged, in
// order, with its type and ssrc, and every other one is counted as a
// decryption failure; pings report a round trip within the time the input
// moved the clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "native/encryption/packet_crypter.h"
#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "native/uv/threaded_event_loop.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/webrtc_manual_clock.h"
#include "tests/voice/socket/udp_peer.h"
#include "voice/socket/socket_client.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

const uint8_t kKeys[2][kPacketKeyLength] = {
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
    {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
     16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};

// Datagrams one input sends at most: far below what the client's socket
// buffers hold, so loopback loses none.
constexpr int kMaxDatagrams = 48;
// Real time the input may spend waiting for timers, in all.
constexpr int kWaitBudgetMs = 20;
// Waits for what must come: only a fault reaches them.
constexpr auto kMustCome = 5s;
// Datagrams from the client one Pump reads at most.
constexpr int kPumpReads = 256;

enum Op : uint8_t {
  kSealed,     // 2-byte length, plaintext: sealed in the client's mode and key
  kRaw,        // 2-byte length, bytes as they are (argument bit 0: from another address)
  kResponse,   // IP-discovery response (below)
  kEchoPing,   // the newest ping the client sent, its first byte XORed with the argument
  kPing,       // 8 bytes, as a ping echo
  kWait,       // argument: milliseconds of real time, within the budget
  kAdvance,    // 2-byte count times (argument + 1): milliseconds on the clock
  kReconnect,  // a new attempt with a new ssrc (refused while one runs)
  kRetries,    // 3 signed bytes: base delay, maximum delay, attempts
  kRekey,      // argument bits 0-1 the mode, bit 2 the key
  kSync,       // wait until the client has read everything sent so far
  kOpCount,
};
// kResponse: argument bit 0 set: our ssrc, else 4 bytes of ssrc; then the
// 2-byte port, a byte n and min(n, 64) bytes of the address field.

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Be16() {
    uint16_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void ReadAll(const uint8_t* packet, size_t len) {
  volatile size_t sink = GetUnencryptedHeaderLength(packet, len);
  sink = sink + GetIpDiscoveryType(packet, len);
  if (IsRtcp(packet, len))
    sink = sink + GetRtcpSenderSsrc(packet, len);
  if (IsRtp(packet, len)) {
    sink = sink + GetRtpSsrc(packet) + GetRtpHeaderLength(packet, len);
    sink = sink + GetRtpSequenceNumber(packet, len) + IsSilencePacket(packet, len);
    for (RtpExtensionReader reader(FindRtpHeaderExtension(packet, len), packet + len);
         reader.IsValid(); reader.Next()) {
      sink = sink + reader.Id();
      for (size_t i = 0; i < reader.Length(); ++i)
        sink = sink + reader.Data()[i];
    }
  }
}

std::span<const uint8_t, kPacketKeyLength> Key(int index) {
  return std::span<const uint8_t, kPacketKeyLength>(kKeys[index], kPacketKeyLength);
}

// Seals a copy of the plaintext in every mode and opens it again, in a
// buffer of exactly its length: what the client reads is what was sealed,
// and a flipped bit past the clear header never authenticates.
void RoundTripInEveryMode(const std::vector<uint8_t>& plain, uint8_t flip) {
  const bool readable = IsRtp(plain.data(), plain.size()) || IsRtcp(plain.data(), plain.size());
  for (int mode = kEncryptionXSalsa20Poly1305; mode <= kEncryptionXSalsa20Poly1305Lite; ++mode) {
    PacketCrypter sender(mode, Key(0));
    const PacketCrypter receiver(mode, Key(0));
    std::vector<uint8_t> sealed(plain.size() + kPacketTagLength + kPacketNonceLength);
    std::copy(plain.begin(), plain.end(), sealed.begin());
    size_t length = plain.size();
    const bool wasSealed = sender.Encrypt(sealed.data(), &length, sealed.size());
    FUZZ_CHECK(wasSealed || !readable);
    if (!wasSealed)
      continue;
    FUZZ_CHECK(length == sender.GetOverhead(plain.size()));
    auto opened = std::make_unique<uint8_t[]>(length);
    std::memcpy(opened.get(), sealed.data(), length);
    size_t openedLength = length;
    FUZZ_CHECK(receiver.Decrypt(opened.get(), &openedLength) == readable);
    if (!readable)
      continue;
    FUZZ_CHECK(openedLength == plain.size() &&
               std::equal(plain.begin(), plain.end(), opened.get()));
    const size_t header = GetUnencryptedHeaderLength(plain.data(), plain.size());
    std::memcpy(opened.get(), sealed.data(), length);
    opened[header + flip % (length - header)] ^= 0x01;
    openedLength = length;
    FUZZ_CHECK(!receiver.Decrypt(opened.get(), &openedLength));
  }
  ReadAll(plain.data(), plain.size());
}

// Log lines are formatted as in the app, then dropped.
class QuietLog : public rtc::LogSink {
 public:
  QuietLog() : debug_(rtc::LogMessage::GetLogToDebug()) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~QuietLog() override {
    rtc::LogMessage::RemoveLogToStream(this);
    rtc::LogMessage::LogToDebug(debug_);
  }
  void OnLogMessage(const std::string&) override {}

 private:
  rtc::LoggingSeverity debug_;
};

struct Delivered {
  int type;
  std::vector<uint8_t> bytes;
  uint32_t ssrc;
  bool operator==(const Delivered&) const = default;
};

struct Completion {
  ConnectionInfo info;
  std::string error;
};

// One datagram the server sent since the last sync point.
struct Sent {
  bool response = false;     // an IP-discovery response
  std::vector<uint8_t> bytes;
  bool afterEnd = false;     // sent once the attempt's end was seen
  bool ping = false;         // 8 bytes: a ping echo to a socket not connecting
  bool nothing = false;      // empty, or from another address: never read
  std::optional<Delivered> opens;  // what the client hands on, when it authenticates
};

// The worker loop outlives every input: its thread costs more to start than
// most inputs take, and it holds nothing once an input's client is gone.
std::shared_ptr<uv::ThreadedEventLoop> WorkerLoop() {
  static auto* loop = new std::shared_ptr<uv::ThreadedEventLoop>(std::make_shared<uv::ThreadedEventLoop>());
  return *loop;
}

class Conversation : public sigslot::has_slots<> {
 public:
  explicit Conversation(uint8_t setup);
  ~Conversation() override;
  void Run(Input& in);

 private:
  void OnPacket(int type, const uint8_t* data, size_t length, const ReceiveTimes* times, uint32_t ssrc);
  void StartAttempt();
  bool EndSeen();
  std::optional<Completion> CurrentCompletion();
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit);
  void Pump(int timeoutMs);
  void Send(std::vector<uint8_t> bytes, bool foreign);
  void SendSealed(const std::vector<uint8_t>& plain, uint8_t flip);
  void SendResponse(Input& in, uint8_t arg);
  void EchoPing(uint8_t arg);
  void Sync();
  void Check(const Completion& completion, const std::vector<Delivered>& delivered, uint64_t failures);
  uint64_t DecryptionFailures();

  // WebRTC's clock, which pings and receive times read, moved only by the
  // input.
  testing::ManualClock clock_;
  std::atomic<int64_t> advancedMs_{0};
  int family_;
  int mode_;
  int key_ = 0;
  int pingIntervalMs_;
  bool fastRetries_;
  int waitedMs_ = 0;
  int datagrams_ = 0;
  uint32_t ssrc_ = 1110;
  std::unique_ptr<testing::UdpPeer> server_;
  std::unique_ptr<testing::UdpPeer> intruder_;
  std::shared_ptr<uv::ThreadedEventLoop> worker_;
  std::unique_ptr<SocketClient> client_;
  std::unique_ptr<PacketCrypter> sealer_;

  // The client's address, from its latest discovery request.
  std::optional<testing::UdpPeer::Datagram> clientAddress_;
  std::optional<std::vector<uint8_t>> newestPing_;

  std::vector<Sent> sent_;
  bool epochStartsEnded_ = false;
  size_t epochDelivered_ = 0;
  uint64_t epochFailures_ = 0;
  uint32_t sentinelCount_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  int attempt_ = 0;
  std::map<int, Completion> completions_;
  std::vector<Delivered> delivered_;
  size_t pingReports_ = 0;
  size_t pingsSent_ = 0;
};

Conversation::Conversation(uint8_t setup)
    : family_(setup & 0x80 ? AF_INET6 : AF_INET),
      mode_((setup & 3) == 0 ? kEncryptionXSalsa20Poly1305Lite : setup & 3) {
  UdpSocket::Config config;
  switch (setup >> 2 & 3) {
    case 0: break;  // the protocol's: no attempt runs out within an input
    case 1: config.baseDelayMs = 1, config.maxDelayMs = 2, config.maxAttempts = 3; break;
    case 2: config.baseDelayMs = 1, config.maxDelayMs = 1, config.maxAttempts = 1; break;
    case 3: config.maxAttempts = 0; break;
  }
  fastRetries_ = (setup >> 2 & 3) != 0;
  static constexpr int kPingIntervals[4] = {1, 3, 10, 5000};
  pingIntervalMs_ = kPingIntervals[setup >> 4 & 3];
  config.pingIntervalMs = pingIntervalMs_;
  config.pingFirstDelayMs = pingIntervalMs_ < 5000 ? 0 : 100;
  server_ = std::make_unique<testing::UdpPeer>(family_);
  sealer_ = std::make_unique<PacketCrypter>(mode_, Key(key_));
  worker_ = WorkerLoop();
  worker_->PostSync([&] {
    client_ = std::make_unique<SocketClient>(worker_, config);
    client_->SignalPacket.connect(this, &Conversation::OnPacket);
    ConnectionSettings settings;
    const uint8_t* key = kKeys[key_];
    settings.encryptionSettings =
        EncryptionSettings(EncryptionModeToString(mode_), std::vector<uint8_t>(key, key + kPacketKeyLength));
    settings.pingCallback = std::function<void(int, const std::string&, uint16_t)>(
        [this](int rttMs, const std::string& host, uint16_t port) {
          FUZZ_CHECK(rttMs >= 0 && rttMs <= advancedMs_.load());
          FUZZ_CHECK(host == server_->Host() && port == server_->Port());
          std::lock_guard<std::mutex> lock(mutex_);
          ++pingReports_;
          FUZZ_CHECK(pingReports_ <= pingsSent_);
        });
    settings.attemptCallback = std::function<void(int, int, ConnectionAttemptResult)>(
        [](int attempt, int nextAttemptInMs, ConnectionAttemptResult result) {
          FUZZ_CHECK(attempt >= 1 && nextAttemptInMs >= 1);
          FUZZ_CHECK((attempt == 1) == (result == ConnectionAttemptResult::kFirstAttempt));
        });
    if (setup & 0x40) settings.qos = false;
    client_->ApplySettings(settings);
  });
  StartAttempt();
}

Conversation::~Conversation() {
  worker_->PostSync([&] { client_.reset(); });
}

void Conversation::OnPacket(int type, const uint8_t* data, size_t length, const ReceiveTimes* times,
                            uint32_t ssrc) {
  FUZZ_CHECK(times->previousReceivedAtUs <= times->receivedAtUs);
  std::lock_guard<std::mutex> lock(mutex_);
  delivered_.push_back({type, std::vector<uint8_t>(data, data + length), ssrc});
  changed_.notify_all();
}

template <typename Pred>
bool Conversation::WaitFor(Pred pred, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, pred);
}

bool Conversation::EndSeen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return completions_.count(attempt_) != 0;
}

std::optional<Completion> Conversation::CurrentCompletion() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = completions_.find(attempt_);
  if (found == completions_.end()) return std::nullopt;
  return found->second;
}

// Reads what the client sent: its discovery requests give its address, its
// pings are kept for echoes. A bounded number at a time: the client may ping
// every millisecond, and a reader slower than that on a loaded machine
// would never find the socket empty.
void Conversation::Pump(int timeoutMs) {
  for (int read = 0; read < kPumpReads; ++read) {
    auto datagram = server_->Receive(timeoutMs);
    if (!datagram) break;
    timeoutMs = 0;
    const std::vector<uint8_t>& bytes = datagram->bytes;
    if (GetIpDiscoveryType(bytes.data(), bytes.size()) == kIpDiscoveryRequestType) {
      // One of the last attempt's may still come.
      const uint32_t ssrc = GetIpDiscoverySsrc(bytes.data());
      FUZZ_CHECK(ssrc > 1110 && ssrc <= ssrc_);
      if (ssrc == ssrc_) clientAddress_ = std::move(datagram);
    } else if (bytes.size() == 8) {
      newestPing_ = bytes;
    }
  }
}

// A new attempt; one still running refuses it.
void Conversation::StartAttempt() {
  Pump(0);
  bool refused = false;
  bool endedUnjudged = false;
  worker_->PostSync([&] {
    const int id = attempt_ + 1;
    const uint32_t ssrc = ssrc_ + 1;
    const bool running = EndSeen() == false && attempt_ > 0;
    // Ended since the last sync point: what the old socket read still comes.
    if (!running && !sent_.empty()) {
      endedUnjudged = true;
      return;
    }
    client_->TryConnect(ssrc, server_->Host(), server_->Port(),
                        [this, id](const ConnectionInfo& info, const std::string& error) {
                          std::lock_guard<std::mutex> lock(mutex_);
                          FUZZ_CHECK(completions_.count(id) == 0);
                          completions_[id] = {info, error};
                          changed_.notify_all();
                        });
    std::lock_guard<std::mutex> lock(mutex_);
    auto answer = completions_.find(id);
    refused = answer != completions_.end() && answer->second.error == "Connection already in progress";
    FUZZ_CHECK(refused == running);
    if (refused) {
      completions_.erase(answer);
    } else {
      attempt_ = id;
      ssrc_ = ssrc;
    }
  });
  if (endedUnjudged) {
    Sync();
    StartAttempt();
    return;
  }
  if (refused) return;
  sent_.clear();
  epochStartsEnded_ = false;
  clientAddress_.reset();
  newestPing_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    epochDelivered_ = delivered_.size();
  }
  epochFailures_ = DecryptionFailures();
  // Its first request gives the client's address; an attempt allowed none
  // ends at once.
  const auto deadline = std::chrono::steady_clock::now() + kMustCome;
  while (!clientAddress_ && !EndSeen() && std::chrono::steady_clock::now() < deadline) Pump(1);
  FUZZ_CHECK(clientAddress_ || EndSeen());
}

uint64_t Conversation::DecryptionFailures() {
  Json::Value stats;
  worker_->PostSync([&] { client_->GetStats(stats); });
  return stats["transport"]["decryptionFailures"].asUInt64();
}

void Conversation::Send(std::vector<uint8_t> bytes, bool foreign) {
  if (!clientAddress_ || datagrams_ >= kMaxDatagrams) return;
  ++datagrams_;
  Sent sent;
  sent.nothing = foreign || bytes.empty();
  sent.response = !foreign && IsIpDiscoveryResponse(bytes.data(), bytes.size());
  sent.afterEnd = EndSeen();
  sent.ping = !sent.nothing && bytes.size() == 8;
  if (!sent.nothing && !sent.ping) {
    std::vector<uint8_t> opened = bytes;
    size_t length = opened.size();
    if (PacketCrypter(mode_, Key(key_)).Decrypt(opened.data(), &length)) {
      opened.resize(length);
      const bool rtcp = IsRtcp(opened.data(), length);
      const uint32_t ssrc = rtcp ? GetRtcpSenderSsrc(opened.data(), length) : GetRtpSsrc(opened.data());
      sent.opens = Delivered{rtcp ? kPacketTypeRtcp : kPacketTypeRtp, std::move(opened), ssrc};
    }
  }
  if (sent.ping) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pingsSent_;
  }
  if (foreign) {
    if (!intruder_) intruder_ = std::make_unique<testing::UdpPeer>(family_);
    intruder_->SendTo(bytes, *clientAddress_);
  } else {
    server_->SendTo(bytes, *clientAddress_);
  }
  sent.bytes = std::move(bytes);
  sent_.push_back(std::move(sent));
}

void Conversation::SendSealed(const std::vector<uint8_t>& plain, uint8_t flip) {
  RoundTripInEveryMode(plain, flip);
  std::vector<uint8_t> sealed(plain.size() + kPacketTagLength + kPacketNonceLength);
  std::copy(plain.begin(), plain.end(), sealed.begin());
  size_t length = plain.size();
  // What cannot be sealed goes as it is.
  if (sealer_->Encrypt(sealed.data(), &length, sealed.size())) {
    sealed.resize(length);
    Send(std::move(sealed), false);
  } else {
    Send(plain, false);
  }
}

void Conversation::SendResponse(Input& in, uint8_t arg) {
  uint32_t ssrc = ssrc_;
  if (!(arg & 1)) {
    uint32_t high = in.Be16();
    ssrc = high << 16 | in.Be16();
  }
  const uint16_t port = in.Be16();
  std::vector<uint8_t> response(kIpDiscoveryPacketLength);
  WriteIpDiscoveryResponse(response.data(), ssrc, std::string(), port);
  std::vector<uint8_t> address = in.Bytes(std::min<size_t>(in.Byte(), kIpDiscoveryAddressLength));
  std::copy(address.begin(), address.end(), response.begin() + kIpDiscoveryAddressOffset);
  Send(std::move(response), false);
}

void Conversation::EchoPing(uint8_t arg) {
  Pump(0);
  // Pings start once connected; a short interval sends the first at once.
  const auto completion = CurrentCompletion();
  if (!newestPing_ && completion && completion->info.success && pingIntervalMs_ < 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pingIntervalMs_ + 2);
    while (!newestPing_ && std::chrono::steady_clock::now() < deadline) Pump(1);
  }
  if (!newestPing_) return;
  std::vector<uint8_t> echo = *newestPing_;
  echo[0] ^= arg;
  Send(std::move(echo), false);
}

// Once the attempt has ended, a sealed sentinel sent last comes back last
// (loopback keeps order): then everything before it was read, and what was
// handed on can be judged.
void Conversation::Sync() {
  bool responded = false;
  for (const Sent& sent : sent_) responded = responded || sent.response;
  if (responded && !EndSeen()) {
    FUZZ_CHECK(WaitFor([&] { return completions_.count(attempt_) != 0; }, kMustCome));
  }
  if (!EndSeen() || !clientAddress_) return;

  // A sentinel that no input datagram equals.
  std::vector<uint8_t> sentinel = {0x80, 0x7F, 0, 0, 0, 0, 0, 0, 0x5E, 0x17, 0, 0, 'e', 'n', 'd'};
  auto sameAsSent = [&] {
    for (const Sent& sent : sent_)
      if (sent.opens && sent.opens->bytes == sentinel) return true;
    return false;
  };
  do {
    ++sentinelCount_;
    std::memcpy(sentinel.data() + 2, &sentinelCount_, 2);
  } while (sameAsSent());
  const int saved = datagrams_;
  datagrams_ = 0;
  SendSealed(sentinel, 0);
  datagrams_ = saved;
  const Delivered expectedLast{kPacketTypeRtp, sentinel, GetRtpSsrc(sentinel.data())};
  std::vector<Delivered> delivered;
  FUZZ_CHECK(WaitFor([&] { return delivered_.size() > epochDelivered_ && delivered_.back() == expectedLast; },
                     kMustCome));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered.assign(delivered_.begin() + static_cast<std::ptrdiff_t>(epochDelivered_), delivered_.end());
    epochDelivered_ = delivered_.size();
  }
  const uint64_t failures = DecryptionFailures();
  Check(*CurrentCompletion(), delivered, failures - epochFailures_);
  epochFailures_ = failures;
  sent_.clear();
  epochStartsEnded_ = true;
}

void Conversation::Check(const Completion& completion, const std::vector<Delivered>& delivered,
                         uint64_t failures) {
  // Once connected, the server's answer to a retry that did not authenticate
  // is dropped without counting.
  auto counted = [&](const Sent& sent) {
    if (sent.nothing || sent.ping || sent.opens) return false;
    const bool lateAnswer = completion.info.success && sent.response &&
                            sent.bytes.size() == kIpDiscoveryPacketLength &&
                            GetIpDiscoverySsrc(sent.bytes.data()) == ssrc_;
    return !lateAnswer;
  };
  // sent_[certain..] were read once the attempt had ended; before that,
  // unknown when the attempt timed out.
  size_t certain = 0;
  if (!epochStartsEnded_) {
    const bool byResponse = completion.info.success ||
                            completion.error.rfind("[OnConnectionResponse]", 0) == 0;
    if (byResponse) {
      auto first = std::find_if(sent_.begin(), sent_.end(), [](const Sent& s) { return s.response; });
      FUZZ_CHECK(first != sent_.end() && !first->afterEnd);
      const IpDiscoveryFields fields = ReadIpDiscoveryFields(first->bytes.data(), first->bytes.size());
      const char* field = reinterpret_cast<const char*>(first->bytes.data() + kIpDiscoveryAddressOffset);
      FUZZ_CHECK(completion.info.success == (fields.ssrc == ssrc_));
      if (completion.info.success) {
        FUZZ_CHECK(completion.info.address == std::string(field, strnlen(field, kIpDiscoveryAddressLength)));
        FUZZ_CHECK(completion.info.port == fields.port && completion.info.protocol == "udp");
      }
      certain = static_cast<size_t>(first - sent_.begin()) + 1;
      std::vector<Delivered> expected;
      uint64_t expectedFailures = 0;
      for (size_t i = certain; i < sent_.size(); ++i) {
        if (sent_[i].opens) expected.push_back(*sent_[i].opens);
        else if (counted(sent_[i])) ++expectedFailures;
      }
      FUZZ_CHECK(delivered == expected);
      FUZZ_CHECK(failures == expectedFailures);
      return;
    }
    FUZZ_CHECK(completion.error.rfind("[OnConnectAttemptTimedOut]", 0) == 0);
    while (certain < sent_.size() && !sent_[certain].afterEnd) ++certain;
  }
  std::vector<Delivered> expected;
  uint64_t expectedFailures = 0;
  for (size_t i = certain; i < sent_.size(); ++i) {
    if (sent_[i].opens) expected.push_back(*sent_[i].opens);
    else if (counted(sent_[i])) ++expectedFailures;
  }
  // What the socket read while still connecting it dropped; the rest it
  // read as a socket no longer connecting.
  FUZZ_CHECK(delivered.size() >= expected.size());
  const size_t early = delivered.size() - expected.size();
  FUZZ_CHECK(std::equal(expected.begin(), expected.end(), delivered.begin() + static_cast<std::ptrdiff_t>(early)));
  size_t matched = 0;
  uint64_t uncertainFailures = 0;
  for (size_t i = 0; i < certain; ++i) {
    if (matched < early && sent_[i].opens && *sent_[i].opens == delivered[matched]) ++matched;
    if (!sent_[i].nothing && !sent_[i].ping) ++uncertainFailures;
  }
  FUZZ_CHECK(matched == early);
  FUZZ_CHECK(failures >= expectedFailures && failures <= expectedFailures + uncertainFailures);
}

void Conversation::Run(Input& in) {
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const uint8_t arg = op >> 4;
    switch ((op & 0x0F) % kOpCount) {
      case kSealed: {
        std::vector<uint8_t> plain = in.Bytes(in.Be16());
        SendSealed(plain, op);
        break;
      }
      case kRaw: {
        std::vector<uint8_t> bytes = in.Bytes(in.Be16());
        ReadAll(bytes.data(), bytes.size());
        Send(std::move(bytes), arg & 1);
        break;
      }
      case kResponse:
        SendResponse(in, arg);
        break;
      case kEchoPing:
        EchoPing(arg);
        break;
      case kPing:
        Send(in.Bytes(8), false);
        break;
      case kWait: {
        const int ms = std::min<int>(arg, kWaitBudgetMs - waitedMs_);
        waitedMs_ += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        break;
      }
      case kAdvance: {
        const int64_t ms = int64_t{in.Be16()} * (arg + 1);
        clock_.AdvanceMs(ms);
        advancedMs_ += ms;
        break;
      }
      case kReconnect:
        Sync();
        StartAttempt();
        break;
      case kRetries: {
        ConnectionRetries retries;
        retries.baseDelayMs = static_cast<int8_t>(in.Byte());
        retries.maxDelayMs = static_cast<int8_t>(in.Byte());
        retries.maxAttempts = static_cast<int8_t>(in.Byte());
        fastRetries_ = fastRetries_ || ValidateConnectionRetries(retries);
        worker_->PostSync([&] {
          ConnectionSettings settings;
          settings.retries = retries;
          client_->ApplySettings(settings);
        });
        break;
      }
      case kRekey: {
        // Datagrams read before the new key came are judged under the old one.
        Sync();
        const int mode = (arg & 3) == 0 ? kEncryptionXSalsa20Poly1305Lite : arg & 3;
        const int key = arg >> 2 & 1;
        const uint8_t* bytes = kKeys[key];
        worker_->PostSync([&] {
          client_->SetEncryptionSettings(
              {EncryptionModeToString(mode), std::vector<uint8_t>(bytes, bytes + kPacketKeyLength)});
        });
        if (mode != mode_ || key != key_) {
          mode_ = mode;
          key_ = key;
          sealer_ = std::make_unique<PacketCrypter>(mode_, Key(key_));
        }
        break;
      }
      case kSync:
        Sync();
        break;
    }
  }
  // Attempts that retry fast end soon: wait a little for them, so what
  // followed is judged too.
  if (!EndSeen() && fastRetries_) WaitFor([&] { return completions_.count(attempt_) != 0; }, 10ms);
  Sync();
}

}  // namespace

CORVANE_FUZZ_TARGET(packets) {
  QuietLog quiet;
  Input in(data, size);
  Conversation conversation(in.Byte());
  conversation.Run(in);
}
