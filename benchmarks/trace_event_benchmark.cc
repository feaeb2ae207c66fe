// Measures recording one trace event: straight into the tracer's ring buffer,
// through the profiler (which stamps the time), and a profiling scope around
// a call with profiling and tracing off, the default. Reports
// `allocs_per_iter`.

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "benchmarks/allocation_counter.h"
#include "glog/logging.h"
#include "quorvanta/framework/calculator.pb.h"
#include "quorvanta/framework/calculator_context.h"
#include "quorvanta/framework/calculator_state.h"
#include "quorvanta/framework/port/parse_text_proto.h"
#include "quorvanta/framework/profiler/graph_profiler.h"
#include "quorvanta/framework/profiler/graph_tracer.h"
#include "quorvanta/framework/profiler/trace_event.h"
#include "quorvanta/framework/timestamp.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/validated_graph_config.h"

namespace quorvanta {
namespace {
const std::string* StreamName() {
  static const std::string* const name = new std::string("stream");
  return name;
}

TraceEvent QueuedEvent(int64_t i) {
  return TraceEvent(GraphTrace::PACKET_QUEUED)
      .set_event_time(absl::FromUnixMicros(i))
      .set_node_id(1)
      .set_input_ts(Timestamp(i))
      .set_packet_ts(Timestamp(i))
      .set_stream_id(StreamName())
      .set_event_data(3);
}

// GraphTracer::LogEvent: registry lookup, thread index, one ring slot.
void BM_TracerLogEvent(benchmark::State& state) {
  static GraphTracer* tracer = nullptr;
  if (state.thread_index() == 0) tracer = new GraphTracer(ProfilerConfig());
  int64_t i = 0;
  const int64_t allocations = benchmarks::NumAllocations();
  for (auto _ : state) {
    tracer->LogEvent(QueuedEvent(i++));
  }
  if (state.thread_index() == 0) {
    benchmarks::ReportAllocations(state, allocations);
  }
  if (state.thread_index() == 0) {
    delete tracer;
    tracer = nullptr;
  }
}
BENCHMARK(BM_TracerLogEvent);
BENCHMARK(BM_TracerLogEvent)->Threads(4)->UseRealTime();

std::unique_ptr<ValidatedGraphConfig> Validated(const std::string& text) {
  auto validated = std::make_unique<ValidatedGraphConfig>();
  CHECK(validated->Initialize(ParseTextProtoOrDie<CalculatorGraphConfig>(text))
            .ok());
  return validated;
}

// LogEvent(ProfilingContext*, event) with tracing on: the time stamp from
// the profiler's clock, then the tracer.
void BM_ProfilerLogEvent(benchmark::State& state) {
  auto validated = Validated("profiler_config { trace_enabled: true }");
  auto profiler = std::make_shared<ProfilingContext>();
  profiler->Initialize(*validated);
  CHECK(profiler->Start(nullptr).ok());
  int64_t i = 0;
  const int64_t allocations = benchmarks::NumAllocations();
  for (auto _ : state) {
    LogEvent(profiler.get(), QueuedEvent(i++));
  }
  benchmarks::ReportAllocations(state, allocations);
}
BENCHMARK(BM_ProfilerLogEvent);

// A profiling scope around a call with the default configuration: the cost
// every Open, Process and Close pays when nothing is recorded.
void BM_ScopeWithProfilingOff(benchmark::State& state) {
  auto validated = Validated("");
  auto profiler = std::make_shared<ProfilingContext>();
  profiler->Initialize(*validated);
  CHECK(profiler->Start(nullptr).ok());
  CalculatorState calculator_state("n", 0, "SomeCalculator",
                                   CalculatorGraphConfig::Node(), profiler);
  CalculatorContext cc(
      &calculator_state,
      tool::TagMap::Create(std::vector<std::string>{}).value(),
      tool::TagMap::Create(std::vector<std::string>{}).value());
  const int64_t allocations = benchmarks::NumAllocations();
  for (auto _ : state) {
    GraphProfiler::Scope scope(GraphTrace::PROCESS, &cc,
                               cc.GetProfilingContext());
    benchmark::ClobberMemory();
  }
  benchmarks::ReportAllocations(state, allocations);
}
BENCHMARK(BM_ScopeWithProfilingOff)->Iterations(1000000);

// The loop of the benchmark above without the scope, to subtract.
void BM_LoopBaseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoopBaseline)->Iterations(1000000);
}  // namespace
}  // namespace quorvanta
