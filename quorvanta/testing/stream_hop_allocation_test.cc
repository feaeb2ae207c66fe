// The steady state of a stream hop makes no heap allocation. The program
// replaces the global operator new with one that counts, except under a
// sanitizer, which owns operator new; the test is skipped there.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "absl/base/config.h"
#include "gtest/gtest.h"
#include "quorvanta/testing/stream_hop.h"

#if !defined(ABSL_HAVE_ADDRESS_SANITIZER) && \
    !defined(ABSL_HAVE_THREAD_SANITIZER) &&  \
    !defined(ABSL_HAVE_MEMORY_SANITIZER)
#define QUORVANTA_COUNTS_ALLOCATIONS 1

namespace {
std::atomic<int64_t> num_allocations{0};

void* CountedAllocate(std::size_t size) {
  num_allocations.fetch_add(1, std::memory_order_relaxed);
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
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
#endif

namespace quorvanta {
namespace {

class StreamHopAllocationTest : public ::testing::TestWithParam<int> {};

TEST_P(StreamHopAllocationTest, SteadyStateAllocatesNothing) {
#ifndef QUORVANTA_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "a sanitizer owns operator new";
#else
  testing::StreamHop hop(GetParam());
  for (int i = 0; i < 1000; ++i) hop.Hop();
  const int64_t before = num_allocations.load();
  hop.RunHops(10000);
  EXPECT_EQ(num_allocations.load() - before, 0);
#endif
}

TEST(StreamHopAllocationCountTest, CounterSeesAnAllocation) {
#ifndef QUORVANTA_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "a sanitizer owns operator new";
#else
  const int64_t before = num_allocations.load();
  auto* value = new int(1);
  EXPECT_EQ(num_allocations.load() - before, 1);
  delete value;
#endif
}

INSTANTIATE_TEST_SUITE_P(Mirrors, StreamHopAllocationTest,
                         ::testing::Values(1, 2));

}  // namespace
}  // namespace quorvanta
