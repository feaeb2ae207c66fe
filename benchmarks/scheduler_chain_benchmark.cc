// Measures node invocations driven by the node and its scheduler queue: a
// chain of ten pass-through nodes behind one graph input stream, fed one
// packet at a time, so that every iteration runs ten invocations.
// "allocs_per_invocation" counts heap allocations per invocation.
//
// BM_PassThroughChain/0 runs the queue's tasks on the benchmark thread, one
// task per packet: the worker that ran an invocation takes the next one
// through the queue. BM_PassThroughChain/1 runs them on a pool of one worker,
// woken for each packet. BM_GraphPassThroughChain runs the same chain as a
// CalculatorGraph (graph input stream, scheduler, WaitUntilIdle), on the
// application thread (0) or on a pool of one worker (1). For instruction counts
// run the fixed-count variant under callgrind; the measured loop switches
// collection on and off, so the total Ir divided by 100000 is the cost of one
// invocation (the graph-input feed included):
//   valgrind --tool=callgrind --collect-atstart=no
//     build/benchmarks/scheduler_chain_benchmark
//     --benchmark_filter=BM_PassThroughChain/0/iterations:10000

#include <valgrind/callgrind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "benchmarks/allocation_counter.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_graph.h"
#include "quorvanta/framework/deps/thread_pool.h"
#include "quorvanta/framework/executor.h"
#include "quorvanta/framework/packet.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/testing/scheduler_queue_driver.h"

namespace quorvanta {
namespace {
constexpr int kChainLength = 10;

std::string ChainConfig() {
  std::string config = "input_stream: \"s0\"\n";
  for (int i = 0; i < kChainLength; ++i) {
    absl::StrAppend(&config,
                    "node { calculator: \"PassThroughCalculator\" "
                    "input_stream: \"s",
                    i, "\" output_stream: \"s", i + 1, "\" }\n");
  }
  return config;
}

// Keeps the tasks it is given; the benchmark runs them on its own thread.
class CallerExecutor : public Executor {
 public:
  CallerExecutor() { queues_.reserve(16); }
  void AddTask(TaskQueue* queue) override { queues_.push_back(queue); }
  void Schedule(std::function<void()> /*task*/) override {
    LOG(FATAL) << "not used";
  }
  void RunAll() {
    while (!queues_.empty()) {
      TaskQueue* queue = queues_.back();
      queues_.pop_back();
      queue->RunNextTask();
    }
  }

 private:
  std::vector<TaskQueue*> queues_;
};

// One worker thread.
class PoolExecutor : public Executor {
 public:
  PoolExecutor() : pool_(1) { CHECK(pool_.StartWorkers().ok()); }
  void Schedule(std::function<void()> task) override {
    pool_.Schedule(std::move(task));
  }

 private:
  ThreadPool pool_;
};

void BM_PassThroughChain(benchmark::State& state) {
  const bool on_pool = state.range(0) == 1;
  CallerExecutor caller;
  PoolExecutor pool;
  testing_internal::SchedulerQueueDriver driver(
      on_pool ? static_cast<Executor*>(&pool) : &caller);
  CHECK(driver.Initialize(ChainConfig()).ok());
  CHECK(driver.StartRun().ok());
  const Packet packet = MakePacket<int>(1);
  int64_t t = 0;
  const auto feed_one = [&] {
    driver.AddPacket("s0", packet.At(Timestamp(t++)));
    if (on_pool) {
      driver.WaitUntilIdle();
    } else {
      caller.RunAll();
    }
  };
  // Warm up: every queue, ring and context reaches its steady size.
  caller.RunAll();
  driver.WaitUntilIdle();
  for (int i = 0; i < 1000; ++i) feed_one();
  const int64_t allocations = benchmarks::NumAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (auto _ : state) feed_one();
  CALLGRIND_TOGGLE_COLLECT;
  state.counters["allocs_per_invocation"] = benchmark::Counter(
      static_cast<double>(benchmarks::NumAllocations() - allocations) /
      (static_cast<double>(state.iterations()) * kChainLength));
  state.SetItemsProcessed(state.iterations() * kChainLength);
  driver.CloseInputs();
  caller.RunAll();
  CHECK(driver.FinishRun().empty());
}
BENCHMARK(BM_PassThroughChain)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PassThroughChain)->Arg(0)->Iterations(10000);

void BM_GraphPassThroughChain(benchmark::State& state) {
  std::string config = ChainConfig();
  if (state.range(0) == 0) {
    absl::StrAppend(&config,
                    "executor { type: \"ApplicationThreadExecutor\" }\n");
  } else {
    absl::StrAppend(&config, "num_threads: 1\n");
  }
  CalculatorGraph graph;
  CHECK(graph.Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(config))
            .ok());
  CHECK(graph.StartRun({}).ok());
  const Packet packet = MakePacket<int>(1);
  const std::string stream = "s0";
  int64_t t = 0;
  const auto feed_one = [&] {
    CHECK(graph.AddPacketToInputStream(stream, packet.At(Timestamp(t++))).ok());
    CHECK(graph.WaitUntilIdle().ok());
  };
  for (int i = 0; i < 1000; ++i) feed_one();
  const int64_t allocations = benchmarks::NumAllocations();
  CALLGRIND_TOGGLE_COLLECT;
  for (auto _ : state) feed_one();
  CALLGRIND_TOGGLE_COLLECT;
  state.counters["allocs_per_invocation"] = benchmark::Counter(
      static_cast<double>(benchmarks::NumAllocations() - allocations) /
      (static_cast<double>(state.iterations()) * kChainLength));
  state.SetItemsProcessed(state.iterations() * kChainLength);
  CHECK(graph.CloseAllInputStreams().ok());
  CHECK(graph.WaitUntilDone().ok());
}
BENCHMARK(BM_GraphPassThroughChain)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_GraphPassThroughChain)->Arg(0)->Iterations(10000);
}  // namespace
}  // namespace quorvanta
