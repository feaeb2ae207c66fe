/*
 * Pins down how the RE2 wrapper behaves for full matches, for a pattern that does not compile, and
 * for copied or reassigned objects.
 */
#include "quorvanta/framework/profiler/re2.h"

#include <string>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {
struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(RE2Test, FullMatchNeedsTheWholeText) {
  const MatchCase kCases[] = {
      {".*", "", true},
      {".*", "anything", true},
      {"Pass.*", "PassThroughCalculator", true},
      {"Pass.*", "PassThroughCalculator_2", true},
      {"Pass.*", "MyPass", false},
      {"Pass", "PassThrough", false},
      {"a|b", "b", true},
      {"[0-9]+", "12x", false},
  };
  for (const MatchCase& test_case : kCases) {
    const RE2 re(test_case.pattern);
    ASSERT_TRUE(re.ok()) << test_case.pattern;
    EXPECT_EQ(RE2::FullMatch(test_case.text, re), test_case.matches)
        << test_case.pattern << " on " << test_case.text;
  }
}

TEST(RE2Test, MalformedPatternMatchesNothing) {
  // The group is left open, so compilation fails; the object reports this through ok() and error()
  // and can still be passed to FullMatch.
  const RE2 re("(");
  EXPECT_FALSE(re.ok());
  EXPECT_FALSE(re.error().empty());
  EXPECT_FALSE(RE2::FullMatch("(", re));
  EXPECT_FALSE(RE2::FullMatch("", re));
}

TEST(RE2Test, CopiesAndMovesMatchTheSame) {
  RE2 re("x+");
  const RE2 copy = re;
  EXPECT_TRUE(RE2::FullMatch("xx", copy));
  // The temporary is gone after this statement, so the matches below need `re` to hold the new
  // pattern itself.
  re = RE2("y");
  EXPECT_TRUE(RE2::FullMatch("y", re));
  EXPECT_FALSE(RE2::FullMatch("xx", re));
}
}  // namespace
}  // namespace quorvanta
