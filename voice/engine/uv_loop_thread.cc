#include "voice/engine/uv_loop_thread.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "native/core/check.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_server.h"

namespace corvane::media {

namespace {

// Ready tasks run in rounds of ProcessMessages(0); after this many rounds the
// rest waits for the loop's next pass, so a task that keeps posting cannot
// starve the loop's own handles.
constexpr int kRoundsPerWake = 8;

void FreeHandle(uv_handle_t* handle) {
  std::free(handle);
}

template <typename Handle>
Handle* AllocateHandle() {
  auto* handle = static_cast<Handle*>(std::malloc(sizeof(Handle)));
  CORVANE_CHECK(handle != nullptr);
  return handle;
}

}  // namespace

// The socket server of the loop's thread. Waiting without a timeout returns
// at once: the loop does the waiting. A real wait happens only when a task on
// the loop thread makes a blocking call to another thread; the other side's
// completion wakes it through WakeUp.
class UvLoopThread::LoopSocketServer : public rtc::SocketServer {
 public:
  rtc::Socket* CreateSocket(int /*family*/, int /*type*/) override {
    return nullptr;
  }

  bool Wait(webrtc::TimeDelta maxWait, bool /*processIo*/) override {
    if (!maxWait.IsZero()) {
      if (blockingWaits_.fetch_add(1, std::memory_order_relaxed) == 0)
        RTC_LOG(LS_WARNING) << "A task on the worker loop waits for a blocking call";
      event_.Wait(maxWait);
    }
    return true;
  }

  void WakeUp() override {
    event_.Set();
    std::lock_guard lock(mutex_);
    if (wake_)
      uv_async_send(wake_);
  }

  uint64_t BlockingWaits() const { return blockingWaits_.load(std::memory_order_relaxed); }

  // Posts may come from any thread up to the end of the base class's
  // destructor; once detached they no longer touch the handle.
  void Attach(uv_async_t* wake) {
    std::lock_guard lock(mutex_);
    wake_ = wake;
  }

 private:
  rtc::Event event_;
  std::atomic<uint64_t> blockingWaits_{0};
  std::mutex mutex_;
  uv_async_t* wake_ = nullptr;
};

UvLoopThread::UvLoopThread(uv_loop_t* loop)
    : rtc::Thread(std::make_unique<LoopSocketServer>(), /*do_init=*/false),
      server_(static_cast<LoopSocketServer*>(socketserver())),
      wake_(AllocateHandle<uv_async_t>()),
      timer_(AllocateHandle<uv_timer_t>()) {
  uv_async_init(loop, wake_, &UvLoopThread::OnWake);
  wake_->data = this;
  uv_timer_init(loop, timer_);
  timer_->data = this;
  server_->Attach(wake_);
  DoInit();
}

UvLoopThread::~UvLoopThread() {
  // WebRTC keeps the current thread in a thread-local registry that does not
  // forget a destroyed thread by itself.
  rtc::ThreadManager* manager = rtc::ThreadManager::Instance();
  if (manager->CurrentThread() == this)
    manager->SetCurrentThread(nullptr);

  // Refuse further posts, then detach the handles: a wake-up or timer still
  // queued in the loop finds no object.
  Quit();
  server_->Attach(nullptr);
  wake_->data = nullptr;
  timer_->data = nullptr;
  uv_timer_stop(timer_);
  uv_close(reinterpret_cast<uv_handle_t*>(wake_), &FreeHandle);
  uv_close(reinterpret_cast<uv_handle_t*>(timer_), &FreeHandle);
  // The base class destroys the tasks still queued without running them.
}

uint64_t UvLoopThread::BlockingWaits() const {
  return server_->BlockingWaits();
}

void UvLoopThread::OnWake(uv_async_t* handle) {
  if (auto* self = static_cast<UvLoopThread*>(handle->data))
    self->Drain();
}

void UvLoopThread::OnTimer(uv_timer_t* handle) {
  if (auto* self = static_cast<UvLoopThread*>(handle->data))
    self->Drain();
}

void UvLoopThread::Drain() {
  CORVANE_CHECK(IsCurrent());
  for (int round = 0; round < kRoundsPerWake && GetDelay() == 0; ++round)
    ProcessMessages(0);

  int delay = GetDelay();
  if (delay == 0) {
    uv_async_send(wake_);
  } else if (delay == kForever) {
    uv_timer_stop(timer_);
  } else {
    // The loop's cached time may be stale by now; an early timer would only
    // wake the loop to find nothing due.
    uv_update_time(timer_->loop);
    uv_timer_start(timer_, &UvLoopThread::OnTimer, static_cast<uint64_t>(delay), 0);
  }
}

}  // namespace corvane::media
