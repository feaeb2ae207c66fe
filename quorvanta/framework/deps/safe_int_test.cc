/*
 * Checks 64-bit checked arithmetic on both sides of its bounds. The first tests stay within the
 * range and compare values. The death tests step outside it and match the fatal log line, using
 * EXPECT_DEATH because the failure ends the process. Validation comes before the operation, so the
 * logged operands are those from before the step.
 */
#include "quorvanta/framework/deps/safe_int.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace quorvanta {
namespace intops {
namespace {

struct TestTag {};
using SafeInt64 =
    StrongInt<TestTag, int64_t, SafeIntStrongIntValidator<LogFatalOnError>>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SafeIntTest, ArithmeticUpToTheBoundsSucceeds) {
  struct Case {
    SafeInt64 result;
    int64_t expected;
  };
  // The operations run while the table is built. For (kMin + 1) - 1 the validator asks whether
  // kMin + 1 is less than kMin + 1; it is not, so the step passes and lands exactly on kMin.
  const Case kCases[] = {
      {SafeInt64(kMax - 1) + SafeInt64(1), kMax},
      {SafeInt64(kMin + 1) + SafeInt64(-1), kMin},
      {SafeInt64(kMax) + SafeInt64(kMin), -1},
      {SafeInt64(kMin + 1) - SafeInt64(1), kMin},
      {SafeInt64(-1) - SafeInt64(kMax), kMin},
      {SafeInt64(kMax - 1) - SafeInt64(-1), kMax},
      {SafeInt64(-7) - SafeInt64(3), -10},
      {-SafeInt64(kMax), kMin + 1},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kCases[i].result.value(), kCases[i].expected);
  }
  SafeInt64 x(5);
  x += SafeInt64(3);
  x -= SafeInt64(10);
  EXPECT_EQ(x.value(), -2);
}

TEST(SafeIntTest, ConstructsFromNarrowerAndEqualTypesWithoutChecks) {
  EXPECT_EQ(SafeInt64(std::numeric_limits<int32_t>::min()).value(),
            std::numeric_limits<int32_t>::min());
  EXPECT_EQ(SafeInt64(kMin).value(), kMin);
  // An unsigned source is range-checked even at equal width; kMax is the largest value that
  // passes.
  EXPECT_EQ(SafeInt64(uint64_t{kMax}).value(), kMax);
}

TEST(SafeIntTest, ComparesByValue) {
  EXPECT_LT(SafeInt64(-1), SafeInt64(0));
  EXPECT_LE(SafeInt64(0), SafeInt64(0));
  EXPECT_GT(SafeInt64(kMax), SafeInt64(kMin));
  EXPECT_GE(SafeInt64(kMax), SafeInt64(kMax));
  EXPECT_EQ(SafeInt64(3), SafeInt64(3));
  EXPECT_NE(SafeInt64(3), SafeInt64(-3));
}

TEST(SafeIntDeathTest, OverflowAndUnderflowAreFatalWithOperands) {
  struct Case {
    const char* name;
    int64_t lhs;
    int64_t rhs;
    char op;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped parentheses and plus signs. In the
  // last row the validator compares 0 with kMax + kMin, which is -1; 0 is greater, so it reports
  // an overflow.
  const Case kCases[] = {
      {"add overflow", kMax, 1, '+',
       "SafeInt: overflow: \\(9223372036854775807 \\+ 1\\)"},
      {"add underflow", kMin, -1, '+',
       "SafeInt: underflow: \\(-9223372036854775808 \\+ -1\\)"},
      {"subtract underflow", kMin + 1, 2, '-',
       "SafeInt: underflow: \\(-9223372036854775807 - 2\\)"},
      {"subtract overflow", 0, kMin, '-',
       "SafeInt: overflow: \\(0 - -9223372036854775808\\)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SafeInt64 lhs(c.lhs);
    SafeInt64 rhs(c.rhs);
    if (c.op == '+') {
      EXPECT_DEATH(lhs += rhs, c.message);
    } else {
      EXPECT_DEATH(lhs -= rhs, c.message);
    }
  }
}

TEST(SafeIntDeathTest, NegatingTheMinimumIsFatalAsAMultiplication) {
  SafeInt64 min(kMin);
  EXPECT_DEATH(-min, "SafeInt: overflow: \\(-9223372036854775808 \\* -1\\)");
}

TEST(SafeIntDeathTest, InitFromAnOutOfBoundsWiderValueIsFatal) {
  // 1 << 63 is kMax + 1, the smallest unsigned value that is rejected.
  EXPECT_DEATH(SafeInt64(uint64_t{1} << 63),
               "SafeInt: init from out of bounds value");
}

}  // namespace
}  // namespace intops
}  // namespace quorvanta
