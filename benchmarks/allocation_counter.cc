/*
 * Routes the global new and delete forms defined here through malloc and free, adding to one
 * process-wide counter that benchmarks read before their loop and again when reporting.
 */
#include "benchmarks/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Relaxed order is enough throughout: the counter orders no other memory.
std::atomic<int64_t> num_allocations{0};

void* CountedAllocate(std::size_t size) {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the next line would mistake for exhaustion.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
// Failure returns null instead of throwing; the attempt still counts.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace quorvanta {
namespace benchmarks {

int64_t NumAllocations() {
  return num_allocations.load(std::memory_order_relaxed);
}

void ReportAllocations(benchmark::State& state, int64_t start) {
  // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations show as
  // 3.
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(NumAllocations() - start),
                         benchmark::Counter::kAvgIterations);
}

}  // namespace benchmarks
}  // namespace quorvanta
