// The worker pool running 10,000 trivial units on 32 workers, against the
// baseline of 32 plain threads taking the units by an atomic index; and the
// time from closing the cancel channel to the done signal.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/concurrency/worker_pool.h"

namespace traskel::bench {
namespace {

constexpr int kUnits = 10000;
constexpr int kWorkers = 32;

std::vector<base::concurrency::ParallelWorkUnit> TrivialUnits(std::atomic<int64_t>& sum) {
  std::vector<base::concurrency::ParallelWorkUnit> units;
  units.reserve(kUnits);
  for (int i = 0; i < kUnits; ++i) {
    units.push_back([&sum, i](const base::core::ContextPtr&) { sum.fetch_add(i, std::memory_order_relaxed); });
  }
  return units;
}

void BM_WorkerPool(benchmark::State& state) {
  std::atomic<int64_t> sum{0};
  for (auto _ : state) {
    state.PauseTiming();
    auto units = TrivialUnits(sum);
    state.ResumeTiming();
    base::concurrency::ParallelExecuteWithCancel(base::core::Context::Background(), kWorkers, std::move(units),
                                                 base::concurrency::NewDoneChan())
        .Wait();
  }
  benchmark::DoNotOptimize(sum.load());
}
BENCHMARK(BM_WorkerPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainThreadsBaseline(benchmark::State& state) {
  std::atomic<int64_t> sum{0};
  for (auto _ : state) {
    state.PauseTiming();
    auto units = TrivialUnits(sum);
    state.ResumeTiming();
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&] {
        auto ctx = base::core::Context::Background();
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < units.size();) units[i](ctx);
      });
    }
    for (auto& t : threads) t.join();
  }
  benchmark::DoNotOptimize(sum.load());
}
BENCHMARK(BM_PlainThreadsBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Units of about 50 µs each; the measured time runs from closing the cancel
// channel to the close of the done channel (the running units finishing).
void BM_CancelToDone(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<base::concurrency::ParallelWorkUnit> units;
    std::atomic<int> started{0};
    for (int i = 0; i < 100000; ++i) {
      units.push_back([&started](const base::core::ContextPtr&) {
        ++started;
        auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < end) {
        }
      });
    }
    auto cancel = base::concurrency::NewDoneChan();
    auto done = base::concurrency::ParallelExecuteWithCancel(base::core::Context::Background(), kWorkers,
                                                             std::move(units), cancel);
    while (started.load() < 2 * kWorkers) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    cancel->Close();
    done.Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_CancelToDone)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

}  // namespace
}  // namespace traskel::bench
