#include "native/uv/threaded_event_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "native/core/check.h"
#include "rtc_base/logging.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

namespace corvane::uv {

namespace {

// libuv closes its descriptors with a raw close system call, which
// ThreadSanitizer does not see: the number keeps the record of libuv's last
// use (the wake-up writes of other threads, this thread's reads), and when
// an open it does not follow either (openat) takes the number again, that
// file's close looks unordered with them. Told here, on the loop's thread
// once no other thread can signal the loop, the record ends with the
// descriptor.
void ForgetLoopDescriptors([[maybe_unused]] uv_loop_t* loop) {
#if defined(__SANITIZE_THREAD__)
  // The wake-up's event descriptor, the signal pipe uv_loop_init makes for
  // child processes, the epoll descriptor.
  for (int fd : {loop->async_io_watcher.fd, loop->async_wfd, loop->signal_pipefd[0], loop->signal_pipefd[1],
                 uv_backend_fd(loop)}) {
    if (fd >= 0) {
      __sanitizer_syscall_pre_impl_close(fd);
    }
  }
#endif
}

}  // namespace

ThreadedEventLoop::ThreadedEventLoop(const StartHook& startHook, const StopHook& stopHook)
    : startHook_(startHook), stopHook_(stopHook) {
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  thread_ = std::thread([this, &started] { Run(&started); });
  ready.wait();
}

ThreadedEventLoop::~ThreadedEventLoop() {
  Stop();
}

void ThreadedEventLoop::Stop() {
  CORVANE_CHECK(!IsCurrentThread());
  std::lock_guard<std::mutex> lock(stopMutex_);
  {
    std::lock_guard<std::mutex> handleLock(stopHandleMutex_);
    if (stopHandle_) {
      uv_async_send(stopHandle_);
    }
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool ThreadedEventLoop::IsCurrentThread() const {
  pthread_t id = threadId_.load(std::memory_order_acquire);
  return id != pthread_t{} && pthread_equal(id, pthread_self()) != 0;
}

bool ThreadedEventLoop::Post(std::unique_ptr<Task>&& task) {
  return queue_->Post(std::move(task));
}

void ThreadedEventLoop::Run(std::promise<void>* started) {
  threadId_.store(pthread_self(), std::memory_order_release);

  loop_ = static_cast<uv_loop_t*>(std::malloc(sizeof(uv_loop_t)));
  CORVANE_CHECK(loop_ && "out of memory for the event loop");
  uv_loop_init(loop_);
  loop_->data = this;

  stopHandle_ = static_cast<uv_async_t*>(std::malloc(sizeof(uv_async_t)));
  CORVANE_CHECK(stopHandle_ && "out of memory for the stop handle");
  uv_async_init(loop_, stopHandle_, [](uv_async_t* handle) {
    uv_stop(static_cast<uv_loop_t*>(handle->data));
  });
  stopHandle_->data = loop_;

  queue_ = std::make_unique<PostQueue>(loop_);

  started->set_value();

  if (startHook_) {
    startHook_(loop_);
    startHook_ = nullptr;
  }

  uv_run(loop_, UV_RUN_DEFAULT);

  {
    std::lock_guard<std::mutex> lock(stopHandleMutex_);
    uv_close(reinterpret_cast<uv_handle_t*>(stopHandle_),
             [](uv_handle_t* handle) { std::free(handle); });
    stopHandle_ = nullptr;
  }

  if (stopHook_) {
    stopHook_();
    stopHook_ = nullptr;
  }

  // From here on posts are refused on the poster's thread.
  queue_->Shutdown();

  while (uv_run(loop_, UV_RUN_ONCE) != 0) {
  }
  ForgetLoopDescriptors(loop_);
  uv_loop_close(loop_);
  std::free(loop_);
  loop_ = nullptr;
  threadId_.store(pthread_t{}, std::memory_order_release);
}

namespace {
std::atomic<SetSockOptFunction> g_setsockopt{&::setsockopt};
}  // namespace

void SetSetSockOptForTesting(SetSockOptFunction function) {
  g_setsockopt.store(function ? function : &::setsockopt);
}

int SetTypeOfService(uv_udp_t* handle, bool enable) {
  uv_os_fd_t fd;
  int result = uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd);
  if (result != 0) {
    return result;
  }
  SetSockOptFunction setOpt = g_setsockopt.load();

  // Linux applies the marking of an IPv6 socket only through the traffic class.
  int domain = AF_INET;
  socklen_t length = sizeof(domain);
  bool ipv6 = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET6;
  auto mark = [&](int value) {
    int ok = setOpt(fd, IPPROTO_IP, IP_TOS, &value, sizeof(value));
    if (ipv6) {
      ok = setOpt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value));
    }
    return ok == 0;
  };

  if (enable) {
    if (!mark(0xA0)) {
      mark(0x60);
    }
  } else {
    mark(0);
  }
  return 0;
}

}  // namespace corvane::uv
