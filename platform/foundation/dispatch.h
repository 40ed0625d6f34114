#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/clock.h"

namespace foundation {

using Task = std::function<void()>;

enum class QueuePriority { kHigh, kDefault, kLow, kBackground };

// Dispatch queues. The main queue runs on the main run loop (in every mode);
// serial queues run one task at a time in posting order on a thread of their
// own; global queues run tasks concurrently on a small pool per priority.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  static std::shared_ptr<Queue> Main();
  static std::shared_ptr<Queue> Serial(std::string label);
  static std::shared_ptr<Queue> Global(QueuePriority priority = QueuePriority::kDefault);

  virtual ~Queue() = default;
  virtual const std::string& label() const = 0;
  // Any thread.
  virtual void async(Task task) = 0;
  // Runs `task` on the queue and waits for it, without a time limit.
  // Calling it from the queue's own thread would wait forever: a fatal
  // check. Never call it where the queue's work may be waiting for the
  // calling thread (the main thread waiting for a queue whose task waits for
  // main deadlocks both).
  virtual void sync(Task task) = 0;
  // Runs `task` on the queue once `delay` has passed on the current Clock.
  void after(Duration delay, Task task);
  // True while the calling thread runs a task of this queue (the main queue:
  // on the main thread).
  virtual bool isCurrent() const = 0;
};

// Tracks a set of tasks; notify runs once the set is empty.
class Group {
 public:
  Group();
  void enter();
  void leave();
  void async(const std::shared_ptr<Queue>& queue, Task task);
  // Runs `task` on `queue` when the count next reaches zero (at once when it
  // is zero now).
  void notify(const std::shared_ptr<Queue>& queue, Task task);
  // Waits at most `limit` of real time; true when the group emptied.
  bool wait(Duration limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace foundation
