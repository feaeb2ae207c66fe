// Measures scheduling a trivial task on a thread pool and waiting until a
// worker has run it, one task at a time, so that the worker is asleep when
// each task arrives.

#include <cstdint>

#include "benchmark/benchmark.h"
#include "benchmarks/allocation_counter.h"
#include "glog/logging.h"
#include "quorvanta/framework/deps/notification.h"
#include "quorvanta/framework/deps/thread_pool.h"

namespace quorvanta {
namespace {

void BM_ScheduleAndRun(benchmark::State& state) {
  ThreadPool pool("bench", static_cast<int>(state.range(0)));
  CHECK(pool.StartWorkers().ok());
  const int64_t start = benchmarks::NumAllocations();
  for (auto _ : state) {
    quorvanta::Notification done;
    pool.Schedule([&done] { done.Notify(); });
    done.WaitForNotification();
  }
  benchmarks::ReportAllocations(state, start);
}
BENCHMARK(BM_ScheduleAndRun)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace quorvanta
