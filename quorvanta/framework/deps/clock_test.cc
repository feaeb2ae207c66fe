/*
 * Checks that racing first calls get one shared clock, that its time lies between two absl::Now()
 * readings, and that deleting it kills the process.
 */
#include "quorvanta/framework/deps/clock.h"

#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace quorvanta {
namespace {
TEST(RealClockTest, IsOneWallClockForAllThreads) {
  std::vector<Clock*> clocks(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed
  // before the joins.
  for (Clock*& clock : clocks) {
    threads.emplace_back([&clock] { clock = Clock::RealClock(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (Clock* clock : clocks) EXPECT_EQ(clock, clocks.front());

  const absl::Time before = absl::Now();
  const absl::Time now = Clock::RealClock()->TimeNow();
  EXPECT_LE(before, now);
  EXPECT_LE(now, absl::Now());
}

TEST(RealClockDeathTest, DestroyingItIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(delete Clock::RealClock(),
               "RealTimeClock should never be destroyed");
}
}  // namespace
}  // namespace quorvanta
