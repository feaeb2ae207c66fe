// Counts the heap allocations of the benchmark program: the program that links
// allocation_counter.cc replaces the global operator new with one that
// increments a counter before it allocates.

#ifndef QUORVANTA_BENCHMARKS_ALLOCATION_COUNTER_H_
#define QUORVANTA_BENCHMARKS_ALLOCATION_COUNTER_H_

#include <cstdint>

#include "benchmark/benchmark.h"

namespace quorvanta {
namespace benchmarks {

// The number of calls to the global operator new so far, on every thread.
int64_t NumAllocations();

// Reports the allocations made since `start` (a NumAllocations() value) per
// iteration of `state`, as the counter "allocs_per_iter".
void ReportAllocations(benchmark::State& state, int64_t start);

}  // namespace benchmarks
}  // namespace quorvanta

#endif  // QUORVANTA_BENCHMARKS_ALLOCATION_COUNTER_H_
