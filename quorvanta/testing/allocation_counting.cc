/*
 * Replaces the global operator new and delete so that tests can measure heap use: each replaced
 * new bumps one process-wide counter, then takes memory from malloc.
 */
#include "quorvanta/testing/allocation_counting.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "absl/base/config.h"

#if !defined(ABSL_HAVE_ADDRESS_SANITIZER) && \
    !defined(ABSL_HAVE_THREAD_SANITIZER) &&  \
    !defined(ABSL_HAVE_MEMORY_SANITIZER)
// Sanitizers bring their own operator new and delete, which replacements here would displace.
#define QUORVANTA_COUNTS_ALLOCATIONS 1
#endif

namespace {
// Constant-initialized, so allocations made by other files' static initializers are counted too.
std::atomic<int64_t> num_allocations{0};
}  // namespace

#ifdef QUORVANTA_COUNTS_ALLOCATIONS
namespace {
void* CountedAllocate(std::size_t size) {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like failure, so zero bytes become one.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Counted before malloc runs, so failed attempts count too.
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// Must pair with the malloc above.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
#endif

namespace quorvanta {
namespace testing {

bool CountsAllocations() {
#ifdef QUORVANTA_COUNTS_ALLOCATIONS
  return true;
#else
  return false;
#endif
}

// Never reset, so compare two readings: 120 before and 123 after means 3 allocations, from all
// threads. Stays 0 when CountsAllocations() is false.
int64_t NumHeapAllocations() {
  return num_allocations.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace quorvanta
