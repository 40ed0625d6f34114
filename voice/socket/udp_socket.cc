/*
 * Runs a UDP connection to one voice server on a network event loop thread of its own; callers on
 * other threads post TryConnect, Send and ApplySettings to it. Connecting resolves the host (an
 * address literal at once, a name on a shared lookup pool whose answer comes back through
 * LookupLink and a generation count), opens the socket, and sends discovery requests on a timer
 * with doubling gaps until a response carrying the same SSRC arrives or the attempts run out.
 * SignalConnectionComplete reports the end, and success starts pings. Received datagrams from the
 * server are discovery responses while connecting; afterwards ping answers are resolved and
 * everything else goes to SignalRead.
 */
#include "voice/socket/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "native/core/check.h"
#include "native/core/clock.h"
#include "native/core/log_limit.h"
#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"

namespace corvane {

namespace {

// Once connected, a datagram of exactly this length is read as a ping answer (its bytes are the
// sequence) and never reaches SignalRead.
constexpr size_t kPingLength = 8;
// Ten seconds in nanoseconds; ResolvePing drops pending pings at least this old.
constexpr int64_t kStalePingNs = 10'000'000'000;

// The kernel keeps what arrives while the network thread does not read (a
// network hold that ends in a burst, a stalled thread); its default buffer
// holds about 90 datagrams of 1,200 bytes. Linux doubles a request for its
// bookkeeping (about 2.3 kB a datagram): this keeps about 1,800, 6 s of a
// video call at its highest rate (2.5 Mbit/s). net.core.rmem_max caps it.
constexpr int kReceiveBufferBytes = 2 << 20;

void SizeReceiveBuffer(uv_udp_t* socket) {
  auto* handle = reinterpret_cast<uv_handle_t*>(socket);
  int size = kReceiveBufferBytes;
  // A nonzero size asks the kernel for it; the call with zero reads back what was granted (doubled
  // on Linux, so an uncapped 2 MiB request reads back as more than kReceiveBufferBytes).
  int result = uv_recv_buffer_size(handle, &size);
  int granted = 0;
  if (result == 0) result = uv_recv_buffer_size(handle, &granted);
  // Neither outcome fails the connection; a small buffer is only logged.
  if (result < 0) {
    RTC_LOG(LS_WARNING) << "udp: cannot size the receive buffer: " << uv_err_name(result);
  } else if (granted < kReceiveBufferBytes) {
    RTC_LOG(LS_WARNING) << "udp: receive buffer of " << granted << " bytes, asked for " << kReceiveBufferBytes
                        << " (net.core.rmem_max caps it): a burst after a network hold may be dropped";
  }
}

// Atomic because SetGetAddrInfoForTesting may swap it while lookup threads load it for each call.
std::atomic<GetAddrInfoFunction> g_getaddrinfo{&::getaddrinfo};

// Name lookups block in getaddrinfo as long as the name server takes. They
// share a few threads, started on demand and ended after a while idle, so
// sockets made and dropped during a slow lookup cannot pile up threads.
class LookupPool {
 public:
  // Never destroyed: a lookup may still be running at exit.
  static LookupPool& Get() {
    // Leaked on purpose: detached threads keep using it.
    static LookupPool* pool = new LookupPool;
    return *pool;
  }

  // False when no thread could be started to run it.
  bool Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The job is queued before any thread starts, so whichever thread wakes first takes it.
    jobs_.push_back(std::move(job));
    // A thread starts only when queued jobs outnumber the idle threads. Example: one idle thread,
    // an empty queue, a job pushed: 1 > 1 is false, so the idle thread is woken instead; a second
    // job before it wakes gives 2 > 1 and starts one more.
    if (jobs_.size() > idle_ && threads_ < UdpSocket::kMaxLookupThreads) {
      try {
        std::thread(&LookupPool::Run, this).detach();
        ++threads_;
      } catch (const std::system_error& error) {
        RTC_LOG(LS_ERROR) << "No thread for name lookups: " << error.what();
        // With other threads alive the job stays queued for them; with none it is taken back so
        // the caller can report the failure.
        if (threads_ == 0) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    // A thread just started checks the predicate before waiting, so it finds the job even if this
    // notification wakes nobody.
    wake_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // idle_ counts only threads parked in the wait, which is what Post compares the queue
      // against.
      ++idle_;
      const bool work = wake_.wait_for(lock, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
      --idle_;
      // Ten seconds without a job: the thread leaves, and threads_ drops under the lock so Post
      // may start a new one later.
      if (!work) {
        --threads_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked while the job runs, so a lookup blocked in getaddrinfo holds up neither Post nor
      // the other threads.
      lock.unlock();
      job();
      // Destroys the job's captures, such as the shared LookupLink, here rather than while holding
      // the pool mutex.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  int threads_ = 0;
};

// getaddrinfo's codes as libuv names them, for the error texts.
int TranslateLookupError(int code) {
  // Success stays 0 and every failure becomes a negative libuv code, which is what the status < 0
  // test in OnAddressIPResolved relies on; codes not listed become UV_EAI_FAIL.
  switch (code) {
    case 0: return 0;
    case EAI_ADDRFAMILY: return UV_EAI_ADDRFAMILY;
    case EAI_AGAIN: return UV_EAI_AGAIN;
    case EAI_BADFLAGS: return UV_EAI_BADFLAGS;
    case EAI_FAIL: return UV_EAI_FAIL;
    case EAI_FAMILY: return UV_EAI_FAMILY;
    case EAI_MEMORY: return UV_EAI_MEMORY;
    case EAI_NODATA: return UV_EAI_NODATA;
    case EAI_NONAME: return UV_EAI_NONAME;
    case EAI_OVERFLOW: return UV_EAI_OVERFLOW;
    case EAI_SERVICE: return UV_EAI_SERVICE;
    case EAI_SOCKTYPE: return UV_EAI_SOCKTYPE;
    default: return UV_EAI_FAIL;
  }
}

template <typename Handle>
void CloseAndFree(Handle*& handle) {
  // Null is a no-op, so Destroy may call it for handles that were never made.
  if (!handle) return;
  // The memory goes only in the close callback, once libuv is done with the handle; the pointer is
  // cleared now so later checks see no handle.
  uv_close(reinterpret_cast<uv_handle_t*>(handle),
           [](uv_handle_t* h) { delete reinterpret_cast<Handle*>(h); });
  handle = nullptr;
}

// Owns a send request until libuv takes it; a task destroyed unrun (the loop
// stopped) still returns the request and its block to the pool.
class SendRequestHolder {
 public:
  explicit SendRequestHolder(uv_udp_send_t* request) : request_(request) {}
  // The source is left holding null, so only one holder ever passes the request to
  // FreeSendRequest.
  SendRequestHolder(SendRequestHolder&& other) noexcept : request_(std::exchange(other.request_, nullptr)) {}
  ~SendRequestHolder() { uv::FreeSendRequest(request_, 0); }
  // After this the request belongs to udpSafeSend, and the destructor is handed null.
  uv_udp_send_t* Release() { return std::exchange(request_, nullptr); }

 private:
  uv_udp_send_t* request_;
};

// "host:port" of a sender, "[host]:port" for IPv6; "unknown" without one.
std::string AddressText(const sockaddr* address) {
  // Sized for the longest IPv6 text; stays empty for other families.
  char host[INET6_ADDRSTRLEN] = "";
  if (address && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    uv_ip4_name(in, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (address && address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    uv_ip6_name(in, host, sizeof(host));
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(ntohs(in->sin6_port)));
    return text;
  }
  return "unknown";
}

}  // namespace

void SetGetAddrInfoForTesting(GetAddrInfoFunction function) {
  // Null restores the system getaddrinfo.
  g_getaddrinfo.store(function ? function : &::getaddrinfo);
}

// The way back from lookup threads: they post their answer to `loop` under
// the mutex, and the socket clears it before its loop stops, so an answer that
// comes later is dropped on the lookup thread.
struct UdpSocket::LookupLink {
  std::mutex mutex;
  // Null once the socket's destructor ran: lookup threads then drop their answers.
  uv::ThreadedEventLoop* loop = nullptr;
  UdpSocket* socket = nullptr;
};

void UdpSocket::AddrInfoDeleter::operator()(addrinfo* result) const {
  freeaddrinfo(result);
}

// Records the line of the call site, not of ReportUvFailure.
#define UDP_FAILURE(function, code) ReportUvFailure(function, __LINE__, code)

UdpSocket::UdpSocket() : UdpSocket(Config()) {}

// Validate runs first: the retry fields are copies taken from the validated config, and
// ApplySettings later changes those copies, never config_.
UdpSocket::UdpSocket(const Config& config)
    : config_(Validate(config)),
      baseDelayMs_(config_.baseDelayMs),
      maxDelayMs_(config_.maxDelayMs),
      maxAttempts_(config_.maxAttempts),
      lookupLink_(std::make_shared<LookupLink>()) {
  networkLoop_ = std::make_unique<uv::ThreadedEventLoop>();
  // The link points at the loop before anything can post a lookup.
  lookupLink_->loop = networkLoop_.get();
  lookupLink_->socket = this;
  // PostSync: the constructor returns only once the timers and the wake handle exist on the
  // network thread.
  networkLoop_->PostSync([this] {
    InitQoS();
    Initialize();
  });
}

UdpSocket::~UdpSocket() {
  // Set first, so Send on other threads refuses new posts while teardown proceeds.
  destroying_ = true;
  {
    // Lookups still running keep the link, not the socket: their answers go nowhere.
    std::lock_guard<std::mutex> lock(lookupLink_->mutex);
    lookupLink_->loop = nullptr;
    lookupLink_->socket = nullptr;
  }
  // Destroy disconnects and closes every handle on the network thread before the loop is stopped.
  networkLoop_->PostSync([this] {
    Destroy();
    DeinitQoS();
  });
  networkLoop_->Stop();
}

// Retry values are replaced as a group, as are the two ping delays. Example: maxAttempts 0 is
// checked as 1 and kept as 0 (ConnectionAttempt then fails on its first tick); maxAttempts -1, or
// pingIntervalMs 0, brings back the defaults.
UdpSocket::Config UdpSocket::Validate(const Config& config) {
  Config valid = config;
  const Config defaults;
  // Zero attempts is a valid setting here (the attempt times out at once); a
  // zero base delay would fire the attempt timer once and never again.
  ConnectionRetries retries{config.baseDelayMs, config.maxDelayMs, std::max(config.maxAttempts, 1)};
  if (config.maxAttempts < 0 || !ValidateConnectionRetries(retries)) {
    RTC_LOG(LS_ERROR) << "UdpSocket config: rejected retries, using the defaults";
    valid.baseDelayMs = defaults.baseDelayMs;
    valid.maxDelayMs = defaults.maxDelayMs;
    valid.maxAttempts = defaults.maxAttempts;
  }
  if (config.pingFirstDelayMs < 0 || config.pingIntervalMs < 1) {
    RTC_LOG(LS_ERROR) << "UdpSocket config: rejected ping delays " << config.pingFirstDelayMs << " and "
                      << config.pingIntervalMs << " ms, using the defaults";
    valid.pingFirstDelayMs = defaults.pingFirstDelayMs;
    valid.pingIntervalMs = defaults.pingIntervalMs;
  }
  return valid;
}

void UdpSocket::Initialize() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  uv_loop_t* loop = networkLoop_->GetLoop();
  attemptTimer_ = new uv_timer_t;
  attemptTimer_->data = this;
  uv_timer_init(loop, attemptTimer_);
  pingTimer_ = new uv_timer_t;
  pingTimer_->data = this;
  uv_timer_init(loop, pingTimer_);
  wake_ = new uv_async_t;
  // The async handle has no callback; udpSafeSend only signals it.
  lastUvResult_ = uv_async_init(loop, wake_, nullptr);
  // Without a wake handle the socket still works: udpSafeSend skips the signal.
  if (lastUvResult_ < 0) {
    UDP_FAILURE("Initialize", lastUvResult_);
    delete wake_;
    wake_ = nullptr;
  }
}

void UdpSocket::Destroy() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Stops the timers and closes the socket first, so no callback runs on handles closed after it.
  DisconnectOnNetworkThread();
  CloseAndFree(wake_);
  CloseAndFree(pingTimer_);
  CloseAndFree(attemptTimer_);
  delete address_;
  address_ = nullptr;
}

void UdpSocket::InitQoS() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
}

void UdpSocket::DeinitQoS() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
}

// Sets uvFailed_, so every later send is dropped and counted until the next TryConnect clears it.
void UdpSocket::ReportUvFailure(const char* function, int line, int code) {
  lastUvResult_ = code;
  uvFailed_ = true;
  RTC_LOG(LS_ERROR) << "[UdpSocket::" << function << " :" << __FILE__ << ":" << line << "] "
                    << uv_err_name(code) << ": " << uv_strerror(code);
}

void UdpSocket::CountSendFailure(int code) {
  // One counter for both kinds: a negative code is a send the system failed, 0 a send dropped
  // because of an earlier failure; only the counts ShouldLogOccurrence picks are logged.
  uint64_t failures = sendFailures_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!ShouldLogOccurrence(failures)) return;
  if (code < 0) {
    RTC_LOG(LS_WARNING) << "udp: send failed: " << uv_err_name(code) << " (" << failures
                        << " send failures so far)";
  } else {
    RTC_LOG(LS_WARNING) << "udp: dropping a send after an earlier libuv failure (" << failures
                        << " send failures so far)";
  }
}

void UdpSocket::StaticOnSent(uv_udp_send_t* request, int status) {
  // Cancelled sends are the ones a closing handle completes.
  if (status < 0 && status != UV_ECANCELED) {
    // handle->data is the socket, set in ConnectNow; cancelled sends from a closing handle are not
    // counted.
    static_cast<UdpSocket*>(request->handle->data)->CountSendFailure(status);
  }
  uv::FreeSendRequest(request, status);
}

void UdpSocket::ApplyQoS(bool on) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  if (!socket_) return;
  // A marking failure goes through UDP_FAILURE and so also sets uvFailed_.
  lastUvResult_ = uv::SetTypeOfService(socket_, on);
  if (lastUvResult_ < 0) {
    UDP_FAILURE("ApplyQoS", lastUvResult_);
  }
}

void UdpSocket::TryConnect(uint32_t ssrc, const std::string& host, uint16_t port) {
  CORVANE_CHECK(!networkLoop_->IsCurrentThread());
  // host is copied into the task; the call returns before the attempt begins.
  networkLoop_->Post([this, ssrc, host, port] { TryConnectOnNetworkThread(ssrc, host, port); });
}

bool UdpSocket::Send(uv_udp_send_t* request, uv_buf_t buffer) {
  CORVANE_CHECK(!networkLoop_->IsCurrentThread());
  // A snapshot from another thread: udpSafeSend checks again on the loop. On false the caller
  // still owns the request.
  if (!connected_.load() || destroying_.load()) {
    return false;
  }
  // The holder frees the request when the task is destroyed without running.
  networkLoop_->Post([this, holder = SendRequestHolder(request), buffer]() mutable {
    udpSafeSend(holder.Release(), buffer);
  });
  return true;
}

void UdpSocket::ApplySettings(const ConnectionSettings& settings) {
  CORVANE_CHECK(!networkLoop_->IsCurrentThread());
  // PostSync keeps the caller waiting, so capturing settings by reference stays valid for the
  // task.
  networkLoop_->PostSync([this, &settings] {
    if (settings.qos) {
      qos_ = *settings.qos;
      ApplyQoS(qos_);
    }
    // Invalid retries are ignored and the previous ones kept, with no error.
    if (settings.retries && ValidateConnectionRetries(*settings.retries)) {
      maxAttempts_ = settings.retries->maxAttempts;
      maxDelayMs_ = settings.retries->maxDelayMs;
      baseDelayMs_ = settings.retries->baseDelayMs;
      // A running attempt takes them at once: the next request within the
      // new base, later gaps doubling from it up to the new maximum.
      if (connecting_.load() && attemptTimer_ &&
          uv_is_active(reinterpret_cast<uv_handle_t*>(attemptTimer_))) {
        uint64_t base = static_cast<uint64_t>(baseDelayMs_);
        // Example: next request due in 800 ms, new base 250: it fires in 250 ms, and
        // ConnectionAttempt then doubles the repeat to 500, 1000 and so on up to the new maximum.
        uv_timer_start(attemptTimer_, &UdpSocket::StaticOnAttemptTimer,
                       std::min(uv_timer_get_due_in(attemptTimer_), base),
                       base);
      }
    }
  });
}

void UdpSocket::udpSafeSend(uv_udp_send_t* request, uv_buf_t buffer) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Connecting counts too, so the discovery requests go out before connected_ is set.
  bool allowed = connecting_.load() || connected_.load();
  if (!allowed || !socket_ || !address_) {
    // Every refusal returns the request; a refused send is not counted as a failure.
    uv::FreeSendRequest(request, 0);
    return;
  }
  if (uvFailed_) {
    CountSendFailure(0);
    uv::FreeSendRequest(request, 0);
    return;
  }
  // From here libuv owns the request until StaticOnSent frees it.
  lastUvResult_ = uv_udp_send(request, socket_, &buffer, 1,
                              reinterpret_cast<const sockaddr*>(address_), &UdpSocket::StaticOnSent);
  if (lastUvResult_ < 0) {
    // The failure also sets uvFailed_, so the sends that follow are dropped and counted.
    UDP_FAILURE("udpSafeSend", lastUvResult_);
    uv::FreeSendRequest(request, 0);
    return;
  }
  if (wake_) {
    lastUvResult_ = uv_async_send(wake_);
    if (lastUvResult_ < 0) {
      UDP_FAILURE("udpSafeSend", lastUvResult_);
    }
  }
}

void UdpSocket::CloseSocketHandle() {
  if (!socket_) return;
  // The marking is cleared and receiving stopped before the close; the handle is freed in the
  // close callback.
  ApplyQoS(false);
  uv_udp_recv_stop(socket_);
  CloseAndFree(socket_);
}

// Safe to call with nothing running: every step checks or resets state.
void UdpSocket::DisconnectOnNetworkThread() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  if (connecting_.load()) {
    RTC_LOG(LS_INFO) << "Disconnect in progress connection";
    connecting_ = false;
  }
  if (attemptTimer_) {
    uv_timer_stop(attemptTimer_);
  }
  attemptCount_ = 0;
  // A lookup still running belongs to the sequence that ends here.
  ++resolutionGeneration_;
  if (connected_.load()) {
    uv_timer_stop(pingTimer_);
    RTC_LOG(LS_INFO) << "Disconnect";
    connected_ = false;
  }
  CloseSocketHandle();
}

bool UdpSocket::ParseAddrInfo(const addrinfo* result) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // The previous address is dropped first, so a failed parse leaves none.
  delete address_;
  address_ = nullptr;
  // The first IPv4 or IPv6 entry wins; the size check keeps the copy within sockaddr_storage.
  for (const addrinfo* entry = result; entry; entry = entry->ai_next) {
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) && entry->ai_addr &&
        entry->ai_addrlen <= sizeof(sockaddr_storage)) {
      address_ = new sockaddr_storage{};
      std::memcpy(address_, entry->ai_addr, entry->ai_addrlen);
      return true;
    }
  }
  return false;
}

void UdpSocket::TryConnectOnNetworkThread(uint32_t ssrc, const std::string& host, uint16_t port) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  RTC_LOG(LS_INFO) << "TryConnect: " << foundation::EscapeForLog(host) << ":" << port << " with ssrc: " << ssrc;
  // Ends any earlier attempt or connection, which also invalidates its running lookup.
  DisconnectOnNetworkThread();
  // A failure of an earlier attempt says nothing about this one.
  uvFailed_ = false;
  connecting_ = true;
  connection_.host = host;
  connection_.port = port;
  connection_.ssrc = ssrc;

  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  // localhost is not a literal, so it fails the first pass and is looked up for IPv4 only.
  hints.ai_family = host == "localhost" ? AF_INET : AF_UNSPEC;
  std::string service = std::to_string(port);
  // An address literal is read here, without a lookup. libuv's synchronous
  // form also refuses names no resolver could take (empty, too long).
  uv_getaddrinfo_t literal{};
  lastUvResult_ = uv_getaddrinfo(networkLoop_->GetLoop(), &literal, nullptr, host.c_str(),
                                 service.c_str(), &hints);
  if (lastUvResult_ == 0) {
    // Ownership of literal.addrinfo passes on; OnAddressIPResolved frees it.
    OnAddressIPResolved(0, literal.addrinfo);
    return;
  }
  // Only a name that is not a literal goes to the pool; other errors, such as an empty host, fail
  // at once.
  if (lastUvResult_ == UV_EAI_NONAME) {
    hints.ai_flags = AI_IDN;
    if (StartLookup(host, service, hints)) return;
    // Reported as UV_EAGAIN when no pool thread could be started.
    lastUvResult_ = UV_EAGAIN;
  }
  UDP_FAILURE("TryConnectOnNetworkThread", lastUvResult_);
  ConnectionAttemptFinished(false, "[TryConnect] Failed to begin DNS resolution");
}

bool UdpSocket::StartLookup(const std::string& host, const std::string& service, const addrinfo& hints) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  return LookupPool::Get().Post(
      [link = lookupLink_, generation = resolutionGeneration_, host, service, hints] {
        RunLookup(link, generation, host, service, hints);
      });
}

void UdpSocket::RunLookup(std::shared_ptr<LookupLink> link, uint64_t generation, std::string host,
                          std::string service, addrinfo hints) {
  {
    // Queued behind slow lookups while its socket went: nobody waits for it.
    std::lock_guard<std::mutex> lock(link->mutex);
    // First check skips the blocking lookup for a socket already gone.
    if (!link->loop) return;
  }
  addrinfo* found = nullptr;
  int status = TranslateLookupError(g_getaddrinfo.load()(host.c_str(), service.c_str(), &hints, &found));
  AddrInfoPtr result(found);
  // Held while posting: the destructor clears the loop under this mutex, so the pointer stays
  // valid for the Post.
  std::lock_guard<std::mutex> lock(link->mutex);
  if (!link->loop) return;
  UdpSocket* socket = link->socket;
  // Refused when the loop has stopped: the task, and the answer, die here.
  link->loop->Post([socket, generation, status, result = std::move(result)]() mutable {
    socket->OnLookupDone(generation, status, std::move(result));
  });
}

void UdpSocket::OnLookupDone(uint64_t generation, int status, AddrInfoPtr result) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Stale or no longer wanted: the result is freed by AddrInfoPtr as it goes out of scope.
  if (generation != resolutionGeneration_ || !connecting_.load()) return;
  // release() hands the result to OnAddressIPResolved, which frees it.
  OnAddressIPResolved(status, result.release());
}

void UdpSocket::OnAddressIPResolved(int status, addrinfo* result) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  if (status < 0) {
    // The result is freed on every path through this method.
    if (result) freeaddrinfo(result);
    ConnectionAttemptFinished(false, "[OnAddressIPResolved] Failed to resolve IP address " +
                                         connection_.host + " with error " + uv_err_name(status));
    return;
  }
  bool parsed = ParseAddrInfo(result);
  freeaddrinfo(result);
  if (parsed) {
    ConnectNow();
  } else {
    ConnectionAttemptFinished(false, "[OnAddressIPResolved] Failed parsing the address info result for " +
                                         connection_.host);
  }
}

void UdpSocket::ConnectNow() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Null only after Destroy closed it.
  if (!attemptTimer_) {
    ConnectionAttemptFinished(false, "[ConnectNow] invalid call; use TryConnect first");
    return;
  }
  auto* handle = new uv_udp_t;
  // Opened with its family so that the marking applies before receiving starts.
  lastUvResult_ = uv_udp_init_ex(networkLoop_->GetLoop(), handle, address_->ss_family);
  if (lastUvResult_ < 0) {
    UDP_FAILURE("ConnectNow", lastUvResult_);
    delete handle;
    ConnectionAttemptFinished(false, std::string("[ConnectNow] Failed to open the UDP socket: ") +
                                         uv_strerror(lastUvResult_));
    return;
  }
  // StaticOnSent and StaticOnUdpSocketRead find the socket through data.
  handle->data = this;
  socket_ = handle;
  SizeReceiveBuffer(socket_);
  ApplyQoS(qos_);
  lastUvResult_ = uv_udp_recv_start(socket_, &uv::AllocReceiveBuffer, &UdpSocket::StaticOnUdpSocketRead);
  if (lastUvResult_ < 0) {
    int code = lastUvResult_;
    UDP_FAILURE("ConnectNow", code);
    ConnectionAttemptFinished(false, std::string("[ConnectNow] Failed to start receiving: ") +
                                         uv_strerror(code));
    return;
  }
  connecting_ = true;
  attemptCount_ = 0;
  // Due in 0 ms: the first discovery request goes out on the next loop iteration, with
  // baseDelayMs_ as the first gap.
  uv_timer_start(attemptTimer_, &UdpSocket::StaticOnAttemptTimer, 0,
                 static_cast<uint64_t>(baseDelayMs_));
}

void UdpSocket::StaticOnAttemptTimer(uv_timer_t* timer) {
  static_cast<UdpSocket*>(timer->data)->ConnectionAttempt(timer);
}

void UdpSocket::ConnectionAttempt(uv_timer_t* timer) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Example: base 500, maximum 4000, three attempts: ticks at 0, 500 and 1500 ms send requests
  // with reported gaps 500, 1000 and 2000; the tick at 3500 ms is the fourth and times out.
  ++attemptCount_;
  if (attemptCount_ > maxAttempts_) {
    uv_timer_stop(timer);
    ConnectionAttemptFinished(false, "[OnConnectAttemptTimedOut] Connection timed out " +
                                         std::to_string(maxAttempts_) + " times.");
    return;
  }
  // uv_timer_again restarts with the current repeat, which is the gap reported; the doubled repeat
  // applies from the next tick.
  uint64_t gap = uv_timer_get_repeat(timer);
  uv_timer_again(timer);
  uv_timer_set_repeat(timer, std::min<uint64_t>(2 * gap, static_cast<uint64_t>(maxDelayMs_)));
  SignalConnectionAttempt(attemptCount_, static_cast<int>(gap),
                          attemptCount_ == 1 ? ConnectionAttemptResult::kFirstAttempt
                                             : ConnectionAttemptResult::kRetry);
  RTC_LOG(LS_INFO) << "Sending echo";

  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* request = uv::AllocRequest(&buffer, kIpDiscoveryPacketLength);
  buffer.len = kIpDiscoveryPacketLength;
  // The request carries the SSRC the response must echo.
  WriteIpDiscoveryRequest(reinterpret_cast<uint8_t*>(buffer.base), connection_.ssrc);
  udpSafeSend(request, buffer);
}

void UdpSocket::OnConnectionResponse(const uint8_t* response, size_t length) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  if (!connecting_.load()) return;
  IpDiscoveryFields parsed = ReadIpDiscoveryFields(response, length);
  // The external address is kept even when the SSRC does not match.
  connection_.externalAddress = parsed.address;
  connection_.externalPort = parsed.port;
  if (parsed.ssrc == connection_.ssrc) {
    ConnectionAttemptFinished(true, std::string());
  } else {
    // A mismatch ends the attempt at once instead of waiting for more retries.
    ConnectionAttemptFinished(
        false, "[OnConnectionResponse] Server acknowledged our connection attempt but the SSRC returned (" +
                   std::to_string(parsed.ssrc) + ") did not match (" + std::to_string(connection_.ssrc) + ")");
  }
}

void UdpSocket::ConnectionAttemptFinished(bool success, const std::string& error) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Only the first outcome of a sequence is reported; later responses or timeouts are ignored.
  if (!connecting_.load()) return;
  ConnectionInfo info;
  if (success) {
    // On failure info stays default-constructed.
    info = {true, "udp", connection_.externalAddress, connection_.externalPort};
    RTC_LOG(LS_INFO) << "ConnectionAttemptFinished: succeeded, local address: "
                     << foundation::EscapeForLog(info.address) << ":"
                     << info.port;
  } else {
    RTC_LOG(LS_ERROR) << "ConnectionAttemptFinished: failed with error: " << foundation::EscapeForLog(error);
  }
  // Connected before the report leaves: its receivers may send at once from
  // other threads. The sequence still counts as connecting while slots run.
  connected_ = success;
  SignalConnectionComplete(info, error);
  if (success) {
    uv_timer_start(
        pingTimer_, [](uv_timer_t* timer) { static_cast<UdpSocket*>(timer->data)->SendPing(); },
        static_cast<uint64_t>(config_.pingFirstDelayMs), static_cast<uint64_t>(config_.pingIntervalMs));
  }
  // Stopped only after the slots ran, so a retry tick cannot interleave with them.
  if (attemptTimer_) uv_timer_stop(attemptTimer_);
  connecting_ = false;
}

void UdpSocket::SendPing() {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Checked once per ping tick, before the ping goes out.
  LogSilence();
  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* request = uv::AllocRequest(&buffer, kPingLength);
  buffer.len = kPingLength;
  uint64_t sequence = nextPingSequence_++;
  // The sequence is copied in host byte order; the answer is read back the same way.
  std::memcpy(buffer.base, &sequence, sizeof(sequence));
  // The oldest unanswered ping makes room, keeping at most kMaxPendingPings.
  if (pendingPings_.size() >= kMaxPendingPings) {
    pendingPings_.pop_front();
  }
  // The send time is kept in nanoseconds, from the microsecond clock.
  pendingPings_.push_back({sequence, MonotonicMicros() * 1000});
  udpSafeSend(request, buffer);
}

// Nothing from the server for two ping intervals: it stopped answering, or
// the path to it broke. Said once per tick, rate-limited, until it speaks again.
void UdpSocket::LogSilence() {
  // Example: a 5,000 ms ping interval warns after 10,000,000 µs of silence; hearing from the
  // server resets the tick count.
  const int64_t silentUs = MonotonicMicros() - lastReceiveUs_;
  if (silentUs < 2 * static_cast<int64_t>(config_.pingIntervalMs) * 1000) {
    silentTicks_ = 0;
    return;
  }
  if (!ShouldLogOccurrence(++silentTicks_)) return;
  RTC_LOG(LS_WARNING) << "udp: nothing received from the server for " << silentUs / 1000 << " ms";
}

void UdpSocket::ResolvePing(uint64_t sequence, const ReceiveTimes& times) {
  CORVANE_CHECK(networkLoop_->IsCurrentThread());
  // Timed from when the datagram was read, not when this runs; microseconds become nanoseconds to
  // match sentAtNs.
  int64_t now = times.receivedAtUs * 1000;
  bool matched = false;
  int roundTripMs = 0;
  for (auto it = pendingPings_.begin(); it != pendingPings_.end();) {
    int64_t elapsed = now - it->sentAtNs;
    if (it->sequence == sequence) {
      matched = true;
      // Example: sent at 1,000,000 µs, received at 1,045,000 µs: 45,000,000 ns, so 45 ms.
      roundTripMs = static_cast<int>(elapsed / 1'000'000);
      it = pendingPings_.erase(it);
    } else if (elapsed >= kStalePingNs) {
      it = pendingPings_.erase(it);
    } else {
      ++it;
    }
  }
  if (matched) {
    SignalPingResolved(roundTripMs);
  }
}

bool UdpSocket::IsFromServer(const sockaddr* sender) const {
  // Family, port and address must all match; IPv6 flow and scope fields are not compared.
  if (!sender || !address_ || sender->sa_family != address_->ss_family) return false;
  if (sender->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sender);
    auto* b = reinterpret_cast<const sockaddr_in*>(address_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  // Any family left here is IPv6, since ParseAddrInfo keeps only IPv4 or IPv6 addresses.
  auto* a = reinterpret_cast<const sockaddr_in6*>(sender);
  auto* b = reinterpret_cast<const sockaddr_in6*>(address_);
  return a->sin6_port == b->sin6_port &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(in6_addr)) == 0;
}

void UdpSocket::StaticOnUdpSocketRead(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buffer,
                                      const sockaddr* sender, unsigned flags) {
  auto* socket = static_cast<UdpSocket*>(handle->data);
  CORVANE_CHECK(socket->networkLoop_->IsCurrentThread());
  // Wrapped before the first return, so every path hands the buffer to ReceiveBuffer.
  uv::ReceiveBuffer received(buffer, nread);
  // Zero bytes (libuv's nothing-more-to-read) and errors are ignored.
  if (nread <= 0) return;
  if (!socket->IsFromServer(sender)) {
    const uint64_t foreign = socket->foreignDatagrams_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ShouldLogOccurrence(foreign)) {
      RTC_LOG(LS_WARNING) << "udp: dropping a datagram from an unexpected address " << AddressText(sender)
                          << " (" << foreign << " so far)";
    }
    return;
  }
  // Timed only after the sender check: others cannot move the server's times.
  int64_t now = MonotonicMicros();
  // Carries this receive and the previous one from the server.
  ReceiveTimes times{now, socket->lastReceiveUs_};
  socket->lastReceiveUs_ = now;
  // A truncated datagram is not the one the peer sent.
  if (flags & UV_UDP_PARTIAL) return;
  const auto* data = reinterpret_cast<const uint8_t*>(received.Data());
  size_t length = received.UsedLength();
  // While connecting, anything but a discovery response is dropped.
  if (socket->connecting_.load()) {
    if (IsIpDiscoveryResponse(data, length)) {
      RTC_LOG(LS_VERBOSE) << "udp: read echo response of size: " << nread;
      socket->OnConnectionResponse(data, length);
    } else {
      RTC_LOG(LS_VERBOSE) << "udp: connection in progress but got packet of size: " << nread;
    }
    return;
  }
  if (length == kPingLength) {
    uint64_t sequence;
    std::memcpy(&sequence, data, sizeof(sequence));
    socket->ResolvePing(sequence, times);
    return;
  }
  // The buffer is passed by reference; receivers see it only during the call unless they take it.
  socket->SignalRead(times, received);
}

}  // namespace corvane
