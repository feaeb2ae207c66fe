/*
 * Nests two ScopedVerbosity objects at different levels and checks FLAGS_v at each step, so the
 * inner one must give back the outer level, not the starting one.
 */
#include "quorvanta/testing/scoped_verbosity.h"

#include "glog/logging.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace test_util {
namespace {

TEST(ScopedVerbosityTest, SetsTheLevelAndRestoresItWhenItEnds) {
  const int before = FLAGS_v;
  {
    ScopedVerbosity outer(before + 3);
    EXPECT_EQ(FLAGS_v, before + 3);
    EXPECT_TRUE(VLOG_IS_ON(before + 3));
    {
      ScopedVerbosity inner(before + 1);
      EXPECT_EQ(FLAGS_v, before + 1);
    }
    EXPECT_EQ(FLAGS_v, before + 3);
  }
  EXPECT_EQ(FLAGS_v, before);
}

}  // namespace
}  // namespace test_util
}  // namespace quorvanta
