// The steady state of a stream hop makes no heap allocation. The program
// counts the calls to the global operator new, except under a sanitizer,
// which owns operator new; the test is skipped there.

#include <cstdint>

#include "gtest/gtest.h"
#include "quorvanta/testing/allocation_counting.h"
#include "quorvanta/testing/stream_hop.h"

namespace quorvanta {
namespace {

class StreamHopAllocationTest : public ::testing::TestWithParam<int> {};

TEST_P(StreamHopAllocationTest, SteadyStateAllocatesNothing) {
  if (!testing::CountsAllocations()) {
    GTEST_SKIP() << "a sanitizer owns operator new";
  }
  testing::StreamHop hop(GetParam());
  for (int i = 0; i < 1000; ++i) hop.Hop();
  const int64_t before = testing::NumHeapAllocations();
  hop.RunHops(10000);
  EXPECT_EQ(testing::NumHeapAllocations() - before, 0);
}

TEST(StreamHopAllocationCountTest, CounterSeesAnAllocation) {
  if (!testing::CountsAllocations()) {
    GTEST_SKIP() << "a sanitizer owns operator new";
  }
  const int64_t before = testing::NumHeapAllocations();
  auto* value = new int(1);
  EXPECT_EQ(testing::NumHeapAllocations() - before, 1);
  delete value;
}

INSTANTIATE_TEST_SUITE_P(Mirrors, StreamHopAllocationTest,
                         ::testing::Values(1, 2));

}  // namespace
}  // namespace quorvanta
