/*
 * Pins down the raw values, names, order and arithmetic of timestamps and their differences,
 * mostly through tables that are walked row by row. The rows gather around the reserved values at
 * both ends of the 64-bit range, where saturation, stepping and the constructor checks change
 * their result. Misuse that ends the process is covered by the death tests at the end, which match
 * the fatal message.
 */
#include "quorvanta/framework/timestamp.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {

// The reserved values lie within three of these limits, so the ordinary ones run from kInt64Min +
// 4 to kInt64Max - 4.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

TEST(TimestampTest, SpecialValuesHaveTheirRawValuesAndNames) {
  struct Case {
    Timestamp timestamp;
    int64_t raw;
    const char* debug_string;
  };
  const Case kCases[] = {
      {Timestamp::Unset(), kInt64Min, "Timestamp::Unset()"},
      {Timestamp::Unstarted(), kInt64Min + 1, "Timestamp::Unstarted()"},
      {Timestamp::PreStream(), kInt64Min + 2, "Timestamp::PreStream()"},
      {Timestamp::Min(), kInt64Min + 3, "Timestamp::Min()"},
      {Timestamp::Max(), kInt64Max - 3, "Timestamp::Max()"},
      {Timestamp::PostStream(), kInt64Max - 2, "Timestamp::PostStream()"},
      {Timestamp::OneOverPostStream(), kInt64Max - 1,
       "Timestamp::OneOverPostStream()"},
      {Timestamp::Done(), kInt64Max, "Timestamp::Done()"},
      {Timestamp(0), 0, "0"},
      {Timestamp(-5), -5, "-5"},
      {Timestamp(1000), 1000, "1000"},
      {Timestamp(kInt64Max - 4), kInt64Max - 4, "9223372036854775803"},
      {Timestamp(kInt64Min + 4), kInt64Min + 4, "-9223372036854775804"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.debug_string);
    EXPECT_EQ(c.timestamp.Value(), c.raw);
    EXPECT_EQ(c.timestamp.DebugString(), c.debug_string);
    std::ostringstream os;
    os << c.timestamp;
    EXPECT_EQ(os.str(), c.debug_string);
  }
}

// The two defaults differ: a timestamp starts as Unset(), a difference as 0. The two Unset()
// values share one raw value.
TEST(TimestampTest, DefaultIsUnset) {
  EXPECT_EQ(Timestamp(), Timestamp::Unset());
  EXPECT_EQ(Timestamp().DebugString(), "Timestamp::Unset()");
  EXPECT_EQ(TimestampDiff().Value(), 0);
  EXPECT_EQ(TimestampDiff::Unset().Value(), Timestamp::Unset().Value());
}

TEST(TimestampTest, PredicatesClassifyEveryKindOfValue) {
  struct Case {
    Timestamp timestamp;
    bool special;
    bool range;
    bool allowed_in_stream;
  };
  // Min() and Max() are both special and range values. PreStream() and PostStream() may appear in
  // a stream but are not range values, so arithmetic on them is fatal.
  const Case kCases[] = {
      {Timestamp::Unset(), true, false, false},
      {Timestamp::Unstarted(), true, false, false},
      {Timestamp::PreStream(), true, false, true},
      {Timestamp::Min(), true, true, true},
      {Timestamp(kInt64Min + 4), false, true, true},
      {Timestamp(-1), false, true, true},
      {Timestamp(0), false, true, true},
      {Timestamp(kInt64Max - 4), false, true, true},
      {Timestamp::Max(), true, true, true},
      {Timestamp::PostStream(), true, false, true},
      {Timestamp::OneOverPostStream(), true, false, false},
      {Timestamp::Done(), true, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timestamp.DebugString());
    EXPECT_EQ(c.timestamp.IsSpecialValue(), c.special);
    EXPECT_EQ(c.timestamp.IsRangeValue(), c.range);
    EXPECT_EQ(c.timestamp.IsAllowedInStream(), c.allowed_in_stream);
  }
}

TEST(TimestampTest, SpecialValuesAreOrderedByRawValue) {
  const Timestamp kOrdered[] = {Timestamp::Unset(),
                                Timestamp::Unstarted(),
                                Timestamp::PreStream(),
                                Timestamp::Min(),
                                Timestamp(-1),
                                Timestamp(0),
                                Timestamp::Max(),
                                Timestamp::PostStream(),
                                Timestamp::OneOverPostStream(),
                                Timestamp::Done()};
  // Ten values give nine neighbouring pairs; the i + 1 in the condition keeps the last access
  // inside the array.
  for (size_t i = 0; i + 1 < sizeof(kOrdered) / sizeof(kOrdered[0]); ++i) {
    SCOPED_TRACE(kOrdered[i].DebugString());
    EXPECT_LT(kOrdered[i], kOrdered[i + 1]);
    EXPECT_LE(kOrdered[i], kOrdered[i + 1]);
    EXPECT_GT(kOrdered[i + 1], kOrdered[i]);
    EXPECT_GE(kOrdered[i + 1], kOrdered[i]);
    EXPECT_NE(kOrdered[i], kOrdered[i + 1]);
  }
}

TEST(TimestampTest, AdditionSaturatesToMinAndMax) {
  struct Case {
    const char* name;
    Timestamp result;
    Timestamp expected;
  };
  // The sums are computed while the table is built. Where the signs differ nothing saturates:
  // Min() is the int64 minimum + 3, and adding the int64 maximum gives -1 + 3 = 2. The int64
  // minimum is added but not subtracted, because subtraction negates the offset first and that
  // negation would be fatal. In "reaching Max" the bound for an offset of 2 is kInt64Max - 5,
  // which the value equals, so the saturating branch returns Max().
  const Case kCases[] = {
      {"Max + 1", Timestamp::Max() + TimestampDiff(1), Timestamp::Max()},
      {"1000 + int64 max", Timestamp(1000) + TimestampDiff(kInt64Max),
       Timestamp::Max()},
      {"Min - 1", Timestamp::Min() - TimestampDiff(1), Timestamp::Min()},
      {"-1000 + int64 min", Timestamp(-1000) + TimestampDiff(kInt64Min),
       Timestamp::Min()},
      {"Min + int64 max", Timestamp::Min() + TimestampDiff(kInt64Max),
       Timestamp(2)},
      {"Max - int64 max", Timestamp::Max() - TimestampDiff(kInt64Max),
       Timestamp(-3)},
      {"Max + int64 min", Timestamp::Max() + TimestampDiff(kInt64Min),
       Timestamp(-4)},
      {"just below Max", Timestamp(kInt64Max - 5) + TimestampDiff(1),
       Timestamp(kInt64Max - 4)},
      {"reaching Max", Timestamp(kInt64Max - 5) + TimestampDiff(2),
       Timestamp::Max()},
      {"diff + timestamp", TimestampDiff(3) + Timestamp(4), Timestamp(7)},
      {"5 - 7", Timestamp(5) - TimestampDiff(7), Timestamp(-2)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.expected) << c.result;
  }
}

TEST(TimestampTest, CompoundAssignmentAndStepping) {
  Timestamp t(10);
  EXPECT_EQ(t += TimestampDiff(5), Timestamp(15));
  EXPECT_EQ(t -= TimestampDiff(20), Timestamp(-5));
  EXPECT_EQ(++t, Timestamp(-4));
  EXPECT_EQ(t++, Timestamp(-4));
  EXPECT_EQ(t, Timestamp(-3));
  EXPECT_EQ(--t, Timestamp(-4));
  EXPECT_EQ(t--, Timestamp(-4));
  EXPECT_EQ(t, Timestamp(-5));
  // Stepping past an end stays there: Max() does not become PostStream(), nor Min() PreStream().
  Timestamp max = Timestamp::Max();
  EXPECT_EQ(++max, Timestamp::Max());
  Timestamp min = Timestamp::Min();
  EXPECT_EQ(min--, Timestamp::Min());
  EXPECT_EQ(min, Timestamp::Min());
}

TEST(TimestampTest, DifferenceOfTimestamps) {
  const TimestampDiff diff = Timestamp(5) - Timestamp(7);
  EXPECT_EQ(diff, TimestampDiff(-2));
  EXPECT_EQ(diff.DebugString(), "-2");
  std::ostringstream os;
  os << diff;
  EXPECT_EQ(os.str(), "-2");
  // Unlike adding an offset, a difference is not clamped. Min() - (-1) is the int64 minimum + 3 +
  // 1, which still fits.
  EXPECT_EQ((Timestamp::Max() - Timestamp(0)).Value(), kInt64Max - 3);
  EXPECT_EQ((Timestamp::Min() - Timestamp(-1)).Value(), kInt64Min + 4);
}

TEST(TimestampTest, DiffArithmeticAndComparisons) {
  EXPECT_EQ(TimestampDiff(3) + TimestampDiff(-5), TimestampDiff(-2));
  EXPECT_EQ(TimestampDiff(3) - TimestampDiff(-5), TimestampDiff(8));
  // The int64 maximum can be negated, but the minimum has no positive counterpart in 64 bits, so
  // the smallest result is kInt64Min + 1.
  EXPECT_EQ(-TimestampDiff(kInt64Max), TimestampDiff(kInt64Min + 1));
  EXPECT_NE(TimestampDiff(1), TimestampDiff(2));
  EXPECT_GE(TimestampDiff(2), TimestampDiff(2));
  EXPECT_GE(TimestampDiff(2), TimestampDiff(-2));
  EXPECT_FALSE(TimestampDiff(-2) >= TimestampDiff(2));
  EXPECT_LT(TimestampDiff::Unset(), TimestampDiff(kInt64Min + 1));
}

TEST(TimestampTest, NextAllowedInStream) {
  struct Case {
    Timestamp from;
    Timestamp expected;
  };
  // The step from kInt64Max - 4 lands on Max(), a special value, and so cannot go through the
  // checked constructor. From Done() the result is smaller than the input, because
  // OneOverPostStream() is the ceiling.
  const Case kCases[] = {
      {Timestamp::Unset(), Timestamp::Min()},
      {Timestamp::Unstarted(), Timestamp::Min()},
      {Timestamp::PreStream(), Timestamp::OneOverPostStream()},
      {Timestamp::Min(), Timestamp(kInt64Min + 4)},
      {Timestamp(41), Timestamp(42)},
      {Timestamp(kInt64Max - 4), Timestamp::Max()},
      {Timestamp::Max(), Timestamp::OneOverPostStream()},
      {Timestamp::PostStream(), Timestamp::OneOverPostStream()},
      {Timestamp::OneOverPostStream(), Timestamp::OneOverPostStream()},
      {Timestamp::Done(), Timestamp::OneOverPostStream()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from.DebugString());
    EXPECT_EQ(c.from.NextAllowedInStream(), c.expected)
        << c.from.NextAllowedInStream();
  }
}

TEST(TimestampTest, PreviousAllowedInStream) {
  struct Case {
    Timestamp from;
    Timestamp expected;
  };
  // PostStream() leads to Unstarted() and not to Max(), although the later OneOverPostStream() and
  // Done() do lead to Max(). This mirrors PreStream() in the table above, which skips the ordinary
  // values in the other direction.
  const Case kCases[] = {
      {Timestamp::Unset(), Timestamp::Unstarted()},
      {Timestamp::Unstarted(), Timestamp::Unstarted()},
      {Timestamp::PreStream(), Timestamp::Unstarted()},
      {Timestamp::Min(), Timestamp::Unstarted()},
      {Timestamp(kInt64Min + 4), Timestamp::Min()},
      {Timestamp(42), Timestamp(41)},
      {Timestamp::Max(), Timestamp(kInt64Max - 4)},
      {Timestamp::PostStream(), Timestamp::Unstarted()},
      {Timestamp::OneOverPostStream(), Timestamp::Max()},
      {Timestamp::Done(), Timestamp::Max()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from.DebugString());
    EXPECT_EQ(c.from.PreviousAllowedInStream(), c.expected)
        << c.from.PreviousAllowedInStream();
  }
}

TEST(TimestampTest, ConstructsFromTheBaseType) {
  EXPECT_EQ(Timestamp(TimestampBaseType(7)), Timestamp(7));
  EXPECT_EQ(TimestampDiff(TimestampBaseType(-7)), TimestampDiff(-7));
}

TEST(TimestampDeathTest, OrdinaryConstructorRejectsSpecialValues) {
  struct Case {
    int64_t raw;
    const char* name;
  };
  // The names are used as regular expressions, so the parentheses are escaped. Both constructors
  // are tried with each value because each has its own check.
  const Case kCases[] = {
      {kInt64Min, "Timestamp::Unset\\(\\)"},
      {kInt64Min + 3, "Timestamp::Min\\(\\)"},
      {kInt64Max - 3, "Timestamp::Max\\(\\)"},
      {kInt64Max, "Timestamp::Done\\(\\)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        std::string(
            "Check failed: !IsSpecialValue\\(\\) Cannot directly create a "
            "Timestamp with a special value: ") +
        c.name;
    EXPECT_DEATH(Timestamp{c.raw}, message);
    EXPECT_DEATH(Timestamp{TimestampBaseType(c.raw)}, message);
  }
}

TEST(TimestampDeathTest, ArithmeticOnANonRangeValueIsFatal) {
  EXPECT_DEATH(Timestamp::PostStream() + TimestampDiff(1),
               "Check failed: IsRangeValue\\(\\) Timestamp is: "
               "Timestamp::PostStream\\(\\)");
  // Negating the offset 1 succeeds; the process ends in the range check of the addition that
  // subtraction is built on.
  EXPECT_DEATH(Timestamp::Unset() - TimestampDiff(1),
               "Check failed: IsRangeValue\\(\\) Timestamp is: "
               "Timestamp::Unset\\(\\)");
  // The increment needs a variable to change. It passes through += to the checked addition, whose
  // message is expected here.
  Timestamp done = Timestamp::Done();
  EXPECT_DEATH(++done, "Timestamp is: Timestamp::Done\\(\\)");
  // The left side is a valid 3, so this shows that the right operand is checked as well.
  EXPECT_DEATH(Timestamp(3) - Timestamp::PreStream(),
               "Check failed: IsRangeValue\\(\\) && other.IsRangeValue\\(\\) "
               "This timestamp is 3 and other was Timestamp::PreStream\\(\\)");
}

TEST(TimestampDeathTest, CheckedDiffArithmeticIsFatalOnOverflow) {
  const TimestampDiff min = TimestampDiff::Unset();
  // The checked integer reports a negation as a multiplication by -1.
  EXPECT_DEATH(-min, "SafeInt: overflow: \\(-9223372036854775808 \\* -1\\)");
  EXPECT_DEATH(TimestampDiff(kInt64Max) + TimestampDiff(1),
               "SafeInt: overflow: \\(9223372036854775807 \\+ 1\\)");
  // Both operands pass the range check, but their distance is nearly twice the int64 maximum. The
  // checked subtraction underneath ends the process, where adding an offset would have saturated.
  EXPECT_DEATH(Timestamp::Max() - Timestamp::Min(),
               "SafeInt: overflow: \\(9223372036854775804 - "
               "-9223372036854775805\\)");
}

}  // namespace
}  // namespace quorvanta
