// Measures one hop of a packet between two nodes, without a graph: the packet
// is written to an output shard, the in-order output stream handler
// propagates it to one or two mirrors (default input stream handlers over
// their queues), and each mirror computes its readiness, fills the input set
// into its context and clears it again, as a node does around Process().

#include "benchmark/benchmark.h"
#include "benchmarks/allocation_counter.h"
#include "quorvanta/testing/stream_hop.h"

namespace quorvanta {
namespace {

void BM_PassThroughHop(benchmark::State& state) {
  testing::StreamHop hop(static_cast<int>(state.range(0)));
  const int64_t start = benchmarks::NumAllocations();
  for (auto _ : state) hop.Hop();
  benchmarks::ReportAllocations(state, start);
}
BENCHMARK(BM_PassThroughHop)->Arg(1)->Arg(2);

}  // namespace
}  // namespace quorvanta
