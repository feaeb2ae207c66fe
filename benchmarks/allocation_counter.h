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

// The bytes allocated through the global operator new and not yet freed, and
// the highest value they reached since the last ResetPeakBytes(). Sizes are
// the allocator's usable sizes.
int64_t LiveBytes();
int64_t PeakBytes();
// Starts a new high-water mark at the current live bytes.
void ResetPeakBytes();

// Reports the allocations made since `start` (a NumAllocations() value) per
// iteration of `state`, as the counter "allocs_per_iter".
void ReportAllocations(benchmark::State& state, int64_t start);

}  // namespace benchmarks
}  // namespace quorvanta

#endif  // QUORVANTA_BENCHMARKS_ALLOCATION_COUNTER_H_
