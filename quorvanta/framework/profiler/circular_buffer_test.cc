/*
 * Checks, on one thread and with ints, how the ring sizes its slots and which values stay readable
 * before and after it wraps.
 */
#include "quorvanta/framework/profiler/circular_buffer.h"

#include <vector>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {
std::vector<int> Readable(const CircularBuffer<int>& buffer) {
  std::vector<int> values;
  for (auto it = buffer.begin(); it < buffer.end(); ++it) values.push_back(*it);
  return values;
}

TEST(CircularBufferTest, SlotsAreCapacityTimesOnePlusTheSpareFactor) {
  CircularBuffer<int> buffer(20000, 0.25);
  EXPECT_EQ(buffer.readable_count(), 20000u);
  EXPECT_EQ(buffer.slot_count(), 25000u);
}

TEST(CircularBufferTest, KeepsTheMostRecentValuesInOrder) {
  CircularBuffer<int> buffer(4, 0.5);
  EXPECT_TRUE(Readable(buffer).empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(buffer.push_back(i));
  EXPECT_EQ(Readable(buffer), (std::vector<int>{0, 1, 2}));
  // With 4 × 1.5 = 6 slots, values 6 to 10 overwrite slots 0 to 4, and the readable range starts
  // at 11 - 4 = 7.
  for (int i = 3; i < 11; ++i) buffer.push_back(i);
  EXPECT_EQ(buffer.begin().index(), 7u);
  EXPECT_EQ(buffer.end().index(), 11u);
  EXPECT_EQ(Readable(buffer), (std::vector<int>{7, 8, 9, 10}));
}
}  // namespace
}  // namespace quorvanta
