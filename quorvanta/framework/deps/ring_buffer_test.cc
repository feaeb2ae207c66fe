/*
 * Checks RingBuffer where its index arithmetic and ownership matter: wrapping, growth, destruction
 * and moves. Shared pointers reveal through their use count whether elements are destroyed exactly
 * when they should be. A long random run then compares the buffer with std::deque after each step.
 */
#include "quorvanta/framework/deps/ring_buffer.h"

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "gtest/gtest.h"

namespace quorvanta {
namespace {

TEST(RingBufferTest, KeepsFirstInFirstOutOrderAcrossTheWrap) {
  RingBuffer<int> ring;
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 0u);
  for (int i = 0; i < 3; ++i) ring.push_back(i);
  // Popping and pushing one at a time wraps the head around the array.
  for (int i = 3; i < 20; ++i) {
    EXPECT_EQ(ring.front(), i - 3);
    ring.pop_front();
    ring.push_back(i);
    EXPECT_EQ(ring.back(), i);
    EXPECT_EQ(ring.size(), 3u);
  }
  // Three elements, briefly two, never fill the first four slots, so no growth happens.
  EXPECT_EQ(ring.capacity(), 4u);
  EXPECT_EQ(ring[0], 17);
  EXPECT_EQ(ring[2], 19);
}

TEST(RingBufferTest, GrowsByDoublingAndKeepsItsCapacityWhenCleared) {
  RingBuffer<std::string> ring;
  ring.push_back("a");
  // Moves the head to slot 1, so the first four numbers lie in slots 1, 2, 3 and 0. The fifth push
  // must therefore unwrap them while growing to 8; the ninth grows to 16.
  ring.pop_front();
  for (int i = 0; i < 9; ++i) ring.push_back(std::to_string(i));
  EXPECT_EQ(ring.capacity(), 16u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ring[i], std::to_string(i));
  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 16u);
}

TEST(RingBufferTest, DestroysItsElementsWhenPoppedClearedOrDestroyed) {
  auto value = std::make_shared<int>(1);
  {
    RingBuffer<std::shared_ptr<int>> ring;
    ring.push_back(value);
    ring.push_back(value);
    ring.push_back(value);
    EXPECT_EQ(value.use_count(), 4);
    ring.pop_front();
    EXPECT_EQ(value.use_count(), 3);
    RingBuffer<std::shared_ptr<int>> moved(std::move(ring));
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(moved.size(), 2u);
    // Moving hands over the array itself, so no element is copied and the count stays at 3.
    EXPECT_EQ(value.use_count(), 3);
  }
  EXPECT_EQ(value.use_count(), 1);
}

TEST(RingBufferTest, RandomOperationsMatchADeque) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  RingBuffer<int> ring;
  std::deque<int> reference;
  for (int step = 0; step < 20000; ++step) {
    const int op = random() % 10;
    // Five pushes to four pops on average let the queue grow; a clear comes about once in 500
    // steps.
    if (op < 5) {
      ring.push_back(step);
      reference.push_back(step);
    } else if (op < 9) {
      if (!reference.empty()) {
        ring.pop_front();
        reference.pop_front();
      }
    } else if (random() % 50 == 0) {
      ring.clear();
      reference.clear();
    }
    ASSERT_EQ(ring.size(), reference.size());
    if (!reference.empty()) {
      ASSERT_EQ(ring.front(), reference.front());
      ASSERT_EQ(ring.back(), reference.back());
      const size_t i = random() % reference.size();
      ASSERT_EQ(ring[i], reference[i]);
    }
  }
}

}  // namespace
}  // namespace quorvanta
