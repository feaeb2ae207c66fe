/*
 * Checks the reported processor count against sysconf, then with a positive, a zero and a negative
 * override.
 */
#include "quorvanta/framework/port/cpu_count.h"

#include <unistd.h>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {

TEST(SystemCpuCountTest, IsTheConfiguredCountUnlessATestSetsOne) {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const int system_count = configured > 0 ? static_cast<int>(configured) : 1;
  EXPECT_EQ(SystemCpuCount(), system_count);
  // Adding 5 makes the override differ from the real count: with 8 processors it is 13.
  internal::SetSystemCpuCountForTesting(system_count + 5);
  EXPECT_EQ(SystemCpuCount(), system_count + 5);
  internal::SetSystemCpuCountForTesting(0);
  EXPECT_EQ(SystemCpuCount(), system_count);
  internal::SetSystemCpuCountForTesting(-3);
  EXPECT_EQ(SystemCpuCount(), system_count);
}

}  // namespace
}  // namespace quorvanta
