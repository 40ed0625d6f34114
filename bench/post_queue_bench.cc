// PostQueue post-and-run throughput against a plain mutex-guarded vector with
// a condition variable, and BufferPool against malloc/free, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "native/uv/allocator.h"
#include "native/uv/threaded_event_loop.h"

namespace {

constexpr int kTasksPerProducer = 20000;

// Measures throughput with producers posting from their own threads while one loop thread runs the
// tasks.
void BM_PostQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  corvane::uv::ThreadedEventLoop loop;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      // Every producer captures the same loop and counter by reference; the tasks only count
      // themselves.
      threads.emplace_back([&] {
        for (int i = 0; i < kTasksPerProducer; ++i) loop.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      });
    }
    for (auto& t : threads) t.join();
    // An empty synchronous post closes each iteration, the role the promise plays in the baseline.
    loop.PostSync([] {});
    benchmark::DoNotOptimize(ran.load());
  }
  // Counts tasks, not iterations; with 4 producers that is 80000 per iteration.
  state.SetItemsProcessed(state.iterations() * producers * kTasksPerProducer);
}
// Real time, since the work runs on threads the CPU timer of the benchmark thread does not see.
BENCHMARK(BM_PostQueue)->Arg(1)->Arg(4)->UseRealTime();

// Baseline: the simplest correct cross-thread queue.
class MutexQueue {
 public:
  // The thread starts in the initializer, so worker_ is declared last: the mutex, condition
  // variable and vector must already exist when Loop runs.
  MutexQueue() : worker_([this] { Loop(); }) {}
  ~MutexQueue() {
    // An empty function is the stop signal; any task queued behind it in the same batch is not
    // run.
    Post(nullptr);
    worker_.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    // Swapping the pending vector out under the lock lets the tasks run without holding the mutex,
    // so producers keep posting while a batch runs.
    std::vector<std::function<void()>> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !pending_.empty(); });
        batch.swap(pending_);
      }
      for (auto& f : batch) {
        if (!f) return;
        f();
      }
      batch.clear();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> pending_;
  // Must stay the last member (see constructor).
  std::thread worker_;
};

void BM_MutexQueueBaseline(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  MutexQueue queue;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTasksPerProducer; ++i) queue.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      });
    }
    for (auto& t : threads) t.join();
    // There is one worker and it runs tasks in order, so once this task runs, every earlier post
    // has run too.
    std::promise<void> done;
    queue.Post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * producers * kTasksPerProducer);
}
BENCHMARK(BM_MutexQueueBaseline)->Arg(1)->Arg(4)->UseRealTime();

void BM_BufferPool(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Each iteration takes a request and its buffer from the pool and returns both straight away.
    uv_buf_t buffer = uv_buf_init(nullptr, 0);
    uv_udp_send_t* request = corvane::uv::AllocRequest(&buffer, len);
    benchmark::DoNotOptimize(buffer.base);
    corvane::uv::FreeSendRequest(request, 0);
  }
}
BENCHMARK(BM_BufferPool)->Arg(160)->Arg(1200);

void BM_MallocBaseline(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* request = std::malloc(sizeof(uv_udp_send_t));
    // Two allocations per iteration, as the pooled path hands out a request and a buffer.
    void* block = std::malloc(len + 4);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(block);
    std::free(block);
    std::free(request);
  }
}
BENCHMARK(BM_MallocBaseline)->Arg(160)->Arg(1200);

}  // namespace

int main(int argc, char** argv) {
  // The /real_time suffix is part of the names because those benchmarks use real time; no goals
  // are set, so each figure prints without a verdict.
  return corvane::bench::RunWithRatios(argc, argv,
                                       {{"BM_PostQueue/1/real_time", "BM_MutexQueueBaseline/1/real_time"},
                                        {"BM_PostQueue/4/real_time", "BM_MutexQueueBaseline/4/real_time"},
                                        {"BM_BufferPool/160", "BM_MallocBaseline/160"},
                                        {"BM_BufferPool/1200", "BM_MallocBaseline/1200"}});
}
