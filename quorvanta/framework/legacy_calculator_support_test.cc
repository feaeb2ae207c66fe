/*
 * Checks that Scoped guards restore the previous pointer in reverse order of construction, and
 * that types and threads do not share slots.
 */
#include "quorvanta/framework/legacy_calculator_support.h"

#include <thread>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {
using ScopedContext = LegacyCalculatorSupport::Scoped<CalculatorContext>;
using ScopedContract = LegacyCalculatorSupport::Scoped<CalculatorContract>;

// The guard only stores pointers, so stand-in addresses are enough.
CalculatorContext* FakeContext(int i) {
  // Distinct elements give distinct addresses for `i` from 0 to 3; the pointers are compared but
  // not dereferenced.
  static char storage[4];
  return reinterpret_cast<CalculatorContext*>(&storage[i]);
}

TEST(LegacyCalculatorSupportTest, GuardsNestAndRestoreThePreviousValue) {
  EXPECT_EQ(ScopedContext::current(), nullptr);
  {
    ScopedContext outer(FakeContext(0));
    EXPECT_EQ(ScopedContext::current(), FakeContext(0));
    {
      ScopedContext inner(FakeContext(1));
      EXPECT_EQ(ScopedContext::current(), FakeContext(1));
      // Each type has its own slot.
      EXPECT_EQ(ScopedContract::current(), nullptr);
    }
    EXPECT_EQ(ScopedContext::current(), FakeContext(0));
  }
  EXPECT_EQ(ScopedContext::current(), nullptr);
}

TEST(LegacyCalculatorSupportTest, EachThreadHasItsOwnCurrentValue) {
  ScopedContext here(FakeContext(0));
  // Starts non-null so that the null expected later proves the new thread read its own empty slot,
  // not this thread's value.
  CalculatorContext* seen_before = FakeContext(3);
  CalculatorContext* seen_inside = nullptr;
  std::thread other([&] {
    seen_before = ScopedContext::current();
    ScopedContext there(FakeContext(2));
    seen_inside = ScopedContext::current();
  });
  other.join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_inside, FakeContext(2));
  // The other thread set and restored its own slot, which left this one untouched.
  EXPECT_EQ(ScopedContext::current(), FakeContext(0));
}
}  // namespace
}  // namespace quorvanta
