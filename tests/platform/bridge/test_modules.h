#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/foundation/run_loop.h"

namespace bridge::testing {

// Modules the bridge tests register; each reports what it saw through its
// callbacks so tests can read it from the script driver's records. Counts
// are per instance, so per bridge: an earlier test's bridge may still be
// running its invalidates when the next test starts.
class EchoModule : public Module {
 public:
  std::atomic<int> constantsGathered{0};
  std::atomic<int> invalidated{0};

  EchoModule() {
    exportMethod("echo", {Arg::kAny, Arg::kCallback},
                 [](const Arguments& a) { a.callback(1)({a[0]}); });
    exportMethod("kinds",
                 {Arg::kNumber, Arg::kInteger, Arg::kBoolean, Arg::kString, Arg::kArray,
                  Arg::kDictionary, Arg::kCallback},
                 [](const Arguments& a) { a.callback(6)({a[0], a[1], a[2], a[3], a[4], a[5]}); });
    exportMethod("resolve", {Arg::kAny, Arg::kPromise},
                 [](const Arguments& a) { a.promise().resolve(a[0]); });
    exportMethod("reject", {Arg::kString, Arg::kPromise},
                 [](const Arguments& a) { a.promise().reject("E_TEST", a.string(0).value_or("")); });
    // Many threads race to answer; only one answer may reach the script.
    exportMethod("race", {Arg::kCallback, Arg::kPromise}, [](const Arguments& a) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([a, i] {
          a.callback(0)({i});
          if (i % 2) {
            a.promise().resolve(i);
          } else {
            a.promise().reject("E_RACE", "lost");
          }
        });
      }
      for (auto& t : threads) t.join();
    });
  }
  Value constantsToExport() override {
    ++constantsGathered;
    return foundation::MakeDictionary({{"answer", 42}});
  }
  void invalidate() override { ++invalidated; }
};

// Reports, for each call, whether it ran on the queue it declared.
class MainModule : public Module {
 public:
  static inline std::atomic<bool> constantsOnMain{false};
  MainModule() {
    exportMethod("where", {Arg::kCallback},
                 [](const Arguments& a) { a.callback(0)({foundation::IsMainThread()}); });
  }
  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }
  bool requiresMainQueueSetup() const override { return true; }
  Value constantsToExport() override {
    constantsOnMain = foundation::IsMainThread();
    return Value();
  }
};

class NamedQueueModule : public Module {
 public:
  static std::shared_ptr<foundation::Queue> Shared() {
    static auto queue = foundation::Queue::Serial("test_named_queue");
    return queue;
  }
  NamedQueueModule() {
    exportMethod("where", {Arg::kCallback},
                 [](const Arguments& a) { a.callback(0)({Shared()->isCurrent()}); });
  }
  std::shared_ptr<foundation::Queue> methodQueue() override { return Shared(); }
};

// Runs on NamedQueueModule's queue, asked for through the bridge.
class BorrowingModule : public Module {
 public:
  BorrowingModule() {
    exportMethod("where", {Arg::kCallback}, [](const Arguments& a) {
      a.callback(0)({NamedQueueModule::Shared()->isCurrent()});
    });
  }
  std::shared_ptr<foundation::Queue> methodQueue() override {
    return bridge()->methodQueueOf("NamedQueue");
  }
};

class TickEmitter : public EventEmitter {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  TickEmitter() {
    // Sends `count` events from a worker thread, then answers.
    exportMethod("burst", {Arg::kInteger, Arg::kCallback},
                 [this](const Arguments& a) { burst(a.integer(0), 0, a.callback(1)); });
    // The same with `items` dictionaries in each body: enough allocation to
    // make the script's collector run while an event is converted.
    exportMethod("burstWithItems", {Arg::kInteger, Arg::kInteger, Arg::kCallback},
                 [this](const Arguments& a) { burst(a.integer(0), a.integer(1), a.callback(2)); });
  }
  void burst(int64_t count, int64_t items, Callback done) {
    auto self = std::static_pointer_cast<TickEmitter>(shared_from_this());
    std::thread([self, count, items, done] {
      Value list = Value::NewArray();  // the same in every body; only read
      for (int64_t k = 0; k < items; ++k) list.array()->push_back(foundation::MakeDictionary({{"k", k}}));
      for (int64_t i = 0; i < count; ++i) {
        self->sendEvent("tick", foundation::MakeDictionary(
                                    {{"n", i}, {"text", "tick " + std::to_string(i)}, {"items", list}}));
      }
      self->sendEvent("not-declared", Value());
      done();
    }).detach();
  }
  std::vector<std::string> supportedEvents() const override { return {"tick"}; }
  void startObserving() override { ++starts; }
  void stopObserving() override { ++stops; }
};

// A method that waits for the main thread, as methods touching main-thread
// state do.
class MainWaiter : public Module {
 public:
  std::atomic<int> invalidated{0};
  static inline std::promise<void>* entered = nullptr;  // set by the test
  MainWaiter() {
    exportMethod("waitForMain", {Arg::kCallback}, [](const Arguments& a) {
      if (entered) entered->set_value();
      foundation::Queue::Main()->sync([] {});
      a.callback(0)();
    });
  }
  void invalidate() override { ++invalidated; }
};

class Unnamed : public Module {};

// Answers and sends values made in C++: `Values` is set by the test before
// the bridge starts and cleared after it ends.
class CrossingModule : public EventEmitter {
 public:
  static inline std::vector<Value> Values;
  CrossingModule() {
    exportMethod("make", {Arg::kInteger, Arg::kPromise},
                 [](const Arguments& a) { a.promise().resolve(Values.at(a.integer(0))); });
    exportMethod("emit", {Arg::kInteger}, [this](const Arguments& a) {
      sendEvent("value", foundation::MakeArray({a.integer(0), Values.at(a.integer(0))}));
    });
    // Reads past its one argument.
    exportMethod("pastArity", {Arg::kCallback}, [](const Arguments& a) {
      a.callback(0)({a[3], a.number(7), a.string(2).has_value(), static_cast<bool>(a.callback(4))});
    });
  }
  std::vector<std::string> supportedEvents() const override { return {"value"}; }
};

}  // namespace bridge::testing

namespace bridge::testing {

// Collects what a script bundle reports through NativeModules.Recorder.
class Recorder : public Module {
 public:
  static std::vector<Value> Entries() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Store();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Store().clear();
  }
  Recorder() {
    exportMethod("record", {Arg::kAny}, [](const Arguments& a) {
      std::lock_guard<std::mutex> lock(Mutex());
      Store().push_back(a[0]);
    });
    exportMethod("reload", {}, [this](const Arguments&) { bridge()->requestReload(); });
    // As "record", for a value that carries secrets.
    exportMethod("recordSecret", {Arg::kAny}, [](const Arguments& a) {
      std::lock_guard<std::mutex> lock(Mutex());
      Store().push_back(a[0]);
    });
    markCarriesSecrets("recordSecret");
    // Entries [index, value], for values that arrive in any order.
    exportMethod("recordCase", {Arg::kInteger, Arg::kAny}, [](const Arguments& a) {
      std::lock_guard<std::mutex> lock(Mutex());
      Store().push_back(foundation::MakeArray({a.integer(0), a[1]}));
    });
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Value>& Store() {
    static std::vector<Value> entries;
    return entries;
  }
};

}  // namespace bridge::testing
