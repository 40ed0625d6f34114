#pragma once

#include <uv.h>

#include <cstdint>

#include "rtc_base/thread.h"

namespace corvane::media {

// WebRTC's thread for a libuv loop's thread. It never runs a message loop of
// its own: its socket server's wake-up signals a libuv async handle, and the
// loop then runs every ready WebRTC task between its own tasks and arms a
// libuv timer for the next delayed one. Immediate posts, delayed posts and
// blocking calls from other threads all wake the loop this way.
//
// Nothing on the loop makes a blocking call to another WebRTC thread: the
// loop would wait (in the socket server) and every packet with it. It still
// works, for WebRTC code that might, and is counted and logged.
//
// Created and destroyed on the loop's thread; the owner registers it with
// rtc::ThreadManager::SetCurrentThread. The destructor takes that
// registration back, so nothing WebRTC runs on the thread later can reach the
// freed object.
class UvLoopThread : public rtc::Thread {
 public:
  explicit UvLoopThread(uv_loop_t* loop);
  ~UvLoopThread() override;

  UvLoopThread(const UvLoopThread&) = delete;
  UvLoopThread& operator=(const UvLoopThread&) = delete;

  // How often a task on the loop waited for a blocking call. Any thread.
  uint64_t BlockingWaits() const;

 private:
  class LoopSocketServer;

  static void OnWake(uv_async_t* handle);
  static void OnTimer(uv_timer_t* handle);
  // Runs the ready tasks and schedules the next wake-up.
  void Drain();

  LoopSocketServer* const server_;  // owned by the base class
  uv_async_t* wake_;
  uv_timer_t* timer_;
};

}  // namespace corvane::media
