/*
 * Routes the global new and delete operators through malloc and free, updating process-wide atomic
 * counters on the way. Allocation raises the call count, then the live bytes, then possibly the
 * peak; deletion lowers only the live bytes. The query functions read these counters with relaxed
 * ordering, so they give totals but do not synchronise threads.
 */
#include "benchmarks/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> num_allocations{0};
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void CountBytes(void* memory) {
  if (memory == nullptr) return;
  const int64_t size = static_cast<int64_t>(malloc_usable_size(memory));
  const int64_t live =
      live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
  // least as high. With live 150 and peak 100, a concurrent store of 180 stops it.
  while (live > peak && !peak_bytes.compare_exchange_weak(
                            peak, live, std::memory_order_relaxed)) {
  }
}

void* CountedAllocate(std::size_t size) {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  CountBytes(memory);
  return memory;
}

void* CountedAllocateNoThrow(std::size_t size) {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  void* memory = std::malloc(size == 0 ? 1 : size);
  CountBytes(memory);
  return memory;
}

void CountedFree(void* memory) {
  if (memory == nullptr) return;
  // The size must be read before the block is freed, and by the same measure CountBytes added.
  live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(memory)),
                       std::memory_order_relaxed);
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocateNoThrow(size);
}
void operator delete(void* memory) noexcept { CountedFree(memory); }
void operator delete[](void* memory) noexcept { CountedFree(memory); }
void operator delete(void* memory, std::size_t) noexcept {
  CountedFree(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  CountedFree(memory);
}

namespace quorvanta {
namespace benchmarks {

int64_t NumAllocations() {
  return num_allocations.load(std::memory_order_relaxed);
}

int64_t LiveBytes() { return live_bytes.load(std::memory_order_relaxed); }

int64_t PeakBytes() { return peak_bytes.load(std::memory_order_relaxed); }

void ResetPeakBytes() {
  peak_bytes.store(live_bytes.load(std::memory_order_relaxed),
                   std::memory_order_relaxed);
}

void ReportAllocations(benchmark::State& state, int64_t start) {
  // kAvgIterations divides by the iteration count: 30 allocations over 10 iterations report 3.
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(NumAllocations() - start),
                         benchmark::Counter::kAvgIterations);
}

}  // namespace benchmarks
}  // namespace quorvanta
